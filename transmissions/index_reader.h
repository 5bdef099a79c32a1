// SPDX-License-Identifier: GPL-3.0-or-later
// Reading back what a recording lists of itself, its index and its
// transmission log, to cut it into one file per transmission. Both come
// from outside (a file may be damaged, cut short or made by hand), so every
// line is checked and the first damaged one is refused with its number.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "platform/mmtypes.h"

// One transmission as the index lists it.
struct IndexEntry {
    uint64_t offsetFrames = 0;
    uint64_t frames = 0;
    int64_t startEpochMs = 0;
    std::string start;  // local ISO 8601, as written
    std::string format;  // the capture format, as written
    std::string log;  // the log's line
    std::string channel;  // "Left", "Right" or empty (mono)
    std::string object;  // the whole line
};

// One transmission line of a log.
struct LogEntry {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;  // local start
    uint64_t durationTenths = 0;  // its length in tenths of a second
    uint64_t relativeSeconds = 0;  // where it begins in the recording
    std::string suffix;  // "   Left", "   Right" or empty
    std::string line;  // without its line end
};

// When a log line's transmission began, in milliseconds since the epoch: its
// local date and time read in this machine's time zone, daylight saving as
// it was then.
int64_t LogEntryStartEpochMs(const LogEntry& entry);

// The members of one flat JSON object (strings unescaped, other values as
// JSON text: 12, true, null); false when the text is not one, or when a
// member is an object or an array.
bool ParseFlatJsonObject(const std::string& text, std::map<std::string, std::string>* members);

// One line of each; empty when it is one, else what is wrong with it.
std::string ParseIndexLine(const std::string& line, IndexEntry* entry);
std::string ParseLogLine(const std::string& line, LogEntry* entry);

// "8000 Hz mono 16-bit", as the index names the capture format.
bool ParseCaptureFormat(const std::string& text, WAVEFORMATEX* format);

// A whole index: one object a line, all in one capture format (*capture),
// their slices following each other from frame 0 without gap, overlap or
// wrapping past 2^64 frames. Empty on success, else "line N: ...".
std::string ReadIndex(std::istream& in, std::vector<IndexEntry>* entries, WAVEFORMATEX* capture);

// A whole log: its header, then one line per transmission. An empty file
// lists none. Empty on success, else "line N: ...".
std::string ReadLog(std::istream& in, std::vector<LogEntry>* entries);
