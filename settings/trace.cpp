// SPDX-License-Identifier: GPL-3.0-or-later
// The diagnostic trace file.
#include "settings/trace.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "settings/settings.h"

namespace {

constexpr mode_t kTraceFileMode = 0666;  // narrowed by the umask
constexpr size_t kTextBufferBytes = kTraceTextMax + 1;
constexpr const char* kTraceStartedMessage = "****Trace file started.\n";

void CloseQuietly(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

void LineF(Trace& trace, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LineF(Trace& trace, const char* format, ...) {
    va_list args;
    va_start(args, format);
    trace.Line(format, args);
    va_end(args);
}

}  // namespace

Trace::~Trace() { CloseQuietly(fd_); }

void Trace::Start(bool on, const char* path) {
    {
        std::lock_guard guard(lock_);
        CloseQuietly(fd_);
        on_ = false;
        if (!on || path == nullptr) return;

        // Open without truncating first: while another copy of the program
        // holds the file, we must neither empty it nor write into it. The
        // exclusive lock keeps out other writers as long as we are open.
        int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, kTraceFileMode);
        if (fd < 0) return;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            return;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)) {
            close(fd);
            return;
        }
        fd_ = fd;
        on_ = true;
    }
    LineF(*this, "%s", kTraceStartedMessage);
}

void Trace::Line(const char* format, va_list args) {
    if (!on_.load(std::memory_order_relaxed)) return;
    std::lock_guard guard(lock_);
    if (!on_) return;  // switched off meanwhile

    char message[kTextBufferBytes];
    vsnprintf(message, sizeof message, format, args);

    char stamp[sizeof "HH:MM:SS"] = "00:00:00";
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof stamp, "%H:%M:%S", &local);

    // Room for the line text, whose last character gives way to CR LF.
    char line[kTextBufferBytes + 1];
    int formatted = snprintf(line, kTextBufferBytes, "%s: %s", stamp, message);
    size_t length = formatted < 0 ? 0 : static_cast<size_t>(formatted);
    if (length > kTextBufferBytes - 1) length = kTextBufferBytes - 1;
    size_t kept = length > 0 ? length - 1 : 0;
    line[kept] = '\r';
    line[kept + 1] = '\n';

    // One write per line keeps each line whole for readers of the file.
    const char* data = line;
    size_t remaining = kept + 2;
    while (remaining > 0) {
        ssize_t put = write(fd_, data, remaining);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // Nothing else depends on the trace: stop writing it.
            CloseQuietly(fd_);
            on_ = false;
            return;
        }
        data += put;
        remaining -= static_cast<size_t>(put);
    }
}

Trace& ProcessTrace() {
    static Trace trace;
    return trace;
}

void StartTrace() { ProcessTrace().Start(ReadSetting(kKeyDebug) != 0, kTraceFileName); }

void TraceLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    ProcessTrace().Line(format, args);
    va_end(args);
}
