// SPDX-License-Identifier: GPL-3.0-or-later
#include "transmissions/source_start.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/system.h"

namespace {

// Works out when a recording began and refuses one whose last frame would fall past the year 9999.
// FindSourceStart takes the first rule in FindStart that applies, then tests the start plus the
// length with PastYear9999. On that refusal *start is already filled in, and the message quotes
// it.
constexpr double kFirstSecondOfYear10000 = 253402300800.0;  // 10000-01-01T00:00:00Z
constexpr int kTmYearBase = 1900;
constexpr int kLastWritableYear = 9999;

// The log, the index and the split names write the year in four digits.
bool PastYear9999(double epochSeconds) {
    // Negated so that NaN also counts as past the limit and does not reach the cast below.
    if (!(epochSeconds < kFirstSecondOfYear10000)) return true;
    const auto seconds = static_cast<time_t>(std::floor(epochSeconds));
    std::tm local{};
    // Local time can be ahead of UTC: at UTC+2, 9999-12-31T23:00:00Z is already 01:00 on
    // 10000-01-01, though the first test lets it through.
    return localtime_r(&seconds, &local) == nullptr || local.tm_year + kTmYearBase > kLastWritableYear;
}

bool FindStart(const std::string& path, const WaveInFileInfo& info, uint32_t rate, std::optional<double> given,
               SourceStart* start, std::string* error) {
    // The file must be there even when the start is given.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    if (given) {
        start->epochSeconds = *given;
        start->from = "--start";
        return true;
    }
    if (info.hasOrigination) {
        std::tm local = info.origination;
        start->epochSeconds = static_cast<double>(std::mktime(&local));
        start->from = "the file's bext origination time";
        return true;
    }
    const double modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    // The whole file counts, whatever part is used: 480000 frames at 48000 a second put the start
    // 10 s before the modification time. A zero rate counts as no length.
    const double length = rate != 0 ? static_cast<double>(info.frames) / rate : 0.0;
    start->epochSeconds = modified - length;
    start->from = "the file's modification time minus its length";
    if (!info.unusableOrigination.empty())
        start->from += "; its bext origination time '" + info.unusableOrigination + "' is no date and time";
    return true;
}

}  // namespace

bool FindSourceStart(const std::string& path, const WaveInFileInfo& info, uint32_t rate, std::optional<double> given,
                     SourceStart* start, std::string* error, std::optional<uint64_t> framesUsed) {
    if (!FindStart(path, info, rate, given, start, error)) return false;
    // Every time the recording gives must be one the files can hold: its
    // last frame's, in local time and in UTC.
    const uint64_t frames = std::min(info.frames, framesUsed.value_or(info.frames));
    // The last frame begins one frame before the end: 48000 frames at 48000 a second give
    // 47999/48000 s. With no frames, frames - 1 would wrap around.
    const double lastFrameSeconds = rate != 0 && frames > 0 ? static_cast<double>(frames - 1) / rate : 0.0;
    if (PastYear9999(start->epochSeconds + lastFrameSeconds)) {
        *error = path + ": the recording would end after 9999-12-31 (it starts " +
            DescribeLocalTime(start->epochSeconds) + ", from " + start->from + ")";
        return false;
    }
    return true;
}

std::string DescribeLocalTime(double epochSeconds) {
    const LocalTime t = LocalTimeAt(epochSeconds);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}
