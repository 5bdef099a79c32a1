// SPDX-License-Identifier: GPL-3.0-or-later
// The user's program run for each transmission file (`--on-transmission`):
// started without a shell beside the recording, never in its way. At most
// kMaxRunning run at once and kMaxWaiting wait their turn; past that a
// transmission is passed over with a warning. One that runs past the time
// limit is ended. Each run's end is reported with its exit status and the
// last line it wrote on stderr.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QProcess;
class QTimer;
class QEventLoop;

class TransmissionHook {
public:
    static constexpr int kMaxRunning = 2;
    static constexpr size_t kMaxWaiting = 16;
    static constexpr int kTimeLimitMs = 10 * 60 * 1000;
    static constexpr const char* kEnvironmentName = "TESSALY_TRANSMISSION";

    // `report` gets one line per event; `isError` says whether it is one.
    using Report = std::function<void(const std::string& line, bool isError)>;
    TransmissionHook(std::string program, Report report);
    ~TransmissionHook();
    TransmissionHook(const TransmissionHook&) = delete;
    TransmissionHook& operator=(const TransmissionHook&) = delete;

    // Runs the program with `file` as its argument and `object` in the
    // environment, now or when a place is free.
    void Enqueue(const std::string& file, const std::string& object);
    // Runs and waiting runs.
    size_t Pending() const { return queue_.size() + running_.size(); }
    // Runs the event loop until every run has ended.
    void WaitForAll();
    // Ends the runs at once and forgets the waiting ones.
    void EndAll();

private:
    struct Job {
        std::string file;
        std::string object;
    };
    struct Run;
    void StartNext();
    void Finished(Run* run, const std::string& how, bool failed);

    std::string program_;
    Report report_;
    std::deque<Job> queue_;
    std::vector<std::unique_ptr<Run>> running_;
    QEventLoop* waiting_ = nullptr;
};
