// SPDX-License-Identifier: GPL-3.0-or-later
// The diagnostic trace: "Quorvel.log" in the current directory, one
// time-stamped line per call, written only when the setting `debug` is on.
// Safe to call from the capture device's thread.
#pragma once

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
    bool IsOn() const { return on_; }

private:
    std::mutex lock_;  // one line is formatted and written as one unit
    int fd_ = -1;
    bool on_ = false;
};

// The process-wide trace.
Trace& ProcessTrace();

// Reads `debug` from the settings and starts the process-wide trace.
void StartTrace();
void TraceLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
