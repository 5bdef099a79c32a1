// SPDX-License-Identifier: GPL-3.0-or-later
// A program of the user's run as a process group of its own, from bytes: the
// path, the arguments and the environment reach execve exactly as given (a
// file name need not be UTF-8). Its stdin and stdout are /dev/null, it gets
// none of our other open files, and its stderr is a pipe the caller reads.
//
// Signals go to the whole group, so that what the program started in turn (a
// script's children) ends with it. The group's id stays ours to signal for as
// long as the program is not reaped: its end is seen (Ended, WaitEnded, the
// EndedFd) without reaping it, so a caller can end what is left of the group
// first and then Reap.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/error.h"

class ChildProcess {
public:
    struct Exit {
        bool signaled = false;  // ended by a signal rather than by exit()
        int code = 0;  // its exit status, or the number of the signal
    };

    ChildProcess() = default;
    // Kills the group and reaps the program when it is still ours.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `path` with `arguments` (argv[0] first) and `environment`
    // ("NAME=value" each). Fails with the system's reason, such as a missing
    // program or a script whose interpreter is missing.
    Error Start(const std::string& path, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment);
    // Started and not yet reaped.
    bool Running() const { return pid_ > 0; }
    // The read end of its stderr, non-blocking; -1 before the start.
    int StderrFd() const { return stderrFd_; }
    // Appends to *text what its stderr holds now. False once it is at its
    // end (no writer left) or failed: nothing more will come.
    bool ReadStderr(std::string* text) const;
    // A descriptor that turns readable when the program has ended; -1 where
    // the system has none (then ask Ended() from time to time).
    int EndedFd() const { return endedFd_; }
    // Whether the program has ended; it is not reaped.
    bool Ended() const;
    // Waits up to `ms` for the program to end, without reaping it.
    bool WaitEnded(int ms) const;
    // Sends `signal` to the program's process group.
    void SignalGroup(int signal) const;
    // Waits for the program to end and collects its status; the group's id
    // is no longer ours after this.
    Exit Reap();

private:
    pid_t pid_ = -1;
    int stderrFd_ = -1;
    int endedFd_ = -1;
};
