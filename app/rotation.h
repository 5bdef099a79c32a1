// SPDX-License-Identifier: GPL-3.0-or-later
// Unattended recording in rotated files: an output pattern with strftime
// conversions gives each hour's or day's file its name, and the oldest
// finished files of the same pattern make room when the disk fills.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/system.h"

enum class RotatePeriod { None, Hourly, Daily };

// Empty when the pattern can name rotated files, else what is wrong with it:
// its conversions must lie in the file name (not the folder) and be among
// %Y %y %m %d %H %M %S %j %%, so that the files it names can be told apart
// from every other file.
std::string CheckRotationPattern(const std::string& pattern);

// The pattern filled in for a moment. When that file, its log or its index
// exists already, "-1", "-2", ... goes before the extension: a restarted
// recorder never replaces the file it was writing.
std::string RotatedPath(const std::string& pattern, const LocalTime& t);

// The first boundary of the period (the next local hour or midnight) after
// the moment, in seconds since the epoch.
double NextBoundaryAfter(double epochSeconds, RotatePeriod period);

// What --keep-free asks for: a share of the disk or a number of bytes.
struct KeepFree {
    bool percent = false;
    double value = 0;  // percent (0-100) or bytes
};
// "10%", "500M", "2G", "123456" (suffixes K, M, G, T are powers of 1024).
bool ParseKeepFree(const std::string& text, KeepFree* keepFree);

// The files of the pattern's recordings in its folder (each recording's WAV),
// oldest first, without `openPath`.
std::vector<std::string> FinishedRecordings(const std::string& pattern, const std::string& openPath);

// Deletes the oldest finished recordings of the pattern (the WAV with its
// log and index) until the folder's disk has what `keepFree` asks for, or
// none is left. Returns a line for each deletion or failure, for the user.
std::vector<std::string> MakeRoom(const std::string& pattern, const std::string& openPath, const KeepFree& keepFree);
