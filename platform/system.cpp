// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/system.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/prompts.h"

namespace {
constexpr long kNanosecondsPerMillisecond = 1000000;
constexpr int kTmYearBase = 1900;
}  // namespace

LocalTime GetLocalTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The status window asks a hundred times a second; the zone conversion
    // is done once per second of the clock.
    thread_local time_t convertedSecond = -1;
    thread_local tm fields{};
    if (now.tv_sec != convertedSecond) {
        localtime_r(&now.tv_sec, &fields);
        convertedSecond = now.tv_sec;
    }

    LocalTime t;
    t.year = fields.tm_year + kTmYearBase;
    t.month = fields.tm_mon + 1;
    t.day = fields.tm_mday;
    t.hour = fields.tm_hour;
    t.minute = fields.tm_min;
    t.second = fields.tm_sec;
    t.millisecond = static_cast<int>(now.tv_nsec / kNanosecondsPerMillisecond);
    return t;
}

void FatalAppExit(const char* text) {
    // stderr first: it is the one trace that survives when no window can be shown.
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);

    Prompts& prompts = CurrentPrompts();
    if (prompts.IsInteractive()) {
        MessageBoxRequest request;
        request.text = text;
        request.caption = kDefaultErrorCaption;
        request.buttons = BoxButtons::Ok;
        request.icon = BoxIcon::Error;
        request.taskModal = true;
        prompts.MessageBox(request);
    }
    std::_Exit(kFatalAppExitCode);
}

void FatalExit(int exitCode) {
    std::_Exit(exitCode);
}
