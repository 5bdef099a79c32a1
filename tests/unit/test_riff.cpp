// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/riff.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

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
    EXPECT_EQ(Le32At(bytes, 16), 3u);   // the pad byte is not counted
    EXPECT_EQ(bytes[23], 0);
    EXPECT_EQ(TagAt(bytes, 24), "even");
    EXPECT_EQ(Le32At(bytes, 28), 4u);
    EXPECT_EQ(odd.size, 3u);
    EXPECT_EQ(even.dataOffset, 32u);
}

TEST_F(RiffWriterTest, OpenReplacesAnExistingFile) {
    { std::ofstream(path) << std::string(1000, 'x'); }
    RiffWriter writer;
    ASSERT_EQ(writer.Open(path), kCauseNone);
    ASSERT_EQ(writer.Write("ab", 2), kCauseNone);
    ASSERT_EQ(writer.Close(), kCauseNone);
    EXPECT_EQ(ReadAll(path).size(), 2u);
}

TEST_F(RiffWriterTest, FailuresComeBackAsCauseNumbers) {
    RiffWriter writer;
    EXPECT_EQ(writer.Write("a", 1), kCauseInvalidFile);   // nothing open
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

    struct sigaction ignore {}, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = 4 + 10;   // room for the first 10 bytes of the block only
    setrlimit(RLIMIT_FSIZE, &tight);
    FileCause cause = writer.Write(block.data(), static_cast<uint32_t>(block.size()));
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_EQ(cause, kCauseDiskFull);
    EXPECT_EQ(writer.Length(), 4u);
    EXPECT_EQ(std::filesystem::file_size(path), 4u);

    ASSERT_EQ(writer.Write(block.data(), static_cast<uint32_t>(block.size())), kCauseNone);
    ASSERT_EQ(writer.Close(), kCauseNone);
    auto bytes = ReadAll(path);
    ASSERT_EQ(bytes.size(), 104u);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), bytes.begin() + 4));
}

}  // namespace
