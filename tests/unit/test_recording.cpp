// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/recording.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "signal/translog.h"
#include "writer_test_support.h"

namespace {

using writer_test::DiskFullFault;
using writer_test::Le32At;
using writer_test::ReadAll;
using writer_test::ReadText;
using writer_test::TagAt;

// Size of the large blocks in these tests. It is even, so one byte more makes the data size odd.
constexpr uint32_t kStagingBytes = 32768;

// Puts the extra bytes directly behind the 18-byte record. cbSize is left as the caller set it,
// even when it disagrees with the extra bytes, and the test of refused blocks relies on that.
std::vector<uint8_t> FormatBlock(const WAVEFORMATEX& record, const std::vector<uint8_t>& extra = {}) {
    std::vector<uint8_t> block(sizeof record + extra.size());
    std::memcpy(block.data(), &record, sizeof record);
    std::copy(extra.begin(), extra.end(), block.begin() + sizeof record);
    return block;
}

class RecordingFileTest : public writer_test::WriterTestBase {
protected:
    // Steps 1 and 7 of opening a recording, for the given format block.
    void Open(const std::vector<uint8_t>& format) {
        // The file must exist before its header can be written, and the format must be set in
        // between. A failed ASSERT here leaves only Open, and the calling test goes on.
        ASSERT_TRUE(CreateRecordingFile(recording, wavPath()).ok());
        recording.format = format;
        ASSERT_TRUE(WriteRecordingHeader(recording).ok());
    }
    std::string wavPath() const { return PathIn("night.WAV"); }

    RecordingState recording;
};

TEST_F(RecordingFileTest, EmptyPcmRecordingIs46Bytes) {
    Open(FormatBlock(MakePcmFormat(8000, 1, 8)));
    CloseRecording(recording);

    auto bytes = ReadAll(wavPath());
    // 12 bytes of RIFF header, 8 + 18 for the fmt chunk and 8 for the data chunk's header make 46.
    // The RIFF size leaves out its own first 8 bytes, which gives 38.
    ASSERT_EQ(bytes.size(), 46u);
    EXPECT_EQ(TagAt(bytes, 0), "RIFF");
    EXPECT_EQ(Le32At(bytes, 4), 38u);
    EXPECT_EQ(TagAt(bytes, 8), "WAVE");
    EXPECT_EQ(TagAt(bytes, 12), "fmt ");
    // The whole 18-byte record is written, cbSize included, even for PCM. The data tag therefore
    // stands at 20 + 18 = 38.
    EXPECT_EQ(Le32At(bytes, 16), 18u);
    WAVEFORMATEX written{};
    std::memcpy(&written, bytes.data() + 20, sizeof written);
    EXPECT_EQ(written.wFormatTag, 1);
    EXPECT_EQ(written.nSamplesPerSec, 8000u);
    EXPECT_EQ(written.cbSize, 0);
    EXPECT_EQ(TagAt(bytes, 38), "data");
    EXPECT_EQ(Le32At(bytes, 42), 0u);
    EXPECT_TRUE(prompts.requests.empty());
}

TEST_F(RecordingFileTest, OddDataSizeGetsPadByte) {
    Open(FormatBlock(MakePcmFormat(8000, 1, 8)));
    // One byte more than a large block, 32769 in all. The odd byte goes in a write of its own, so
    // the data size is even after the first write and odd after the second.
    std::vector<uint8_t> audio(kStagingBytes + 1);
    // A varying pattern, so that bytes lost, doubled or moved show up in the comparison.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<uint8_t>(i * 7);
    WriteToRecordFile(recording, audio.data(), kStagingBytes);
    WriteToRecordFile(recording, audio.data() + kStagingBytes, 1);
    CloseRecording(recording);

    auto bytes = ReadAll(wavPath());
    ASSERT_EQ(bytes.size(), 46u + 32769 + 1);
    // The data size leaves out the pad byte, while the RIFF size counts it: 38 + 32769 + 1 =
    // 32808.
    EXPECT_EQ(Le32At(bytes, 42), 32769u);
    EXPECT_EQ(Le32At(bytes, 4), 38u + 32769 + 1);
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), bytes.begin() + 46));
    EXPECT_EQ(bytes.back(), 0);
}

