// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/riff.h"

#include <gtest/gtest.h>

#include "file_size_limit.h"
#include "writer_test_support.h"

namespace {

using writer_test::Le32At;
using writer_test::ReadAll;
using writer_test::TagAt;

class RiffWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tessaly-riff-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path = dir_ + "/out.wav";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path;

private:
    std::string dir_;
};

TEST(RiffFourCC, PadsShortCodesWithBlanks) {
    EXPECT_EQ(StringToFourCC("fmt"), StringToFourCC("fmt "));
    EXPECT_EQ(StringToFourCC("RIFF"), 0x46464952u);
    EXPECT_EQ(StringToFourCC("data"), 0x61746164u);
}

TEST_F(RiffWriterTest, NestedChunksGetSizesAndPadBytes) {
    RiffWriter writer;
    ASSERT_EQ(writer.Open(path), kCauseNone);
    RiffChunk outer{StringToFourCC("RIFF"), 0, StringToFourCC("TEST"), 0};
    RiffChunk odd{StringToFourCC("odd"), 0, 0, 0};
    RiffChunk even{StringToFourCC("even"), 0, 0, 0};
    ASSERT_EQ(writer.CreateChunk(outer, ChunkKind::Riff), kCauseNone);
    ASSERT_EQ(writer.CreateChunk(odd, ChunkKind::Plain), kCauseNone);
    ASSERT_EQ(writer.Write("abc", 3), kCauseNone);
    ASSERT_EQ(writer.Ascend(odd), kCauseNone);
    ASSERT_EQ(writer.CreateChunk(even, ChunkKind::Plain), kCauseNone);
    ASSERT_EQ(writer.Write("wxyz", 4), kCauseNone);
    ASSERT_EQ(writer.Ascend(even), kCauseNone);
    ASSERT_EQ(writer.Ascend(outer), kCauseNone);
    ASSERT_EQ(writer.Close(), kCauseNone);

    auto bytes = ReadAll(path);
    ASSERT_EQ(bytes.size(), 12u + 8 + 4 + 8 + 4);
    EXPECT_EQ(TagAt(bytes, 0), "RIFF");
    EXPECT_EQ(Le32At(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(TagAt(bytes, 8), "TEST");
    EXPECT_EQ(TagAt(bytes, 12), "odd ");
    EXPECT_EQ(Le32At(bytes, 16), 3u);  // the pad byte is not counted
    EXPECT_EQ(bytes[23], 0);
    EXPECT_EQ(TagAt(bytes, 24), "even");
    EXPECT_EQ(Le32At(bytes, 28), 4u);
    EXPECT_EQ(odd.size, 3u);
    EXPECT_EQ(even.dataOffset, 32u);
}

// The old content is cut at open, whether or not anything is written after.
TEST_F(RiffWriterTest, OpenReplacesAnExistingFile) {
    for (const std::string written : {"ab", "a", ""}) {
        SCOPED_TRACE("written: '" + written + "'");
        { std::ofstream(path) << std::string(1000, 'x'); }
        RiffWriter writer;
        ASSERT_EQ(writer.Open(path), kCauseNone);
        ASSERT_EQ(writer.Write(written.data(), static_cast<uint32_t>(written.size())), kCauseNone);
        ASSERT_EQ(writer.Close(), kCauseNone);
        const auto bytes = ReadAll(path);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), written);
    }
}

TEST_F(RiffWriterTest, FailuresComeBackAsCauseNumbers) {
    RiffWriter writer;
    EXPECT_EQ(writer.Write("a", 1), kCauseInvalidFile);  // nothing open
    EXPECT_NE(writer.Open(path + ".missing/x.wav"), kCauseNone);
    EXPECT_FALSE(writer.IsOpen());

    ASSERT_EQ(writer.Open(path), kCauseNone);
    writer_test::DiskFullFault full(writer.Descriptor());
    EXPECT_EQ(writer.Write("abcd", 4), kCauseDiskFull);
    EXPECT_EQ(writer.Length(), 0u);
}

// A write that the file system cuts short (here: the file size limit, which
// binds root too) must not leave the part that landed, or a retry would
// write those bytes twice.
TEST_F(RiffWriterTest, ShortWriteLeavesNothingAndRetryWritesOnce) {
    RiffWriter writer;
    ASSERT_EQ(writer.Open(path), kCauseNone);
    ASSERT_EQ(writer.Write("head", 4), kCauseNone);

    std::vector<uint8_t> block(100);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);

    FileSizeLimit limit(4 + 10);  // room for the first 10 bytes of the block only
    const Error cause = writer.Write(block.data(), static_cast<uint32_t>(block.size()));
    limit.Lift();

    EXPECT_EQ(cause, kCauseDiskFull);
    EXPECT_EQ(writer.Length(), 4u);
    EXPECT_EQ(std::filesystem::file_size(path), 4u);

    ASSERT_EQ(writer.Write(block.data(), static_cast<uint32_t>(block.size())), kCauseNone);
    ASSERT_EQ(writer.Close(), kCauseNone);
    auto bytes = ReadAll(path);
    ASSERT_EQ(bytes.size(), 104u);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), bytes.begin() + 4));
}

