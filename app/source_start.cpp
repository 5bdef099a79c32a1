// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/source_start.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/system.h"

// Settles when a recording began from the first source that applies (the caller's value, then the
// header's origination time, then the modification time less the length) and turns such seconds
// into readable local time.
bool FindSourceStart(const std::string& path, const WaveInFileInfo& info, uint32_t rate, std::optional<double> given,
                     SourceStart* start, std::string* error) {
    struct stat st {};
    // Comes before the given start is looked at, so a missing file fails even with one.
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
        // A copy, since mktime normalizes the fields it is handed and info is const.
        std::tm local = info.origination;
        start->epochSeconds = static_cast<double>(std::mktime(&local));
        start->from = "the file's bext origination time";
        return true;
    }
    const double modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    // 4,800,000 frames at 48,000 a second make 100 s, so a file last modified at 1000 began at
    // 900; a zero rate takes nothing off.
    const double length = rate != 0 ? static_cast<double>(info.frames) / rate : 0.0;
    start->epochSeconds = modified - length;
    start->from = "the file's modification time minus its length";
    return true;
}

std::string DescribeLocalTime(double epochSeconds) {
    const LocalTime t = LocalTimeAt(epochSeconds);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}
