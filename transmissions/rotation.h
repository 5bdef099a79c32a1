// SPDX-License-Identifier: GPL-3.0-or-later
// Unattended recording in rotated files: an output pattern with strftime
// conversions gives each hour's or day's file its name, and the oldest
// finished files of the same pattern make room when the disk fills.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/system.h"

enum class RotatePeriod { None, Hourly, Daily };

// Empty when the pattern can name rotated files, else what is wrong with it:
// its conversions must lie in the file name (not the folder) and be among
// %Y %y %m %d %H %M %S %j %%, so that the files it names can be told apart
// from every other file.
std::string CheckRotationPattern(const std::string& pattern);

// The pattern filled in for a moment. When that file, its log, its index or
// its events file exists already, "-1", "-2", ... goes before the extension:
// a restarted recorder never replaces the file it was writing, nor adds to
// what an earlier one left. Empty when every suffix up to the largest is
// taken.
std::string RotatedPath(const std::string& pattern, const LocalTime& t);
constexpr int kLargestRotationSuffix = 9999;

// Every file a run with the pattern can make in the pattern's folder, each
// in its longest form: the recording with the largest suffix, its log,
// index and events file, and the lists retention keeps. The file system
// must take each of these names before anything is made.
std::vector<std::string> RotationPaths(const std::string& pattern);

// The first boundary of the period (the next local hour or midnight) after
// the moment, in seconds since the epoch. An hour that the clock repeats when
// it goes back is an hour of its own.
double NextBoundaryAfter(double epochSeconds, RotatePeriod period);

// What --keep-free asks for: a share of the disk or a number of bytes.
struct KeepFree {
    bool percent = false;
    double value = 0;  // percent (0-100) or bytes
};
// "10%", "500M", "2G", "123456" (suffixes K, M, G, T are powers of 1024).
bool ParseKeepFree(const std::string& text, KeepFree* keepFree);

// Retention deletes only recordings this program finished for the pattern.
// Each one is marked when its file is closed (at rotation or at the end of a
// run) by a line in a list kept beside the recordings, a hidden file named
// after the pattern, which holds the inode, size and modification time of
// the WAV, its log and its index (not the device: its number may change
// between boots, and the list is on the same file system as its files). A file that no longer matches its
// line (replaced, rewritten, renamed) is no longer ours. The list works on
// every file system, where extended attributes may be missing (tmpfs, some
// network shares) or lost on copies.
std::string FinishedListPath(const std::string& pattern);

// Marks the recording `wavPath` (with its log, index and events file, where
// they exist) as finished for the pattern. Empty on success, else why not.
std::string MarkFinished(const std::string& pattern, const std::string& wavPath);

// The files `record --split` wrote for a recording of the pattern are listed
// the same way, in a second hidden list beside the recordings (a line a
// file, with the recording's name and the file's whole path, since a split
// folder may be named by the time). Retention deletes them with their
// recording, and those whose recording is gone by their own age and for
// space, as it deletes recordings.
std::string SplitListPath(const std::string& pattern);

// Lists `files` (just written by the split of the recording `wavPath`).
// Empty on success, else why not.
std::string MarkSplitFiles(const std::string& pattern, const std::string& wavPath,
                           const std::vector<std::string>& files);

// What may be deleted, and what never.
struct RetentionRule {
    std::optional<KeepFree> keepFree;
    double keepDays = 0;  // delete recordings finished longer ago than this many days; 0 never
    std::vector<std::string> spare;  // files never touched: the input, the open recording
};

// Remembered between runs of ApplyRetention within one recording.
struct RetentionState {
    bool unreachableSaid = false;  // the free-space target was said to be out of reach
    double nextAgeCheckSeconds = 0;  // --keep-days looks again from then on (epoch seconds)
};

// The space retention keeps free on a disk of `totalBytes`: what --keep-free
// asks for, and never less than a margin above the disk-nearly-full stop, so
// that retention acts before that stop does.
double FreeBytesWanted(const KeepFree& keepFree, double totalBytes);

// One line for each deletion, failure or target out of reach, for the user.
struct RetentionOutcome {
    std::vector<std::string> lines;
    bool unreachable = false;  // deleting every finished recording would not free enough
    std::string unreachableNow;  // why, the first time it is so: a health event, not a plain line
};

// Deletes the finished recordings of the pattern that the rule allows, oldest
// first: those finished more than keepDays ago (looked for at most once a
// minute), then while the disk has less free than keepFree asks for. When deleting all of them could not free enough,
// that is said once and none is deleted for the space. A file locked by a
// writer, a spared file and anything not marked finished is left alone. A
// recording's split files go first, then its log, index and events file,
// the WAV last, so that what is left after a failure is still a recording
// retention knows.
RetentionOutcome ApplyRetention(const std::string& pattern, const RetentionRule& rule, double nowEpochSeconds,
                                RetentionState* state);
