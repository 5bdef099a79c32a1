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

}  // namespace
