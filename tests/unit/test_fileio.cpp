// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/fileio.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "file_size_limit.h"

namespace {

namespace fs = std::filesystem;

// Checks the file layer against real files: the cause a failed call reports, what a write leaves
// on disk, and who may open or cut a file. The fixture gives a test its own empty directory; the
// errno table and the /dev/full test need none. Tests mostly write through File and read back
// through a separate stream, so they compare what reached the file.
std::string ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct FileIoFixture : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        // The process id and test name keep parallel runs apart. A run that died before TearDown
        // may leave its directory behind, so it is cleared first.
        dir = fs::temp_directory_path() /
            ("tessaly_fileio_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
};

TEST(FileIoCauses, ErrnoMapsOntoCauseNumbers) {
    const struct {
        int err;
        int cause;
    } cases[] = {
        {0, 0},      {ENOSPC, 13}, {EDQUOT, 13},      {EFBIG, 13},  {EACCES, 5},       {EPERM, 5},
        {EROFS, 5},  {EISDIR, 5},  {ENOENT, 2},       {ENOTDIR, 3}, {ENAMETOOLONG, 3}, {ELOOP, 3},
        {EMFILE, 4}, {ENFILE, 4},  {EWOULDBLOCK, 11}, {EIO, 10},    {ESPIPE, 9},       {EBADF, 6},
        {EINVAL, 1}, {ENOMEM, 1},
    };
    // EFBIG shares its number with ENOSPC and EDQUOT, so a write stopped by a file size limit
    // counts as a full disk. ENOENT alone can't tell a missing directory from a missing file; that
    // takes a look at the path.
    for (const auto& c : cases) EXPECT_EQ(CauseFromErrno(c.err), c.cause) << "errno " << c.err;
}

TEST_F(FileIoFixture, CreateWriteAndReadBack) {
    // The old text is 29 bytes and the new 15, so without truncation the old tail would show.
    const fs::path path = dir / "A.LOG";
    { std::ofstream(path) << "left over from an earlier run"; }
    File out;
    ASSERT_EQ(out.Create(path.string(), FileShare::DenyWrite), kCauseNone);
    EXPECT_EQ(out.Write("first\r\n", 7), kCauseNone);
    EXPECT_EQ(out.Write("second\r\n", 8), kCauseNone);
    EXPECT_EQ(out.Flush(), kCauseNone);

    // A reader gets in while the writer still holds the file.
    File in;
    ASSERT_EQ(in.OpenRead(path.string()), kCauseNone);
    char buffer[64];
    size_t got = 0;
    EXPECT_EQ(in.Read(buffer, sizeof buffer, &got), kCauseNone);
    EXPECT_EQ(std::string(buffer, got), "first\r\nsecond\r\n");
    // The end of the file is a successful read of 0 bytes, not a failure.
    EXPECT_EQ(in.Read(buffer, sizeof buffer, &got), kCauseNone);
    EXPECT_EQ(got, 0u);
    out.Close();
    EXPECT_EQ(ReadWhole(path), "first\r\nsecond\r\n");
}

TEST_F(FileIoFixture, SecondDenyWriteCreateIsRefusedAndTruncatesNothing) {
    const std::string path = (dir / "B.LOG").string();
    File first;
    ASSERT_EQ(first.Create(path, FileShare::DenyWrite), kCauseNone);
    ASSERT_EQ(first.Write("kept", 4), kCauseNone);

    File second;
    // Both opens are in one process, where fcntl record locks would not conflict. The refusal must
    // also come before truncation: O_TRUNC would already have emptied the file.
    EXPECT_EQ(second.Create(path, FileShare::DenyWrite), kCauseSharingViolation);
    EXPECT_FALSE(second.IsOpen());
    EXPECT_EQ(ReadWhole(path), "kept");

    first.Close();  // the lock goes with the file
    EXPECT_EQ(second.Create(path, FileShare::DenyWrite), kCauseNone);
}

// Each failure keeps the system's errno, so that a message can say the
// system's own words, beside the cause the file layer gives it.
TEST_F(FileIoFixture, OpenFailuresNameTheirCauseAndTheSystemsReason) {
    { std::ofstream(dir / "afile") << "x"; }
    File f;
    // The calls run in order while the table is built, all on one File, so a failed open must
    // leave it fit for the next.
    const auto create = [&f](const fs::path& path) { return f.Create(path.string(), FileShare::DenyWrite); };
    const auto read = [&f](const fs::path& path) { return f.OpenRead(path.string()); };
    const struct {
        Error error;
        FileCause cause;
        int errorNumber;
    } cases[] = {
        // A directory that is not there is a bad path; a file that is not
        // there in a directory that is, is a missing file.
        {create(dir / "no_such_dir" / "C.LOG"), kCauseBadPath, ENOENT},
        {read(dir / "no_such_dir" / "C.LOG"), kCauseBadPath, ENOENT},
        {read(dir / "C.LOG"), kCauseFileNotFound, ENOENT},
        {create(dir / "afile" / "C.LOG"), kCauseBadPath, ENOTDIR},
        {f.Create(dir.string(), FileShare::DenyNone), kCauseAccessDenied, EISDIR},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error, c.cause) << std::strerror(c.errorNumber);
        EXPECT_EQ(c.error.systemError, c.errorNumber) << std::strerror(c.errorNumber);
        EXPECT_EQ(Reason(c.error), std::strerror(c.errorNumber));
    }
    EXPECT_FALSE(f.IsOpen());

