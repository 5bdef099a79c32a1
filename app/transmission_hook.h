// SPDX-License-Identifier: GPL-3.0-or-later
// The user's programs: `--on-transmission` for each transmission file and
// `--on-event` for each health event. Started without a shell beside the
// recording, never in its way, each as a process group of its own (from the
// bytes of the command line: names need not be UTF-8). At most kMaxRunning
// run at once and kMaxWaiting wait their turn; past that a run is passed
// over with a warning, unless it is owed (retries are asked for, or it was
// left undone by an earlier recorder): that one waits in the spool for the
// queue to drain. One that runs past the time limit is ended, with all it
// started: SIGTERM to its group, SIGKILL kEndGraceMs later. Each run's end
// is reported with its exit status and the last line it wrote on stderr.
//
// A failed run is tried again after a growing pause when retries are asked
// for. The transmission runs not yet done are kept in the split folder's
// spool (transmissions/hook_spool.h), so that a restart after a crash or a
// reboot takes them up again. A spooled entry names only a file of that
// folder and its index object, never a program: what runs is always the
// program of the command line.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "transmissions/transmission_queue.h"

class QEventLoop;
class HookSpool;

// The file `program` is started from: itself when it has a slash, else the
// first runnable file of that name in a folder of PATH. Empty, with *problem
// set, when it can't be run: missing, not executable, or a script whose
// interpreter can't be run, with the path and the system's reason.
std::string FindHookProgram(const std::string& program, std::string* problem);
// Whether `program` can be run: empty when it can, else why not.
std::string HookProgramProblem(const std::string& program);

class TransmissionHook : public TransmissionQueue {
public:
    static constexpr int kMaxRunning = 2;
    static constexpr size_t kMaxWaiting = 16;
    static constexpr int kTimeLimitMs = 10 * 60 * 1000;
    // Between the SIGTERM that ends a run's group and the SIGKILL for what is
    // left of it.
    static constexpr int kEndGraceMs = 3 * 1000;
    static constexpr int kFirstRetryDelayMs = 2000;  // doubled for each further try
    static constexpr int kMostRetryDelayMs = 5 * 60 * 1000;
    static constexpr const char* kEnvironmentName = "TESSALY_TRANSMISSION";

    using Environment = std::vector<std::pair<std::string, std::string>>;
    // `report` gets one line per event; `isError` says whether it is one.
    using Report = std::function<void(const std::string& line, bool isError)>;
    // `retries`: how often a failed run is tried again. `spoolFolder`: where
    // the runs not yet done are kept across restarts ("" for none).
    TransmissionHook(std::string program, Report report, int retries = 0, std::string spoolFolder = {});
    ~TransmissionHook() override;
    TransmissionHook(const TransmissionHook&) = delete;
    TransmissionHook& operator=(const TransmissionHook&) = delete;

    // Runs the program with `file` as its argument and `object` in the
    // environment, now or when a place is free. Spooled.
    void Enqueue(const std::string& file, const std::string& object) override;
    // Runs the program without arguments and with `environment` added;
    // `label` names the run in the lines. Not spooled.
    void EnqueueRun(const std::string& label, const Environment& environment);
    // Queues again the spooled runs of an earlier recorder whose files are
    // still in the folder; each is said. Returns how many.
    size_t ResumeSpooled();
    // Runs, waiting runs (the spooled backlog too) and runs waiting to be
    // tried again.
    size_t Pending() const { return queue_.size() + backlog_.size() + running_.size() + retrying_.size(); }
    // Runs the event loop until every run has ended, for at most graceMs:
    // then the runs still going are ended and the others given up, each
    // said (a spooled run stays in the spool for the next start).
    void WaitForAll(int graceMs);
    // Ends the runs (their groups get SIGTERM, and SIGKILL after
    // kEndGraceMs) and gives up the waiting ones (spooled ones stay in the
    // spool).
    static constexpr const char* kRecordingEnded = "the recording has ended";
    void EndAll(const std::string& why = kRecordingEnded);

private:
    struct Job {
        std::string label;  // what the lines name: the file's name, or the event
        std::vector<std::string> arguments;
        Environment environment;
        std::string file;  // the spooled file; empty for a run that is not spooled
        std::string object;
        int tries = 0;  // runs that failed so far
    };
    struct Run;
    struct Retry;
    // `owed`: an earlier recorder's run, which is never passed over.
    void Add(Job job, bool owed = false);
    void StartNext();
    void Start(Run* run);
    void TimedOut(Run* run);
    void Ended(Run* run);
    void Finished(Run* run, const std::string& how, bool failed);
    void Spool(const Job& job);
    void Unspool(const std::string& file);
    void WriteSpool();
    // " kept in SPOOL for the next start", or "" where nothing is kept.
    std::string KeptForNextStart() const;

    std::string program_;  // as given, the program's argv[0]
    std::string programFile_;  // where it is started from
    Report report_;
    int retries_;
    std::string spoolFolder_;
    std::unique_ptr<HookSpool> spool_;  // null without a folder
    bool holdSpool_ = false;  // while many runs are spooled at once: written after them
    std::vector<Job> spooled_;  // the spooled runs not yet done, in order
    std::deque<Job> queue_;
    std::deque<Job> backlog_;  // owed runs passed over for a full queue, spooled, in order
    bool starting_ = false;  // inside StartNext: a nested call leaves the work to it
    std::vector<std::unique_ptr<Run>> running_;
    std::vector<std::unique_ptr<Retry>> retrying_;
    QEventLoop* waiting_ = nullptr;
    std::string endedWhy_;  // why running ones were ended, for their lines
};
