// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/transmission_hook.h"

#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "settings/trace.h"

namespace {

// Enough of the tail of stderr to hold its last line.
constexpr qsizetype kStderrTailBytes = 4096;
// A spool larger than this is not ours to read.
constexpr qint64 kMostSpoolBytes = 16 * 1024 * 1024;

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

// "" when the file at this path is one the program can run, else why not.
std::string RunnableProblem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (::access(path.c_str(), X_OK) != 0) return "it is not executable";
    return {};
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string HookProgramProblem(const std::string& program) {
    if (program.empty()) return "no program given";
    if (program.find('/') != std::string::npos) {
        const std::string problem = RunnableProblem(program);
        return problem.empty() ? problem : "'" + program + "' can't be run: " + problem;
    }
    // A bare name is looked for on PATH, as the program will be started.
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "";
    size_t from = 0;
    while (from <= folders.size()) {
        const size_t colon = std::min(folders.find(':', from), folders.size());
        std::string folder = folders.substr(from, colon - from);
        if (folder.empty()) folder = ".";
        if (RunnableProblem(folder + "/" + program).empty()) return {};
        from = colon + 1;
    }
    return "'" + program + "' is not found on PATH, or can't be run there";
}

struct TransmissionHook::Run {
    Job job;
    QProcess process;
    QTimer limit;
    QByteArray stderrTail;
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
      spoolPath_(spoolFolder_.empty() ? std::string() : spoolFolder_ + "/" + kSpoolName) {}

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

void TransmissionHook::Add(Job job) {
    if (queue_.size() >= kMaxWaiting) {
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
    if (spoolPath_.empty()) return 0;
    QFile file(QString::fromStdString(spoolPath_));
    if (!IsRegularFile(spoolPath_) || file.size() > kMostSpoolBytes || !file.open(QIODevice::ReadOnly)) return 0;
    std::vector<Job> found;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        const std::string name = entry.value("file").toString().toStdString();
        if (!IsNameUnder(name)) continue;
        const std::string path = spoolFolder_ + "/" + name;
        if (!IsRegularFile(path)) continue;
        Job job;
        job.label = BaseName(name);
        job.arguments = {path};
        job.object = entry.value("object").toString().toStdString();
        job.environment = {{kEnvironmentName, job.object}};
        job.file = path;
        job.tries = std::max(0, entry.value("tries").toInt());
        found.push_back(std::move(job));
    }
    file.close();
    for (Job& job : found) {
        if (queue_.size() >= kMaxWaiting) {
            // Owed all the same: left for a later start rather than lost.
            report_("hook for " + job.label + ": still owed, left in " + spoolPath_ + " (the queue is full)", true);
            spooled_.push_back(std::move(job));
            continue;
        }
        report_("hook for " + job.label + ": queued again, left undone by an earlier run", false);
        Add(std::move(job));
    }
    WriteSpool();  // without the entries whose files are gone
    return found.size();
}

void TransmissionHook::StartNext() {
    while (running_.size() < static_cast<size_t>(kMaxRunning) && !queue_.empty()) {
        auto run = std::make_unique<Run>();
        run->job = std::move(queue_.front());
        queue_.pop_front();
        Run* r = run.get();
        running_.push_back(std::move(run));

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const auto& [name, value] : r->job.environment)
            environment.insert(QString::fromStdString(name), QString::fromStdString(value));
        r->process.setProcessEnvironment(environment);
        r->process.setProgram(QString::fromStdString(program_));
        QStringList arguments;
        for (const std::string& argument : r->job.arguments) arguments << QString::fromStdString(argument);
        r->process.setArguments(arguments);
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
            if (r->endedByUs)
                how = endedWhy_ == kRecordingEnded ? "ended with the recording" : "ended: " + endedWhy_;
            else if (r->timedOut)
                how = "ended after running " + std::to_string(kTimeLimitMs / 60000) + " minutes";
            else if (status == QProcess::CrashExit)
                how = "ended by a signal";
            else
                how = "exit status " + std::to_string(exitCode);
            Finished(r, how, r->timedOut || r->endedByUs || status == QProcess::CrashExit || exitCode != 0);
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
        TraceLine("TransmissionHook: running %s for %s\n", program_.c_str(), r->job.label.c_str());
        r->limit.start(kTimeLimitMs);
        r->process.start();
    }
}

void TransmissionHook::Finished(Run* run, const std::string& how, bool failed) {
    if (run->done) return;
    run->done = true;
    run->limit.stop();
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
    if (run->endedByUs && !run->job.file.empty() && !spoolPath_.empty())
        line += "; kept in " + spoolPath_ + " for the next start";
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

void TransmissionHook::Spool(const Job& job) {
    if (spoolPath_.empty()) return;
    const auto same = [&](const Job& j) { return j.file == job.file; };
    if (auto it = std::find_if(spooled_.begin(), spooled_.end(), same); it != spooled_.end()) {
        it->tries = job.tries;
    } else {
        spooled_.push_back(job);
    }
    WriteSpool();
}

void TransmissionHook::Unspool(const std::string& file) {
    if (spoolPath_.empty()) return;
    std::erase_if(spooled_, [&](const Job& j) { return j.file == file; });
    WriteSpool();
}

void TransmissionHook::WriteSpool() {
    if (spoolPath_.empty()) return;
    const QString path = QString::fromStdString(spoolPath_);
    if (spooled_.empty()) {
        if (IsRegularFile(spoolPath_)) QFile::remove(path);
        return;
    }
    QByteArray text;
    for (const Job& job : spooled_) {
        QJsonObject entry;
        entry.insert("file", QString::fromStdString(NameUnder(spoolFolder_, job.file)));
        entry.insert("object", QString::fromStdString(job.object));
        entry.insert("tries", job.tries);
        text += QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n';
    }
    // Written beside and renamed over: a crash leaves the old spool or the
    // new one, never half of one.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        report_("can't keep the hooks still to run in " + spoolPath_ + ": " + file.errorString().toStdString(), true);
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
    const std::string kept = spoolPath_.empty() ? "" : "; kept in " + spoolPath_ + " for the next start";
    for (const Job& job : queue_)
        report_("hook not run for " + job.label + ": " + why + (job.file.empty() ? "" : kept), true);
    queue_.clear();
    for (const auto& waiting : retrying_)
        report_("hook not tried again for " + waiting->job.label + ": " + why + (waiting->job.file.empty() ? "" : kept),
                true);
    retrying_.clear();
    endedWhy_ = why;
    while (!running_.empty()) {
        Run* r = running_.front().get();
        r->endedByUs = true;
        r->process.kill();
        r->process.waitForFinished();
        // kill() ends it; the finished signal reports it and removes it.
        if (!running_.empty() && running_.front().get() == r) Finished(r, "ended: " + why, true);
    }
    if (waiting_ != nullptr) waiting_->quit();
}
