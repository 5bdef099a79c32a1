// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Starts real shell scripts through ChildProcess and checks what reaches them, how they end and
// what a failed start reports. Each test writes its scripts into a folder of its own and gets
// results back through files there, stderr and the exit status. The order of calls matters: start,
// wait for the end, read stderr to its end or signal the group, and reap last. A file that cannot
// be opened reads as empty here, which StateOf turns into "gone".
std::string ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// How a process is: "gone", or its state letter ("Z" for one ended that
// nobody has reaped yet).
std::string StateOf(pid_t pid) {
    const std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain spaces or ')', so the last one
    // is searched for. In "12 (sleep) S" it is at 9 and the state at 11.
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? "gone" : stat.substr(paren + 2, 1);
}

// Waits for an event, with a limit only as a safety net for a stuck run.
template <typename Done>
bool WaitUntil(Done done) {
    // The steady clock is not moved by changes to the system time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct ChildProcessTest : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        // The process id and test name keep tests running side by side out of each other's
        // folders.
        dir = fs::temp_directory_path() /
            ("tessaly_child_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string Script(const std::string& name, const std::string& body) {
        const std::string path = (dir / name).string();
        // The temporary stream closes at the end of this statement. Linux refuses to execute a
        // file that is still open for writing.
        std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
        return path;
    }
};

TEST_F(ChildProcessTest, NamesAndTheEnvironmentReachTheProgramAsTheirBytes) {
    // Neither name is UTF-8.
    const std::string program = Script("run-\xff.sh",
                                       "printf '%s|%s' \"$1\" \"$TESSALY_X\" > \"$2\"\n"
                                       "echo 'first' >&2; echo 'last words' >&2; exit 7\n");
    const std::string argument = "calls-\xe9\xfe/a.wav";
    const std::string out = (dir / "out-\xfe").string();
    ChildProcess child;
    // The first argument is the program's own name, so the script sees the next two as $1 and $2.
    ASSERT_TRUE(child.Start(program, {"run", argument, out}, {"TESSALY_X=\xc3\x28", "PATH=/usr/bin:/bin"}).ok());
    ASSERT_TRUE(child.WaitEnded(60 * 1000));
    std::string said;
    WaitUntil([&] { return !child.ReadStderr(&said); });  // to the end of its stderr
    const ChildProcess::Exit exit = child.Reap();
    EXPECT_FALSE(exit.signaled);
    EXPECT_EQ(exit.code, 7);
    EXPECT_EQ(said, "first\nlast words\n");
    EXPECT_EQ(ReadWhole(out), argument + "|\xc3\x28");
}

TEST_F(ChildProcessTest, EndingTheGroupEndsWhatTheProgramStarted) {
    const std::string pidFile = (dir / "child").string();
    // The id is written under another name and then moved into place, so once the file exists it
    // holds the whole number. The final wait keeps the wrapper alive until it is signalled.
    const std::string program = Script("wrapper.sh", "sleep 600 &\necho $! > \"$1.new\"\nmv \"$1.new\" \"$1\"\nwait\n");
    ChildProcess child;
    ASSERT_TRUE(child.Start(program, {program, pidFile}, {"PATH=/usr/bin:/bin"}).ok());
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(pidFile); }));
    const pid_t grandchild = std::stoi(ReadWhole(pidFile));
    // The program's group is not ours; what it starts is in it.
    EXPECT_NE(::getpgid(grandchild), ::getpgrp());
    EXPECT_FALSE(child.Ended());

    child.SignalGroup(SIGTERM);
    ASSERT_TRUE(child.WaitEnded(60 * 1000));
    // Until it is reaped, the ended program keeps its process id, so the number cannot pass to an
    // unrelated process.
    child.SignalGroup(SIGKILL);  // what is left of it, before the program is reaped
    const ChildProcess::Exit exit = child.Reap();
    EXPECT_TRUE(exit.signaled);
    EXPECT_EQ(exit.code, SIGTERM);
    // The wrapper is gone and cannot reap its sleep, so an unreaped "Z" counts as ended too.
    EXPECT_TRUE(WaitUntil([&] { return StateOf(grandchild) == "gone" || StateOf(grandchild) == "Z"; }))
        << "the wrapper's sleep is still " << StateOf(grandchild);
    EXPECT_FALSE(child.Running());
    child.SignalGroup(SIGKILL);  // reaped: nothing is signalled any more
}

TEST_F(ChildProcessTest, AProgramThatCannotRunFailsWithTheSystemsReason) {
    const std::string badInterpreter = (dir / "dos.sh").string();
    // The carriage return becomes part of the interpreter's name, so the system reports a missing
    // file although the script exists.
    std::ofstream(badInterpreter, std::ios::binary) << "#!/bin/sh\r\necho hi\r\n";
    ::chmod(badInterpreter.c_str(), 0755);
    const std::string plain = Script("plain.sh", "");
    ::chmod(plain.c_str(), 0644);
    for (const auto& [program, reason] :
         {std::pair{(dir / "missing").string(), "No such file or directory"},
          std::pair{badInterpreter, "No such file or directory"}, std::pair{plain, "Permission denied"}}) {
        ChildProcess child;
        // The reason comes back from Start itself, so there is no child to wait for or reap.
        const Error started = child.Start(program, {program}, {});
        EXPECT_TRUE(started.failed()) << program;
        EXPECT_EQ(started.message, reason) << program;
        EXPECT_FALSE(child.Running());
    }
}

}  // namespace
