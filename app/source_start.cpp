// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/source_start.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/system.h"
#include "platform/wav_facts.h"

bool FindSourceStart(const std::string& path, std::optional<double> given, SourceStart* start, std::string* error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    WavFileFacts facts;
    const bool known = ReadWavFileFacts(path, &facts);
    start->fileFrames = known ? facts.dataFrames : 0;
    if (given) {
        start->epochSeconds = *given;
        start->from = "--start";
        return true;
    }
    if (known && facts.hasOrigination) {
        std::tm local = facts.origination;
        start->epochSeconds = static_cast<double>(std::mktime(&local));
        start->from = "the file's bext origination time";
        return true;
    }
    const double modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    const double length = known ? static_cast<double>(facts.dataFrames) / facts.rate : 0.0;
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
