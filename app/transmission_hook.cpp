// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/transmission_hook.h"

#include <QEventLoop>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <csignal>

#include "settings/trace.h"

namespace {

// Enough of the tail of stderr to hold its last line.
constexpr qsizetype kStderrTailBytes = 4096;

std::string LastLine(const QByteArray& tail) {
    QByteArray text = tail.trimmed();
    const qsizetype newline = text.lastIndexOf('\n');
    if (newline >= 0) text = text.mid(newline + 1);
    return text.trimmed().toStdString();
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

struct TransmissionHook::Run {
    Job job;
    QProcess process;
    QTimer limit;
    QByteArray stderrTail;
    bool timedOut = false;
    bool endedWithRecording = false;
    bool done = false;
};

TransmissionHook::TransmissionHook(std::string program, Report report)
    : program_(std::move(program)), report_(std::move(report)) {}

TransmissionHook::~TransmissionHook() { EndAll(); }

void TransmissionHook::Enqueue(const std::string& file, const std::string& object) {
    if (queue_.size() >= kMaxWaiting) {
        report_("hook not run for " + BaseName(file) + ": " + std::to_string(kMaxRunning) + " running and " +
                    std::to_string(kMaxWaiting) + " waiting already",
                true);
        return;
    }
    queue_.push_back({file, object});
    StartNext();
}

void TransmissionHook::StartNext() {
    while (running_.size() < static_cast<size_t>(kMaxRunning) && !queue_.empty()) {
        auto run = std::make_unique<Run>();
        run->job = std::move(queue_.front());
        queue_.pop_front();
        Run* r = run.get();
        running_.push_back(std::move(run));

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(kEnvironmentName, QString::fromStdString(r->job.object));
        r->process.setProcessEnvironment(environment);
        r->process.setProgram(QString::fromStdString(program_));
        r->process.setArguments({QString::fromStdString(r->job.file)});
        // Our stdout carries the log lines; the program's own output stays out of it.
        r->process.setStandardInputFile(QProcess::nullDevice());
        r->process.setStandardOutputFile(QProcess::nullDevice());
        // We ignore SIGPIPE for ourselves; the user's program gets the usual default.
        r->process.setChildProcessModifier([] { std::signal(SIGPIPE, SIG_DFL); });
        QObject::connect(&r->process, &QProcess::readyReadStandardError, [r] {
            r->stderrTail += r->process.readAllStandardError();
            if (r->stderrTail.size() > kStderrTailBytes) r->stderrTail = r->stderrTail.right(kStderrTailBytes);
        });
        QObject::connect(&r->process, &QProcess::finished, [this, r](int exitCode, QProcess::ExitStatus status) {
            r->stderrTail += r->process.readAllStandardError();
            std::string how;
            if (r->endedWithRecording)
                how = "ended with the recording";
            else if (r->timedOut)
                how = "ended after running " + std::to_string(kTimeLimitMs / 60000) + " minutes";
            else if (status == QProcess::CrashExit)
                how = "ended by a signal";
            else
                how = "exit status " + std::to_string(exitCode);
            Finished(r, how, r->timedOut || r->endedWithRecording || status == QProcess::CrashExit || exitCode != 0);
        });
        QObject::connect(&r->process, &QProcess::errorOccurred, [this, r](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                Finished(r, "could not be started: " + r->process.errorString().toStdString(), true);
        });
        r->limit.setSingleShot(true);
        QObject::connect(&r->limit, &QTimer::timeout, [r] {
            r->timedOut = true;
            r->process.kill();
        });
        TraceLine("TransmissionHook: running %s %s\n", program_.c_str(), r->job.file.c_str());
        r->limit.start(kTimeLimitMs);
        r->process.start();
    }
}

void TransmissionHook::Finished(Run* run, const std::string& how, bool failed) {
    if (run->done) return;
    run->done = true;
    run->limit.stop();
    std::string line = "hook for " + BaseName(run->job.file) + ": " + how;
    if (const std::string last = LastLine(run->stderrTail); !last.empty()) line += ": " + last;
    TraceLine("TransmissionHook: %s\n", line.c_str());
    report_(line, failed);
    // The process object may still be inside its own signal: it goes later.
    for (auto it = running_.begin(); it != running_.end(); ++it) {
        if (it->get() != run) continue;
        QObject::disconnect(&run->process, nullptr, nullptr, nullptr);
        QTimer::singleShot(0, [owned = std::shared_ptr<Run>(std::move(*it))] {});
        running_.erase(it);
        break;
    }
    StartNext();
    if (waiting_ != nullptr && Pending() == 0) waiting_->quit();
}

void TransmissionHook::WaitForAll() {
    if (Pending() == 0) return;
    QEventLoop loop;
    waiting_ = &loop;
    loop.exec();
    waiting_ = nullptr;
}

void TransmissionHook::EndAll() {
    for (const Job& job : queue_) report_("hook not run for " + BaseName(job.file) + ": the recording has ended", true);
    queue_.clear();
    while (!running_.empty()) {
        Run* r = running_.front().get();
        r->endedWithRecording = true;
        r->process.kill();
        r->process.waitForFinished();
        // kill() ends it; the finished signal reports it and removes it.
        if (!running_.empty() && running_.front().get() == r) Finished(r, "ended with the recording", true);
    }
    if (waiting_ != nullptr) waiting_->quit();
}
