// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/system.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/prompts.h"

namespace {
constexpr long kNanosecondsPerMillisecond = 1000000;
constexpr int kTmYearBase = 1900;
constexpr double kMillisecondsPerSecond = 1000.0;
constexpr int kLastMillisecond = 999;
constexpr int kLeapSecond = 60;

LocalTime FromFields(const tm& fields, int millisecond) {
    LocalTime t;
    t.year = fields.tm_year + kTmYearBase;
    t.month = fields.tm_mon + 1;
    t.day = fields.tm_mday;
    t.hour = fields.tm_hour;
    t.minute = fields.tm_min;
    t.second = fields.tm_sec;
    t.millisecond = millisecond;
    return t;
}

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
    return FromFields(fields, static_cast<int>(now.tv_nsec / kNanosecondsPerMillisecond));
}

LocalTime LocalTimeAt(double epochSeconds) {
    const double whole = std::floor(epochSeconds);
    const auto seconds = static_cast<time_t>(whole);
    tm fields{};
    localtime_r(&seconds, &fields);
    return FromFields(fields,
                      std::min(kLastMillisecond, static_cast<int>((epochSeconds - whole) * kMillisecondsPerSecond)));
}

namespace {

// `count` digits at text[at], or -1.
int IsoDigits(const std::string& text, size_t at, size_t count) {
    if (at + count > text.size()) return -1;
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

bool ParseIsoTime(const std::string& text, double* epochSeconds) {
    // yyyy-mm-ddThh:mm:ss, fixed positions.
    constexpr size_t kFixedChars = 19;
    if (text.size() < kFixedChars || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') ||
        text[13] != ':' || text[16] != ':')
        return false;
    tm fields{};
    const int year = IsoDigits(text, 0, 4), month = IsoDigits(text, 5, 2), day = IsoDigits(text, 8, 2);
    const int hour = IsoDigits(text, 11, 2), minute = IsoDigits(text, 14, 2), second = IsoDigits(text, 17, 2);
    // A leap second (:60) is read as a Broadcast Wave stamp's is: as the
    // first second of the next minute, the only name the system clock has
    // for it.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > kLeapSecond)
        return false;
    size_t at = kFixedChars;
    double fraction = 0;
    if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
        double scale = 0.1;
        size_t digits = 0;
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits, scale /= 10)
            fraction += (text[at] - '0') * scale;
        if (digits == 0) return false;
    }
    fields.tm_year = year - kTmYearBase;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    // Converted as :59 so that the day check below still sees this day.
    fields.tm_sec = std::min(second, kLeapSecond - 1);
    time_t whole;
    if (at == text.size()) {
        fields.tm_isdst = -1;
        whole = mktime(&fields);
    } else {
        int offsetMinutes = 0;
        if (text[at] == 'Z' && at + 1 == text.size()) {
            offsetMinutes = 0;
        } else if (text[at] == '+' || text[at] == '-') {
            const int sign = text[at] == '+' ? 1 : -1;
            const int hours = IsoDigits(text, at + 1, 2);
            size_t minutesAt = at + 3;
            if (minutesAt < text.size() && text[minutesAt] == ':') ++minutesAt;
            const int minutes = minutesAt == text.size() ? 0 : IsoDigits(text, minutesAt, 2);
            const size_t end = minutesAt == text.size() ? minutesAt : minutesAt + 2;
            if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || end != text.size()) return false;
            offsetMinutes = sign * (hours * 60 + minutes);
        } else {
            return false;
        }
        whole = timegm(&fields) - static_cast<time_t>(offsetMinutes) * 60;
    }
    // mktime and timegm move a day 31 of a short month on; that is no date.
    if (fields.tm_mday != day) return false;
    *epochSeconds = static_cast<double>(whole) + (second == kLeapSecond ? 1 : 0) + fraction;
    return true;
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

void FatalExit(int exitCode) { std::_Exit(exitCode); }
