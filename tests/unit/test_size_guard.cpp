// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/size_guard.h"

#include <gtest/gtest.h>

#include <cstring>

#include "capture/session.h"
#include "output/recording.h"
#include "platform/acm.h"
#include "writer_test_support.h"

namespace {

constexpr uint32_t kBufferBytes = 8192;

// A recording session of the test's own, open on a real file, with a limit
// low enough to be reached without writing 4 GiB.
class FileSizeGuardTest : public writer_test::WriterTestBase {
protected:
    void SetUp() override {
        WriterTestBase::SetUp();
        session_.recorder.state = kRecorderRecording;
        session_.recorder.captureFormat = MakePcmFormat(8000, 1, 8);
        session_.gate.squelchDelayMs = 1000;
        RecordingState& recording = session_.output;
        ASSERT_TRUE(CreateRecordingFile(recording, PathIn("night.WAV")).ok());
        const WAVEFORMATEX format = session_.recorder.captureFormat;
        recording.format.assign(sizeof format, 0);
        std::memcpy(recording.format.data(), &format, sizeof format);
        ASSERT_TRUE(WriteRecordingHeader(recording).ok());
    }
    void TearDown() override {
        CloseRecording(session_.output);
        WriterTestBase::TearDown();
    }
    uint64_t Growth() const { return WorstCaseGrowthBytes(session_, kBufferBytes); }
    void Guard(WAVEHDR& hdr) { FileSizeGuard(session_, limit_, hdr); }
    // The limit at which one more full buffer is exactly too much.
    void LimitAtOneBufferTooMany() { limit_ = session_.output.file.Length() + Growth(); }

    RecordingSession session_;
    uint64_t limit_ = kRiffMaxFileBytes;
};

TEST_F(FileSizeGuardTest, PausesOnceAndSkipsBuffersThatCouldPassTheLimit) {
    limit_ = session_.output.file.Length() + Growth() + 1;
    WAVEHDR hdr{};
    hdr.dwBytesRecorded = kBufferBytes;
    Guard(hdr);
    EXPECT_EQ(hdr.dwBytesRecorded, kBufferBytes);
    EXPECT_TRUE(status.sent.empty());

    LimitAtOneBufferTooMany();
    Guard(hdr);
    EXPECT_EQ(hdr.dwBytesRecorded, 0u);
    EXPECT_EQ(status.sent, std::vector<int>{IDC_STOP});
    ASSERT_EQ(prompts.requests.size(), 1u);
    EXPECT_EQ(prompts.requests[0].text, "Recording paused. File size limit reached.");
    EXPECT_EQ(prompts.requests[0].caption, "");
    EXPECT_EQ(prompts.requests[0].icon, BoxIcon::Warning);
    EXPECT_EQ(prompts.requests[0].buttons, BoxButtons::Ok);
    EXPECT_TRUE(prompts.requests[0].ownedByStatusWindow);

    // Buffers still on their way after the pause are skipped without a word.
    session_.recorder.state = kRecorderReady;
    hdr.dwBytesRecorded = kBufferBytes;
    Guard(hdr);
    EXPECT_EQ(hdr.dwBytesRecorded, 0u);
    EXPECT_EQ(prompts.requests.size(), 1u);

    // With no recording open there is nothing to guard.
    session_.recorder.state = kRecorderIdle;
    hdr.dwBytesRecorded = kBufferBytes;
    Guard(hdr);
    EXPECT_EQ(hdr.dwBytesRecorded, kBufferBytes);
}

// The margin covers what a buffer can add in the worst case: the staged
// bytes, the buffer, and a beep and a pre-roll per opening; a short hang
// time allows more openings within one buffer.
TEST_F(FileSizeGuardTest, MarginCoversStagingAndEveryOpening) {
    const uint64_t toneBytes = 401;  // 50 ms at 8000 Hz, one frame to spare
    const uint64_t preRollBytes = 240;  // 30 ms
    struct Case {
        uint32_t delayMs;
        uint32_t stagedBytes;
        uint64_t openings;
    };
    for (const Case& c : {Case{1000, 0, 2}, Case{1000, 32768, 2}, Case{30, 0, kBufferBytes / 241 + 1},
                          Case{0, 100, kBufferBytes + 1}}) {
        SCOPED_TRACE(c.delayMs);
        session_.gate.squelchDelayMs = c.delayMs;
        session_.gate.stagedBytes = c.stagedBytes;
        EXPECT_EQ(Growth(), c.stagedBytes + kBufferBytes + c.openings * (toneBytes + preRollBytes));
    }
}

// A conversion can make more bytes than it is given (8000 Hz 8-bit to
// 48000 Hz 16-bit makes twelve of one): the margin follows the stream.
TEST_F(FileSizeGuardTest, MarginCoversWhatTheCodecMakesOfTheBuffer) {
    const uint64_t stagedAndBuffer = Growth();  // what the codec may be given
    const WAVEFORMATEX source = session_.recorder.captureFormat;
    std::vector<uint8_t> target;
    ASSERT_TRUE(AcmFormatByName("pcm-48000-16", source, &target));
    AcmStream* stream = nullptr;
    ASSERT_EQ(acmStreamOpen(&stream, nullptr, &source, reinterpret_cast<const WAVEFORMATEX*>(target.data()), nullptr, 0,
                            0, 0),
              MMSYSERR_NOERROR);
    session_.output.format = target;
    session_.output.conversionStream = stream;

    uint32_t codecBytes = 0;
    ASSERT_EQ(acmStreamSize(stream, static_cast<uint32_t>(stagedAndBuffer), &codecBytes, 0), MMSYSERR_NOERROR);
    EXPECT_GE(Growth(), codecBytes);
}

}  // namespace