// What a reader finds on disk while the writer still has the file open: the
// RIFF size covers the whole file, the data size every audio byte, and an
// odd data chunk is followed by its pad byte.
void ExpectCompleteWave(const std::string& path, const std::vector<uint8_t>& audio) {
    auto bytes = ReadAll(path);
    const size_t padded = audio.size() + audio.size() % 2;
    ASSERT_EQ(bytes.size(), 12u + 8 + 4 + 8 + padded);
    EXPECT_EQ(Le32At(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(Le32At(bytes, 16), 4u);
    EXPECT_EQ(TagAt(bytes, 24), "data");
    EXPECT_EQ(Le32At(bytes, 28), audio.size());
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), bytes.begin() + 32));
    if (padded != audio.size()) {
        EXPECT_EQ(bytes.back(), 0);
    }
}

class RiffOpenWriterTest : public RiffWriterTest {
protected:
    void SetUp() override {
        RiffWriterTest::SetUp();
        ASSERT_EQ(writer.Open(path), kCauseNone);
        ASSERT_EQ(writer.CreateChunk(riff, ChunkKind::Riff), kCauseNone);
        ASSERT_EQ(writer.CreateChunk(fmt, ChunkKind::Plain), kCauseNone);
        ASSERT_EQ(writer.Write("fmt!", 4), kCauseNone);
        ASSERT_EQ(writer.Ascend(fmt), kCauseNone);
        ASSERT_EQ(writer.CreateChunk(data, ChunkKind::Plain), kCauseNone);
    }
    void Append(uint32_t count) {
        std::vector<uint8_t> block(count);
        for (auto& b : block) b = static_cast<uint8_t>(audio.size() * 7 + 1 + static_cast<size_t>(&b - block.data()));
        ASSERT_EQ(writer.Write(block.data(), count), kCauseNone);
        audio.insert(audio.end(), block.begin(), block.end());
    }

    RiffWriter writer;
    RiffChunk riff{StringToFourCC("RIFF"), 0, StringToFourCC("WAVE"), 0};
    RiffChunk fmt{StringToFourCC("fmt"), 0, 0, 0};
    RiffChunk data{StringToFourCC("data"), 0, 0, 0};
    std::vector<uint8_t> audio;
};

TEST_F(RiffOpenWriterTest, FileIsCompleteAfterEveryWrite) {
    ExpectCompleteWave(path, audio);  // no audio yet
    for (uint32_t count : {3u, 5u, 1u, 32768u, 7u, 2u}) {
        Append(count);
        ExpectCompleteWave(path, audio);
    }
    ASSERT_EQ(writer.Ascend(data), kCauseNone);
    ASSERT_EQ(writer.Ascend(riff), kCauseNone);
    ASSERT_EQ(writer.Close(), kCauseNone);
    ExpectCompleteWave(path, audio);
}

// A block that fails part-way, or whose pad byte no longer fits, is taken
// back whole; the file still describes exactly the blocks before it, and
// the block goes in cleanly once there is room.
TEST_F(RiffOpenWriterTest, FailedWriteLeavesTheFileComplete) {
    Append(5);  // odd: its pad byte is on disk
    const uint64_t fileBytes = ReadAll(path).size();
    std::vector<uint8_t> block(8, 0xAB);  // odd again after it: needs a pad byte
    for (uint64_t limit : {fileBytes + 3, fileBytes + 7}) {  // data cut short; pad byte refused
        SCOPED_TRACE(limit);
        FileSizeLimit tight(limit);
        EXPECT_EQ(writer.Write(block.data(), 8), kCauseDiskFull);
        tight.Lift();
        ExpectCompleteWave(path, audio);
    }
    Append(8);
    ExpectCompleteWave(path, audio);
}

}  // namespace

namespace {

// Size fields that lie past the first few hundred bytes (a long chunk before
// the audio) are kept current all the same.
TEST_F(RiffWriterTest, SizesStayCurrentBehindALongFirstChunk) {
    RiffWriter writer;
    RiffChunk riff{StringToFourCC("RIFF"), 0, StringToFourCC("WAVE"), 0};
    RiffChunk info{StringToFourCC("junk"), 0, 0, 0};
    RiffChunk data{StringToFourCC("data"), 0, 0, 0};
    ASSERT_EQ(writer.Open(path), kCauseNone);
    ASSERT_EQ(writer.CreateChunk(riff, ChunkKind::Riff), kCauseNone);
    ASSERT_EQ(writer.CreateChunk(info, ChunkKind::Plain), kCauseNone);
    const std::vector<uint8_t> filler(1000, 0x5A);
    ASSERT_EQ(writer.Write(filler.data(), static_cast<uint32_t>(filler.size())), kCauseNone);
    ASSERT_EQ(writer.Ascend(info), kCauseNone);
    ASSERT_EQ(writer.CreateChunk(data, ChunkKind::Plain), kCauseNone);
    const size_t dataSizeAt = 12 + 8 + filler.size() + 4;
    uint32_t written = 0;
    for (uint32_t count : {3u, 4096u, 1u}) {
        std::vector<uint8_t> block(count, 0x11);
        ASSERT_EQ(writer.Write(block.data(), count), kCauseNone);
        written += count;
        const auto bytes = ReadAll(path);
        EXPECT_EQ(Le32At(bytes, 4), bytes.size() - 8) << written;
        EXPECT_EQ(Le32At(bytes, dataSizeAt), written);
        EXPECT_EQ(bytes.size(), dataSizeAt + 4 + written + written % 2);
    }
}

}  // namespace