    char byte;
    // Starts at 1 so that the 0 below shows Read clearing the count even when it fails.
    size_t got = 1;
    EXPECT_EQ(f.Write("x", 1), kCauseInvalidFile);
    EXPECT_EQ(f.Read(&byte, 1, &got), kCauseInvalidFile);
    EXPECT_EQ(got, 0u);
}

// A line appended to one file of a pair is taken back when the other can't
// take its own; only the file's only writer may cut it.
TEST_F(FileIoFixture, CutToTakesBackWhatWasAppended) {
    const std::string path = (dir / "F.jsonl").string();
    File f;
    ASSERT_EQ(f.Create(path, FileShare::DenyWrite), kCauseNone);
    ASSERT_EQ(f.Write("kept\n", 5), kCauseNone);
    const Result<uint64_t> length = f.Length();
    ASSERT_TRUE(length.ok());
    EXPECT_EQ(length.value(), 5u);
    ASSERT_EQ(f.Write("taken back\n", 11), kCauseNone);
    EXPECT_EQ(f.CutTo(length.value()), kCauseNone);
    // The file was 5 + 11 = 16 bytes before the cut. A write that kept the old position would
    // leave a hole of 11 zero bytes.
    EXPECT_EQ(f.Write("next\n", 5), kCauseNone);
    f.Close();
    EXPECT_EQ(ReadWhole(path), "kept\nnext\n");

    File shared;
    ASSERT_EQ(shared.Create(path, FileShare::DenyNone), kCauseNone);
    // The first File is closed by now, so the DenyNone mode itself refuses the cut.
    EXPECT_EQ(shared.CutTo(0), kCauseAccessDenied);
}

// The log deleted while it is being written: the lines would go nowhere.
TEST_F(FileIoFixture, WriteToADeletedFileIsAMissingFile) {
    const fs::path path = dir / "E.LOG";
    File f;
    ASSERT_EQ(f.Create(path.string(), FileShare::DenyWrite), kCauseNone);
    ASSERT_EQ(f.Write("first\r\n", 7), kCauseNone);
    fs::remove(path);
    // POSIX lets a write to an unlinked file succeed, so Write has to notice the loss itself.
    const Error error = f.Write("second\r\n", 8);
    EXPECT_EQ(error, kCauseFileNotFound);
    EXPECT_EQ(Reason(error), std::strerror(ENOENT));
}

TEST(FileIoDevices, WriteToAFullDeviceIsDiskFull) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    File f;
    ASSERT_EQ(f.Create("/dev/full", FileShare::DenyNone), kCauseNone);
    const Error error = f.Write("line\r\n", 6);
    EXPECT_EQ(error, kCauseDiskFull);
    EXPECT_EQ(Reason(error), std::strerror(ENOSPC));
}

TEST_F(FileIoFixture, FailedWriteLeavesNoFragmentSoARetryIsClean) {
    const fs::path path = dir / "D.LOG";
    File f;
    ASSERT_EQ(f.Create(path.string(), FileShare::DenyWrite), kCauseNone);
    const std::string header(60, 'h');
    const std::string line(80, 'l');
    ASSERT_EQ(f.Write(header.data(), header.size()), kCauseNone);
    {
        FileSizeLimit limit(100);  // room for half the line
        // The header leaves room for 40 of the line's 80 bytes. Unless those are cut off again,
        // the retry would end at 180 bytes instead of 140.
        EXPECT_EQ(f.Write(line.data(), line.size()), kCauseDiskFull);
        limit.Lift();
        EXPECT_EQ(ReadWhole(path), header);
        EXPECT_EQ(f.Write(line.data(), line.size()), kCauseNone);
    }
    f.Close();
    EXPECT_EQ(ReadWhole(path), header + line);
}

}  // namespace
