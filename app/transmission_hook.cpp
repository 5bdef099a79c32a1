// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/transmission_hook.h"

#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/child_process.h"
#include "settings/trace.h"
#include "transmissions/hook_spool.h"

extern char** environ;

namespace {

// Enough of the tail of stderr to hold its last line.
constexpr size_t kStderrTailBytes = 4096;
// Where the system gives no descriptor for a process's end, how often a run
// is looked at.
constexpr int kEndPollMs = 100;
// Linux reads this much of a script's first line for its interpreter, and
// lets an interpreter be a script itself this many times.
constexpr size_t kInterpreterLineBytes = 256;
constexpr int kMostInterpreterDepth = 4;

std::string LastLine(const std::string& tail) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t end = tail.size();
    while (end > 0 && space(tail[end - 1])) --end;
    if (end == 0) return {};
    const size_t newline = tail.rfind('\n', end - 1);
    size_t begin = newline == std::string::npos ? 0 : newline + 1;
    while (begin < end && space(tail[begin])) ++begin;
    return tail.substr(begin, end - begin);
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The spooled file's name under the spool's folder: a folder named by the
// time lies below it (2026/03/04/NAME.wav).
std::string NameUnder(const std::string& folder, const std::string& path) {
    const std::string prefix = folder + "/";
    return path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : BaseName(path);
}

// Only a name below the folder: the spool can't point the program at any
// other file.
bool IsNameUnder(const std::string& name) {
    if (name.empty() || name[0] == '/') return false;
    for (size_t start = 0; start <= name.size();) {
        const size_t end = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// A name as the user can read it on a terminal: control characters (a CR
// left by an editor) shown escaped.
std::string Shown(const std::string& text) {
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r')
            shown += "\\r";
        else if (c == '\t')
            shown += "\\t";
        else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}

// The interpreter named by a script's "#!" line; empty for anything else
// (a program, or a script the system runs in its own way).
std::string InterpreterOf(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};  // unreadable to us: execve alone can tell
    char line[kInterpreterLineBytes];
    const ssize_t got = ::read(fd, line, sizeof line);
    ::close(fd);
    if (got < 2 || line[0] != '#' || line[1] != '!') return {};
    const std::string head(line + 2, static_cast<size_t>(got) - 2);
    const size_t begin = head.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    const size_t end = head.find_first_of(" \t\n", begin);
    return head.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// "" when the file at this path is one the program can run, else why not,
// in the system's words where it has them.
std::string RunnableProblem(const std::string& path, int depth = 0) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (::access(path.c_str(), X_OK) != 0) return std::string("it is not executable (") + std::strerror(errno) + ")";
    // What execve will fail on too, after the file itself passed: a missing
    // interpreter (a CR after its name, from an editor's line ends).
    const std::string interpreter = InterpreterOf(path);
    if (interpreter.empty() || depth >= kMostInterpreterDepth) return {};
    const std::string problem = RunnableProblem(interpreter, depth + 1);
    return problem.empty() ? problem : "its interpreter '" + Shown(interpreter) + "': " + problem;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Ours with `added` in place of the same names.
std::vector<std::string> EnvironmentWith(const TransmissionHook::Environment& added) {
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        const auto same = [&](const auto& pair) { return pair.first == name; };
        if (std::none_of(added.begin(), added.end(), same)) environment.push_back(text);
    }
    for (const auto& [name, value] : added) environment.push_back(name + "=" + value);
    return environment;
}

}  // namespace

std::string FindHookProgram(const std::string& program, std::string* problem) {
    problem->clear();
    if (program.empty()) {
        *problem = "no program given";
        return {};
    }
    if (program.find('/') != std::string::npos) {
        if (const std::string why = RunnableProblem(program); !why.empty()) {
            *problem = "'" + program + "' can't be run: " + why;
            return {};
        }
        return program;
    }
    // A bare name is looked for on PATH, once: each run starts the file found.
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "";
    size_t from = 0;
    while (from <= folders.size()) {
        const size_t colon = std::min(folders.find(':', from), folders.size());
        std::string folder = folders.substr(from, colon - from);
        if (folder.empty()) folder = ".";
        if (RunnableProblem(folder + "/" + program).empty()) return folder + "/" + program;
        from = colon + 1;
    }
    *problem = "'" + program + "' is not found on PATH, or can't be run there";
    return {};
}

std::string HookProgramProblem(const std::string& program) {
    std::string problem;
    FindHookProgram(program, &problem);
    return problem;
}

struct TransmissionHook::Run {
    Job job;
    ChildProcess process;
    // Declared after the process: they go before its descriptors are closed.
    std::unique_ptr<QSocketNotifier> stderrReady;
    std::unique_ptr<QSocketNotifier> ended;
    QTimer endPoll;  // where the system gives no descriptor for the end
    QTimer limit;
    QTimer endGrace;  // from the group's SIGTERM to its SIGKILL
    std::string stderrTail;
    bool timedOut = false;
    bool endedByUs = false;
    bool done = false;
};

struct TransmissionHook::Retry {
    Job job;
    QTimer timer;
};

TransmissionHook::TransmissionHook(std::string program, Report report, int retries, std::string spoolFolder)
    : program_(std::move(program)),
      report_(std::move(report)),
      retries_(retries),
      spoolFolder_(std::move(spoolFolder)),
      spool_(spoolFolder_.empty() ? nullptr : std::make_unique<HookSpool>(spoolFolder_)) {
    std::string problem;
    programFile_ = FindHookProgram(program_, &problem);
    // Gone since the start's check: each run says so with the system's reason.
    if (programFile_.empty()) programFile_ = program_;
}

TransmissionHook::~TransmissionHook() { EndAll(); }

void TransmissionHook::Enqueue(const std::string& file, const std::string& object) {
    Job job;
    job.label = BaseName(file);
    job.arguments = {file};
    job.environment = {{kEnvironmentName, object}};
    job.file = file;
    job.object = object;
    Add(std::move(job));
}

void TransmissionHook::EnqueueRun(const std::string& label, const Environment& environment) {
    Job job;
    job.label = label;
    job.environment = environment;
    Add(std::move(job));
}

void TransmissionHook::Add(Job job, bool owed) {
    if (queue_.size() >= kMaxWaiting || !backlog_.empty()) {
        // An owed transmission run is never dropped: it waits in the spool
        // and joins the queue, in order, as the queue drains.
        if (!job.file.empty() && (owed || retries_ > 0)) {
            Spool(job);
            if (!owed)
                report_("hook for " + job.label + ": waits behind " + std::to_string(Pending()) + " run(s)" +
                            (spool_ && !spool_->Path().empty() ? ", kept in " + spool_->Path() : ""),
                        false);
            backlog_.push_back(std::move(job));
            return;
        }
        report_("hook not run for " + job.label + ": " + std::to_string(kMaxRunning) + " running and " +
                    std::to_string(kMaxWaiting) + " waiting already",
                true);
        return;
    }
    if (!job.file.empty()) Spool(job);
    queue_.push_back(std::move(job));
    StartNext();
}

size_t TransmissionHook::ResumeSpooled() {
    if (!spool_) return 0;
    const std::vector<SpooledRun> found = spool_->Read();
    if (const std::string note = spool_->TakeNote(); !note.empty()) report_(note, true);
    std::vector<Job> jobs;
    for (const SpooledRun& entry : found) {
        // Only a name below the split folder is taken: the spool can't
        // point the program at any other file.
        const std::string& name = entry.name;
        if (!IsNameUnder(name)) continue;
        const std::string path = spoolFolder_ + "/" + name;
        if (!IsRegularFile(path)) continue;
        Job job;
        job.label = BaseName(name);
        job.arguments = {path};
        job.object = entry.object;
        job.environment = {{kEnvironmentName, job.object}};
        job.file = path;
        job.tries = entry.tries;
        jobs.push_back(std::move(job));
    }
    // Spooled once, after them all, rather than once for each.
    holdSpool_ = true;
    for (Job& job : jobs) {
        report_("hook for " + job.label + ": queued again, left undone by an earlier run", false);
        Add(std::move(job), true);
    }
    holdSpool_ = false;
    WriteSpool();  // without the entries whose files are gone
    return jobs.size();
}

void TransmissionHook::StartNext() {
    if (starting_) return;  // the call below this one goes on
    starting_ = true;
    for (;;) {
        while (queue_.size() < kMaxWaiting && !backlog_.empty()) {
            queue_.push_back(std::move(backlog_.front()));
            backlog_.pop_front();
        }
        if (running_.size() >= static_cast<size_t>(kMaxRunning) || queue_.empty()) break;
        auto run = std::make_unique<Run>();
        run->job = std::move(queue_.front());
        queue_.pop_front();
        Run* r = run.get();
        running_.push_back(std::move(run));
        Start(r);
    }
    starting_ = false;
}

void TransmissionHook::Start(Run* r) {
    TraceLine("TransmissionHook: running %s for %s\n", program_.c_str(), r->job.label.c_str());
    std::vector<std::string> arguments{program_};
    arguments.insert(arguments.end(), r->job.arguments.begin(), r->job.arguments.end());
    if (const Error started = r->process.Start(programFile_, arguments, EnvironmentWith(r->job.environment));
        started.failed()) {
        Finished(r, "could not be started: " + programFile_ + ": " + started.message, true);
        return;
    }
    r->stderrReady = std::make_unique<QSocketNotifier>(r->process.StderrFd(), QSocketNotifier::Read);
    QObject::connect(r->stderrReady.get(), &QSocketNotifier::activated, [r] {
        // At its end (no writer left) the pipe would wake the loop for ever.
        if (!r->process.ReadStderr(&r->stderrTail)) r->stderrReady->setEnabled(false);
        if (r->stderrTail.size() > kStderrTailBytes) r->stderrTail.erase(0, r->stderrTail.size() - kStderrTailBytes);
    });
    if (r->process.EndedFd() >= 0) {
        r->ended = std::make_unique<QSocketNotifier>(r->process.EndedFd(), QSocketNotifier::Read);
        QObject::connect(r->ended.get(), &QSocketNotifier::activated, [this, r] { Ended(r); });
    } else {
        QObject::connect(&r->endPoll, &QTimer::timeout, [this, r] {
            if (r->process.Ended()) Ended(r);
        });
        r->endPoll.start(kEndPollMs);
    }
    r->limit.setSingleShot(true);
    QObject::connect(&r->limit, &QTimer::timeout, [this, r] { TimedOut(r); });
    r->limit.start(kTimeLimitMs);
}

// The limit is over: the run's group is asked to end, then made to.
void TransmissionHook::TimedOut(Run* r) {
    r->timedOut = true;
    r->process.SignalGroup(SIGTERM);
    r->endGrace.setSingleShot(true);
    QObject::connect(&r->endGrace, &QTimer::timeout, [r] { r->process.SignalGroup(SIGKILL); });
    r->endGrace.start(kEndGraceMs);
}

// The program has ended (it is not reaped yet).
void TransmissionHook::Ended(Run* r) {
    if (r->done) return;
    // What an ended run started goes with it, while its group's id is still
    // ours: the program is reaped only after this.
    if (r->timedOut || r->endedByUs) r->process.SignalGroup(SIGKILL);
    const ChildProcess::Exit exit = r->process.Reap();
    r->process.ReadStderr(&r->stderrTail);
    std::string how;
    if (r->endedByUs)
        how = endedWhy_ == kRecordingEnded ? "ended with the recording" : "ended: " + endedWhy_;
    else if (r->timedOut)
        how = "ended after running " + std::to_string(kTimeLimitMs / 60000) + " minutes";
    else if (exit.signaled)
        how = "ended by signal " + std::to_string(exit.code) + " (" + strsignal(exit.code) + ")";
    else
        how = "exit status " + std::to_string(exit.code);
    Finished(r, how, r->timedOut || r->endedByUs || exit.signaled || exit.code != 0);
}

void TransmissionHook::Finished(Run* run, const std::string& how, bool failed) {
    if (run->done) return;
    run->done = true;
    run->limit.stop();
    run->endGrace.stop();
    run->endPoll.stop();
    if (run->stderrReady) run->stderrReady->setEnabled(false);
    if (run->ended) run->ended->setEnabled(false);
    std::string line = "hook for " + run->job.label + ": " + how;
    if (const std::string last = LastLine(run->stderrTail); !last.empty()) line += ": " + last;
    // A failure of our own making (the recording's end) is not tried again.
    const bool retry = failed && !run->endedByUs && run->job.tries < retries_;
    if (retry) {
        const int delayMs = std::min(kMostRetryDelayMs, kFirstRetryDelayMs << std::min(run->job.tries, 16));
        line += "; tried again in " + std::to_string(delayMs / 1000) + " s";
        auto waiting = std::make_unique<Retry>();
        waiting->job = run->job;
        ++waiting->job.tries;
        Retry* w = waiting.get();
        w->timer.setSingleShot(true);
        QObject::connect(&w->timer, &QTimer::timeout, [this, w] {
            for (auto it = retrying_.begin(); it != retrying_.end(); ++it) {
                if (it->get() != w) continue;
                Job job = std::move(w->job);
                QTimer::singleShot(0, [owned = std::shared_ptr<Retry>(std::move(*it))] {});
                retrying_.erase(it);
                if (!job.file.empty()) Spool(job);  // with its count of tries
                queue_.push_back(std::move(job));
                StartNext();
                break;
            }
        });
        w->timer.start(delayMs);
        retrying_.push_back(std::move(waiting));
    } else if (!run->endedByUs) {
        if (failed && retries_ > 0) line += "; given up after " + std::to_string(run->job.tries + 1) + " tries";
        // Done, or given up after its tries: either way no longer owed.
        if (!run->job.file.empty()) Unspool(run->job.file);
    }
    if (run->endedByUs && !run->job.file.empty()) line += KeptForNextStart();
    TraceLine("TransmissionHook: %s\n", line.c_str());
    report_(line, failed);
    // The run may still be inside its own notifier's signal: it goes later.
    for (auto it = running_.begin(); it != running_.end(); ++it) {
        if (it->get() != run) continue;
        QTimer::singleShot(0, [owned = std::shared_ptr<Run>(std::move(*it))] {});
        running_.erase(it);
        break;
    }
    StartNext();
    if (waiting_ != nullptr && Pending() == 0) waiting_->quit();
}

std::string TransmissionHook::KeptForNextStart() const {
    if (!spool_ || spool_->Path().empty()) return {};
    return "; kept in " + spool_->Path() + " for the next start";
}

void TransmissionHook::Spool(const Job& job) {
    if (!spool_) return;
    const auto same = [&](const Job& j) { return j.file == job.file; };
    if (auto it = std::find_if(spooled_.begin(), spooled_.end(), same); it != spooled_.end()) {
        it->tries = job.tries;
    } else {
        spooled_.push_back(job);
    }
    WriteSpool();
}

void TransmissionHook::Unspool(const std::string& file) {
    if (!spool_) return;
    std::erase_if(spooled_, [&](const Job& j) { return j.file == file; });
    WriteSpool();
}

void TransmissionHook::WriteSpool() {
    if (!spool_ || holdSpool_) return;
    std::vector<SpooledRun> runs;
    runs.reserve(spooled_.size());
    for (const Job& job : spooled_) runs.push_back({NameUnder(spoolFolder_, job.file), job.object, job.tries});
    const std::string problem = spool_->Write(runs);
    if (const std::string note = spool_->TakeNote(); !note.empty()) report_(note, true);
    if (!problem.empty()) report_(problem, true);
}

void TransmissionHook::WaitForAll(int graceMs) {
    if (Pending() == 0) return;
    QEventLoop loop;
    QTimer grace;
    grace.setSingleShot(true);
    bool graceOver = false;
    QObject::connect(&grace, &QTimer::timeout, [&] {
        graceOver = true;
        loop.quit();
    });
    waiting_ = &loop;
    grace.start(graceMs);
    loop.exec();
    waiting_ = nullptr;
    if (graceOver) EndAll("the grace after the recording's end is over");
}

void TransmissionHook::EndAll(const std::string& why) {
    const std::string kept = KeptForNextStart();
    for (const Job& job : queue_)
        report_("hook not run for " + job.label + ": " + why + (job.file.empty() ? "" : kept), true);
    queue_.clear();
    if (!backlog_.empty())
        report_("hooks not run for " + std::to_string(backlog_.size()) + " more file(s): " + why + kept, true);
    backlog_.clear();
    for (const auto& waiting : retrying_)
        report_("hook not tried again for " + waiting->job.label + ": " + why + (waiting->job.file.empty() ? "" : kept),
                true);
    retrying_.clear();
    endedWhy_ = why;
    // Each group is asked to end, then given a short grace together before
    // what is left of it is killed (Ended).
    for (const auto& run : running_) {
        run->endedByUs = true;
        run->process.SignalGroup(SIGTERM);
    }
    const auto graceEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndGraceMs);
    for (const auto& run : running_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(graceEnd - std::chrono::steady_clock::now());
        run->process.WaitEnded(static_cast<int>(std::max<int64_t>(0, left.count())));
    }
    while (!running_.empty()) {
        Run* r = running_.front().get();
        Ended(r);
        if (!running_.empty() && running_.front().get() == r) running_.erase(running_.begin());  // never left behind
    }
    if (waiting_ != nullptr) waiting_->quit();
}
