// SPDX-License-Identifier: GPL-3.0-or-later
// The diagnostic trace: "Quorvel.log" in the current directory, one
// time-stamped line per call, written only when the setting `debug` is on.
// Safe to call from the capture device's thread. Off, a line costs one
// atomic load and takes no lock. On, it is formatted and written (one write
// call) under the trace's lock, which a line from the loop's thread may hold
// for as long as its own write: the device thread can wait that long. The
// trace is a diagnostic mode whose lines must stay whole and in order, and the
// device's buffers in flight cover far longer than one write, so that cost is
// accepted there.
#pragma once

#include <atomic>
#include <cstdarg>
#include <mutex>

inline constexpr const char* kTraceFileName = "Quorvel.log";
inline constexpr int kTraceTextMax = 255;  // characters of message and of line

class Trace {
public:
    ~Trace();
    // Opens (and empties) the file when `on`; a file that cannot be opened
    // switches the trace off. Writes "****Trace file started.\n".
    void Start(bool on, const char* path);
    void Line(const char* format, va_list args);
    bool IsOn() const { return on_.load(std::memory_order_relaxed); }

private:
    std::mutex lock_;  // one line is formatted and written as one unit
    int fd_ = -1;
    std::atomic<bool> on_{false};  // written under lock_, read without it
};

// The process-wide trace.
Trace& ProcessTrace();

// Reads `debug` from the settings and starts the process-wide trace.
void StartTrace();
void TraceLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