TEST_F(RecordingFileTest, CodecRecordWithExtraBytesShiftsData) {
    WAVEFORMATEX codec{};
    codec.wFormatTag = 0x11;
    codec.nChannels = 1;
    codec.nSamplesPerSec = 8000;
    codec.nBlockAlign = 256;
    codec.wBitsPerSample = 4;
    // This value and not the length of the block decides how much is written: 18 + 2 = 20 bytes.
    codec.cbSize = 2;
    auto block = FormatBlock(codec, {0xF9, 0x01});
    block.resize(64);  // the block is sized for the largest format; only 20 bytes count
    Open(block);
    CloseRecording(recording);

    auto bytes = ReadAll(wavPath());
    // The two extra bytes move all that follows: the data tag goes from 38 to 40, its size from 42
    // to 44, and the file grows from 46 to 48 bytes.
    ASSERT_EQ(bytes.size(), 48u);
    EXPECT_EQ(Le32At(bytes, 16), 20u);
    // The first extra byte, at 20 + 18, right behind the record.
    EXPECT_EQ(bytes[38], 0xF9);
    EXPECT_EQ(TagAt(bytes, 40), "data");
    EXPECT_EQ(Le32At(bytes, 44), 0u);
    EXPECT_EQ(Le32At(bytes, 4), 40u);
}

TEST_F(RecordingFileTest, BadFormatBlocksAreRefused) {
    ASSERT_TRUE(CreateRecordingFile(recording, wavPath()).ok());
    // Ten bytes cannot hold even the 18-byte record.
    recording.format.assign(10, 0);
    EXPECT_TRUE(WriteRecordingHeader(recording).failed());
    WAVEFORMATEX lying = MakePcmFormat(8000, 1, 8);
    // The record claims 18 + 500 = 518 bytes, but the block ends after 18.
    lying.cbSize = 500;  // more extra bytes than the block holds
    recording.format = FormatBlock(lying);
    EXPECT_TRUE(WriteRecordingHeader(recording).failed());
    // No header was written that would need finishing, so the file is closed directly and the
    // result is dropped on purpose.
    static_cast<void>(recording.file.Close());
}

TEST_F(RecordingFileTest, ZeroCountWritesNothing) {
    Open(FormatBlock(MakePcmFormat(8000, 1, 8)));
    uint64_t before = recording.file.Length();
    uint8_t byte = 1;
    WriteToRecordFile(recording, &byte, 0);
    // A null pointer is accepted as long as the count is zero.
    WriteToRecordFile(recording, nullptr, 0);
    EXPECT_EQ(recording.file.Length(), before);
    CloseRecording(recording);
    EXPECT_EQ(ReadAll(wavPath()).size(), 46u);
}

// The box keeps the window's text; its line says what the system said.
TEST_F(RecordingFileTest, CreateFailureNamesThePathAndTheSystemsReason) {
    { std::ofstream(PathIn("afile")) << "x"; }
    // Two ways for the parent folder to fail: it does not exist, or a plain file stands in its
    // place. The system reports a different error for each.
    const struct {
        std::string path;
        int errorNumber;
        const char* reason;
    } cases[] = {
        {PathIn("no-such-folder/tape.WAV"), ENOENT, "No such file or directory"},
        {PathIn("afile/tape.WAV"), ENOTDIR, "Not a directory"},
    };
    for (const auto& c : cases) {
        // Requests pile up in the fixture, so they are cleared to let each case find its own box
        // at index 0.
        prompts.requests.clear();
        const Error error = CreateRecordingFile(recording, c.path);
        EXPECT_TRUE(error.failed());
        EXPECT_EQ(error.systemError, c.errorNumber) << c.path;
        // The caller learns what the user was shown.
        EXPECT_EQ(error.message, "Can't open output file: '" + c.path + "'");
        ASSERT_EQ(prompts.requests.size(), 1u);
        const auto& box = prompts.requests[0];
        EXPECT_EQ(box.text, "Can't open output file: '" + c.path + "'");
        EXPECT_EQ(box.line, "can't create '" + c.path + "': " + c.reason);
        EXPECT_EQ(box.caption, "File Open Error");
        EXPECT_EQ(box.icon, BoxIcon::Warning);
        EXPECT_EQ(box.buttons, BoxButtons::Ok);
        EXPECT_TRUE(box.ownedByStatusWindow);
        // A failed create leaves the file closed, and the next case uses the same recording again.
        EXPECT_FALSE(recording.file.IsOpen());
    }
}

// One answer to the box and what must follow from it. blockKept is both the expected return value
// of WriteToRecordFile and whether the block is in the file; posted lists the commands the status
// window must receive, in order.
struct WriteFailureCase {
    const char* name;
    BoxAnswer answer;
    bool blockKept;
    std::vector<int> posted;
};

class RecordingWriteFailureTest : public RecordingFileTest, public ::testing::WithParamInterface<WriteFailureCase> {};

