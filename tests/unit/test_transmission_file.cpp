// SPDX-License-Identifier: GPL-3.0-or-later
#include "transmissions/transmission_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config_home.h"
#include "platform/acm.h"
#include "transmissions/split_leftovers.h"
#include "transmissions/transmission_check.h"

namespace {

namespace fs = std::filesystem;

TEST(TransmissionFileNames, TemporariesAreKnownOnlyByTheExactNameTheyAreGiven) {
    const struct {
        const char* name;
        long writer;  // 0: not a temporary of a transmission's file
    } cases[] = {
        {".tessaly-123-1-20260304-050609.wav", 123},
        {".tessaly-4194304-4294967295-20260304-050609_9999.flac", 4194304},
        {".tessaly-7-2-20260304-050609_02_L.json", 7},
        {".tessaly-7-2-20260304-050609_R.opus", 7},
        {".tessaly-7-2-20260304-050609.mp3", 7},
        {".tessaly-hooks.jsonl", 0},
        {".tessaly-split-Ab12Cd", 0},
        {".tessaly-7-2-notes.txt", 0},
        {".tessaly-7-2-20260304-050609.wav.part", 0},
        {".tessaly-7-2-20260304-050609.WAV", 0},
        {".tessaly-7-2-20260304-0506.wav", 0},
        {".tessaly-7-2-20260304-050609_01.wav", 0},
        {".tessaly-7-2-20260304-050609_002.wav", 0},
        {".tessaly-7-2-20260304-050609_LR.wav", 0},
        {".tessaly-07-2-20260304-050609.wav", 0},
        {".tessaly--2-20260304-050609.wav", 0},
        {".tessaly-7x-2-20260304-050609.wav", 0},
        {".tessaly-7-0-20260304-050609.wav", 0},
        {".tessaly-7-2-", 0},
        {"tessaly-7-2-20260304-050609.wav", 0},
        {".tessaly-12345678-2-20260304-050609.wav", 0},
    };
    for (const auto& c : cases) {
        long writer = 0;
        std::string target;
        const bool known = ParseTemporaryName(c.name, &writer, &target) && IsTransmissionFileName(target);
        EXPECT_EQ(known ? writer : 0, c.writer) << c.name;
    }
}

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A child of this test, waiting until it is ended: this program, running.
struct Child {
    Child() : pid(::fork()) {
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ~Child() { End(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    void End() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    pid_t pid;
};

// A file's writer counts as running only while the process of that number
// could have written it: alive, this program, and started by then.
TEST(LeftTemporaries, OnlyAProcessThatCouldHaveWrittenTheFileKeepsIt) {
    constexpr int64_t kHourNs = int64_t{3600} * 1000000000;
    Child child;
    ASSERT_GT(child.pid, 0);
    EXPECT_TRUE(MayBeWriting(child.pid, NowNs()));
    EXPECT_FALSE(MayBeWriting(child.pid, NowNs() - kHourNs));  // its number, reused since
    EXPECT_FALSE(MayBeWriting(::getpid(), NowNs()));  // a rerun has written nothing yet
    const long ended = child.pid;
    child.End();
    EXPECT_FALSE(MayBeWriting(ended, NowNs()));
    // Another program under that number: waited for until exec has
    // replaced the copy of this one, which closes the pipe's end.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t shell = ::fork();
    if (shell == 0) {
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(shell, 0);
    ::close(ready[1]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 0);
    ::close(ready[0]);
    EXPECT_FALSE(MayBeWriting(shell, NowNs()));
    ::kill(shell, SIGKILL);
    ::waitpid(shell, nullptr, 0);
}

std::vector<uint8_t> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A WAV file of the split is checked whole against what would be written:
// any byte off, or too few or too many, is found.
TEST(TransmissionCheck, AWavFileIsWholeOnlyAsItWouldBeWritten) {
    TempFolder folder("transmission-check");
    const WAVEFORMATEX format = MakePcmFormat(8000, 1, 8);
    constexpr uint64_t kFrames = 70001;  // more than one part, and an odd byte count
    const FrameReader read = [](uint64_t first, uint64_t count, std::vector<uint8_t>* out) {
        out->resize(count);
        for (uint64_t k = 0; k < count; ++k) out->at(k) = static_cast<uint8_t>((first + k) * 7 + 1);
        return std::string();
    };
    TransmissionTags tags;
    tags.start = "2026-03-04T05:06:09.000+01:00";
    tags.duration = "8.750";
    tags.log = "2026/03/04,   05:06:09,    000008.8,    00:00:00";
    const std::string path = (folder.Path() / "20260304-050609.wav").string();
    ASSERT_EQ(
        WriteTransmissionFile(path, SplitFormat::Wav, format, kFrames, read, tags, Placement::New, Durability::Synced),
        "");
    const std::vector<uint8_t> whole = ReadBytes(path);
    const size_t dataAt = whole.size() - kFrames - 1;
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;  // empty: none written over
        const char* damage;  // nullptr: whole
    } cases[] = {
        {"whole", whole, nullptr},
        {"empty", {}, "0 bytes where"},
        {"cut short", {whole.begin(), whole.end() - 1000}, "bytes where"},
        {"a byte more",
         [&] {
             auto b = whole;
             b.push_back(0);
             return b;
         }(),
         "bytes where"},
        {"another start in its tags",
         [&] {
             auto b = whole;
             b[dataAt - 20] ^= 1;
             return b;
         }(),
         "header"},
        {"a sample off in its second part",
         [&] {
             auto b = whole;
             b[dataAt + 65540] ^= 1;
             return b;
         }(),
         "from frame 65540 on"},
        {"its last sample zeroed",
         [&] {
             auto b = whole;
             b[dataAt + kFrames - 1] = 0;
             return b;
         }(),
         "from frame 70000 on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(path, c.bytes);
        std::string damage = "unset";
        ASSERT_EQ(CheckTransmissionFile(path, SplitFormat::Wav, format, kFrames, read, tags, &damage), "");
        if (c.damage == nullptr)
            EXPECT_EQ(damage, "");
        else
            EXPECT_NE(damage.find(c.damage), std::string::npos) << damage;
    }
    // Not a regular file: never opened for reading, so a FIFO holds nothing up.
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string damage;
    ASSERT_EQ(CheckTransmissionFile(path, SplitFormat::Wav, format, kFrames, read, tags, &damage), "");
    EXPECT_EQ(damage, "it is not a regular file");
}

}  // namespace
