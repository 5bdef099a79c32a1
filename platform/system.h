// SPDX-License-Identifier: GPL-3.0-or-later
// System services: local time, fatal exits, free disk space.
#pragma once

#include <cstdint>
#include <string>

struct LocalTime {
    int year = 0;  // e.g. 2005
    int month = 0;  // 1-12
    int day = 0;  // 1-31
    int hour = 0;  // 0-23
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

LocalTime GetLocalTime();
// The local time at a moment given in seconds since the epoch.
LocalTime LocalTimeAt(double epochSeconds);
// ISO 8601 date and time ("2026-03-04T05:06:07", a space for the T, optional
// fractions of a second), local time unless it ends in "Z" or an offset
// ("+01:00", "-0500"). False for anything else.
bool ParseIsoTime(const std::string& text, double* epochSeconds);

// Ends the process at once after showing the text: on stderr always, and in a
// message box when the program has a window. Exit code kFatalAppExitCode.
inline constexpr int kFatalAppExitCode = 3;
[[noreturn]] void FatalAppExit(const char* text);

// Ends the process at once with the given exit code (the system keeps its low 8 bits).
[[noreturn]] void FatalExit(int exitCode);