// A full disk during a block: the user hears of it with the cause, and the
// file holds the block exactly once (Retry) or not at all (Ignore, Abort),
// with everything recorded before and after intact.
TEST_P(RecordingWriteFailureTest, FailedBlockIsReportedAndHandledAsAnswered) {
    const WriteFailureCase& c = GetParam();
    Open(FormatBlock(MakePcmFormat(8000, 1, 8)));
    std::vector<uint8_t> before(100, 0x11), failing(kStagingBytes, 0x22), after(50, 0x33);
    WriteToRecordFile(recording, before.data(), 100);

    // Set only after the first block is written, so that block is sure to be on disk when the
    // failure comes.
    auto fault = std::make_unique<DiskFullFault>(recording.file.Descriptor());
    prompts.answers = {c.answer};
    // The disk gets room again while the box is up, before the answer takes effect. Retry can then
    // succeed, and the later block is written after every answer.
    prompts.onBox = [&] { fault->Clear(); };
    EXPECT_EQ(WriteToRecordFile(recording, failing.data(), kStagingBytes), c.blockKept);
    // The callback refers to a local of this test, and prompts outlives it.
    prompts.onBox = nullptr;
    WriteToRecordFile(recording, after.data(), 50);
    CloseRecording(recording);

    ASSERT_EQ(prompts.requests.size(), 1u);
    const auto& box = prompts.requests[0];
    EXPECT_EQ(box.text, "I/O Error 13 during recording file write.");
    EXPECT_EQ(box.line, "can't write '" + wavPath() + "': No space left on device");
    EXPECT_EQ(box.caption, kDefaultErrorCaption);
    EXPECT_EQ(box.buttons, BoxButtons::AbortRetryIgnore);
    EXPECT_TRUE(box.ownedByStatusWindow);
    EXPECT_EQ(status.posted, c.posted);

    // The data is 100 + 32768 + 50 = 32918 bytes after Retry and 100 + 50 = 150 after the other
    // answers. Both are even, so no pad byte enters the size check.
    std::vector<uint8_t> expected = before;
    if (c.blockKept) expected.insert(expected.end(), failing.begin(), failing.end());
    expected.insert(expected.end(), after.begin(), after.end());
    auto bytes = ReadAll(wavPath());
    ASSERT_EQ(bytes.size(), 46u + expected.size());
    EXPECT_EQ(Le32At(bytes, 42), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + 46));
}

// Only Abort posts commands. The case names become part of the test names, so they must be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Answers, RecordingWriteFailureTest,
                         ::testing::Values(WriteFailureCase{"Retry", BoxAnswer::Retry, true, {}},
                                           WriteFailureCase{"Ignore", BoxAnswer::Ignore, false, {}},
                                           WriteFailureCase{"Abort", BoxAnswer::Abort, false, {IDC_STOP, IDM_CLOSE}}),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST_F(RecordingFileTest, RetryAsksAgainWhileTheDiskStaysFull) {
    Open(FormatBlock(MakePcmFormat(8000, 1, 8)));
    std::vector<uint8_t> block(10, 0x44);
    auto fault = std::make_unique<DiskFullFault>(recording.file.Descriptor());
    prompts.answers = {BoxAnswer::Retry, BoxAnswer::Retry, BoxAnswer::Retry};
    prompts.onBox = [&] {
        // The request is already in the list when the callback runs, so the size is the number of
        // the box now shown. The first two retries fail again, and the third finds room.
        if (prompts.requests.size() == 3) fault->Clear();
    };
    WriteToRecordFile(recording, block.data(), 10);
    CloseRecording(recording);
    EXPECT_EQ(prompts.requests.size(), 3u);
    // Three failed attempts and one good one leave the ten bytes in the file once.
    EXPECT_EQ(Le32At(ReadAll(wavPath()), 42), 10u);
}

// After Abort the close is on its way, but the blocks already captured still
// come: they are written when they can be, and a failing one no longer asks
// (one box per lost recording, not one per block). The next recording asks again.
TEST_F(RecordingFileTest, AfterAbortFailingBlocksAskNoMore) {
    Open(FormatBlock(MakePcmFormat(8000, 1, 8)));
    std::vector<uint8_t> block(10, 0x44);
    auto fault = std::make_unique<DiskFullFault>(recording.file.Descriptor());
    // A single answer is enough, because the second failing block must not open a box.
    prompts.answers = {BoxAnswer::Abort};
    WriteToRecordFile(recording, block.data(), 10);
    WriteToRecordFile(recording, block.data(), 10);
    fault->Clear();
    WriteToRecordFile(recording, block.data(), 10);
    CloseRecording(recording);
    EXPECT_EQ(prompts.requests.size(), 1u);
    // Only the third block, written after the fault is cleared, is in the file. The two that
    // failed left nothing behind.
    EXPECT_EQ(Le32At(ReadAll(wavPath()), 42), 10u);

    // The same recording object is opened again, so opening must undo the silence that Abort
    // brought.
    Open(FormatBlock(MakePcmFormat(8000, 1, 8)));
    fault = std::make_unique<DiskFullFault>(recording.file.Descriptor());
    prompts.answers = {BoxAnswer::Ignore};
    WriteToRecordFile(recording, block.data(), 10);
    fault->Clear();
    CloseRecording(recording);
    // The list was not cleared in between: one box from the first recording and one from the
    // second.
    EXPECT_EQ(prompts.requests.size(), 2u);
}

