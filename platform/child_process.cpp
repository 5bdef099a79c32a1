// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "platform/fileio.h"

namespace {

// Where the system gives no descriptor for a process's end, how often a wait
// looks again.
constexpr long kEndPollNs = 10 * 1000 * 1000;
constexpr size_t kStderrChunkBytes = 4096;
// The standard signals (the real-time ones are never ignored here).
constexpr int kLastStandardSignal = 31;

// Closes on scope exit what posix_spawn was given.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The pointers borrow the strings' own storage, so `texts` must outlive the result and stay
// unchanged. A closing null marks the end for posix_spawn: two texts give three entries, an empty
// list gives just the null.
std::vector<char*> Pointers(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// A descriptor that turns readable when `pid` ends, or -1 (a system before
// Linux 5.3).
int OpenEndedFd(pid_t pid) {
#ifdef SYS_pidfd_open
    // A failed call also gives -1, and WaitEnded then falls back to polling.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

ChildProcess::~ChildProcess() {
    // The kill comes before Reap, which blocks until the program ends and could otherwise hang the
    // destructor.
    if (Running()) {
        SignalGroup(SIGKILL);
        Reap();
    }
    if (stderrFd_ >= 0) ::close(stderrFd_);
}

Error ChildProcess::Start(const std::string& path, const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment) {
    // Reap leaves stderrFd_ open, so an object that has run one program refuses a second.
    if (pid_ > 0 || stderrFd_ >= 0) return Failure("started already");
    int stderrPipe[2] = {-1, -1};
    if (::pipe2(stderrPipe, O_CLOEXEC) != 0) return Failure(CauseFromErrno(errno), std::strerror(errno));
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The copy made at descriptor 2 does not inherit O_CLOEXEC, so it survives the exec while both
    // original pipe ends close.
    posix_spawn_file_actions_adddup2(&setup.actions, stderrPipe[1], STDERR_FILENO);
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    // Nothing of ours (the recording, its lock) stays open in the program.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
#endif
    // A group of its own, which the terminal's Ctrl-C does not reach either:
    // the recorder decides when its programs end.
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    posix_spawnattr_setflags(&setup.attributes, flags);
    // Zero makes the program's own pid its group id, which is what lets SignalGroup address the
    // group as -pid_.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    // What we ignore (SIGPIPE) or block is not the program's business.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal = 1; signal <= kLastStandardSignal; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attributes, &none);

    std::vector<char*> argv = Pointers(arguments);
    std::vector<char*> envp = Pointers(environment);
    pid_t pid = -1;
    // The error number is the return value, not errno. Our copy of the write end is closed on
    // either outcome; while it stayed open, ReadStderr could never see the end of the pipe.
    const int failed = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    ::close(stderrPipe[1]);
    if (failed != 0) {
        ::close(stderrPipe[0]);
        return Failure(CauseFromErrno(failed), std::strerror(failed));
    }
    pid_ = pid;
    stderrFd_ = stderrPipe[0];
    ::fcntl(stderrFd_, F_SETFL, ::fcntl(stderrFd_, F_GETFL) | O_NONBLOCK);
    // The program is not reaped yet, so its pid cannot have passed to another process.
    endedFd_ = OpenEndedFd(pid);
    return {};
}

bool ChildProcess::ReadStderr(std::string* text) const {
    if (stderrFd_ < 0) return false;
    char chunk[kStderrChunkBytes];
    for (;;) {
        const ssize_t got = ::read(stderrFd_, chunk, sizeof chunk);
        if (got > 0) {
            text->append(chunk, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // An empty pipe that still has a writer gives EAGAIN, hence true; a read of 0 is the end
        // and gives false. With 5000 bytes waiting, reads of 4096 and 904 are appended before that
        // answer.
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

bool ChildProcess::Ended() const {
    if (!Running()) return true;
    siginfo_t info{};
    // WNOWAIT leaves the program to be reaped later. With WNOHANG the call also returns 0 when
    // nothing has ended, so only a nonzero si_pid tells the two apart.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

bool ChildProcess::WaitEnded(int ms) const {
    if (!Running()) return true;
    if (endedFd_ >= 0) {
        pollfd ended{endedFd_, POLLIN, 0};
        int ready = 0;
        do {
            ready = ::poll(&ended, 1, ms);
        } while (ready < 0 && errno == EINTR);
        return ready > 0;
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The deadline is in milliseconds on a clock that setting the time does not move: 5 s and
    // 250000000 ns with `ms` 100 give 5350.
    const long long end = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + ms;
    // Ended is asked before the deadline, so even an `ms` of 0 looks once.
    while (!Ended()) {
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec * 1000LL + now.tv_nsec / 1000000 >= end) return false;
        const timespec pause{0, kEndPollNs};
        ::nanosleep(&pause, nullptr);
    }
    return true;
}

void ChildProcess::SignalGroup(int signal) const {
    // Reaped, its id may be another's: never signalled then.
    if (Running()) ::kill(-pid_, signal);
}

ChildProcess::Exit ChildProcess::Reap() {
    Exit exit;
    if (!Running()) return exit;
    int status = 0;
    pid_t reaped = -1;
    do {
        reaped = ::waitpid(pid_, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    // If waitpid fails, the default Exit is returned, which reads like a normal exit with status
    // 0.
    if (reaped == pid_) {
        exit.signaled = WIFSIGNALED(status);
        // A program that calls exit(3) gives code 3 with signaled false; one killed by SIGKILL
        // gives code 9 with signaled true.
        exit.code = exit.signaled ? WTERMSIG(status) : WEXITSTATUS(status);
    }
    // From here Running is false and SignalGroup does nothing. The stderr pipe stays open, so
    // output still in it can be read after reaping.
    pid_ = -1;
    if (endedFd_ >= 0) ::close(endedFd_);
    endedFd_ = -1;
    return exit;
}
