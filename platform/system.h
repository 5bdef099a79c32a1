// SPDX-License-Identifier: GPL-3.0-or-later
// System services: local time, fatal exits, free disk space.
#pragma once

#include <cstdint>

struct LocalTime {
    int year = 0;     // e.g. 2005
    int month = 0;    // 1-12
    int day = 0;      // 1-31
    int hour = 0;     // 0-23
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

LocalTime GetLocalTime();

// Ends the process at once after showing the text: on stderr always, and in a
// message box when the program has a window. Exit code kFatalAppExitCode.
inline constexpr int kFatalAppExitCode = 3;
[[noreturn]] void FatalAppExit(const char* text);

// Ends the process at once with the given exit code (the system keeps its low 8 bits).
[[noreturn]] void FatalExit(int exitCode);