// The header is kept up to date block by block, so a disk that fills up
// before the close costs nothing: the file is already finished, pad byte
// included, and closing has nothing left to write.
TEST_F(RecordingFileTest, FullDiskAtCloseLosesNothing) {
    Open(FormatBlock(MakePcmFormat(8000, 1, 8)));
    CreateTransmissionLog(recording, PathIn("night.LOG"));
    std::vector<uint8_t> audio(3, 0x55);  // odd: the data chunk needs a pad byte
    WriteToRecordFile(recording, audio.data(), 3);
    // The disk fills up only after the last block, so any write still needed at close that failed
    // would show as a box.
    DiskFullFault fault(recording.file.Descriptor());
    CloseRecording(recording);

    EXPECT_TRUE(prompts.requests.empty());
    EXPECT_FALSE(recording.file.IsOpen());
    EXPECT_FALSE(recording.log.IsOpen());
    auto bytes = ReadAll(wavPath());
    // 46 bytes of headers, 3 of audio and 1 pad byte make 50. The RIFF size is 50 - 8 = 42, and
    // the pad byte stands at 46 + 3 = 49.
    ASSERT_EQ(bytes.size(), 50u);
    EXPECT_EQ(Le32At(bytes, 4), 42u);
    EXPECT_EQ(Le32At(bytes, 42), 3u);
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), bytes.begin() + 46));
    EXPECT_EQ(bytes[49], 0);
}

TEST_F(RecordingFileTest, TransmissionLogStartsWithItsHeader) {
    std::string logPath = PathIn("night.LOG");
    { std::ofstream(logPath) << std::string(500, 'x'); }  // an old log is replaced
    Open(FormatBlock(MakePcmFormat(8000, 1, 8)));
    CreateTransmissionLog(recording, logPath);
    EXPECT_TRUE(recording.log.IsOpen());
    // The whole text is compared, so anything left of the old log behind the header would show.
    EXPECT_EQ(ReadText(logPath), kLogHeader);
    CloseRecording(recording);
    EXPECT_FALSE(recording.log.IsOpen());
    EXPECT_TRUE(prompts.requests.empty());
}

// One answer to the box and its outcome. logWritten tells whether the log must exist afterwards;
// posted is the list of commands for the status window.
struct LogCreateCase {
    const char* name;
    BoxAnswer answer;
    bool logWritten;
    std::vector<int> posted;
};

class TransmissionLogCreateTest : public RecordingFileTest, public ::testing::WithParamInterface<LogCreateCase> {};

// The log's folder is missing at first and appears while the box is up:
// Retry creates the log then, Ignore and Abort go on without it.
TEST_P(TransmissionLogCreateTest, FailedCreationIsHandledAsAnswered) {
    const LogCreateCase& c = GetParam();
    std::string folder = PathIn("logs");
    std::string logPath = folder + "/night.LOG";
    prompts.answers = {c.answer};
    // The folder appears whatever the answer is. If the log is missing after Ignore or Abort, it
    // is because of the answer and not because the path is still bad.
    prompts.onBox = [&] { std::filesystem::create_directory(folder); };
    CreateTransmissionLog(recording, logPath);

    ASSERT_EQ(prompts.requests.size(), 1u);
    const auto& box = prompts.requests[0];
    EXPECT_EQ(box.text, "I/O Error 3 during log file write.");  // bad path
    EXPECT_EQ(box.line, "can't create '" + logPath + "': No such file or directory");
    EXPECT_EQ(box.caption, kDefaultErrorCaption);
    EXPECT_EQ(box.buttons, BoxButtons::AbortRetryIgnore);
    EXPECT_TRUE(box.ownedByStatusWindow);
    EXPECT_EQ(status.posted, c.posted);
    // Ignore and Abort must not leave even an empty log behind.
    EXPECT_EQ(std::filesystem::exists(logPath), c.logWritten);
    if (c.logWritten) {
        EXPECT_EQ(ReadText(logPath), kLogHeader);
    }
    // This test opens no recording file, so only the log is closed. After Ignore and Abort there
    // is no open log, and the call is made all the same.
    recording.log.Close();
}

INSTANTIATE_TEST_SUITE_P(Answers, TransmissionLogCreateTest,
                         ::testing::Values(LogCreateCase{"Retry", BoxAnswer::Retry, true, {}},
                                           LogCreateCase{"Ignore", BoxAnswer::Ignore, false, {}},
                                           LogCreateCase{"Abort", BoxAnswer::Abort, false, {IDC_STOP, IDM_CLOSE}}),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
