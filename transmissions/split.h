// SPDX-License-Identifier: GPL-3.0-or-later
// Splitting a finished recording: one file per transmission, cut at the
// slices its index gives (or, without one, as near as its log allows),
// each with its index object in a .json beside it. `tessaly split` is the
// front end (app/split_command.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mmtypes.h"
#include "transmissions/index_reader.h"
#include "transmissions/transmission_file.h"

struct SplitOptions {
    std::string recording, folder;  // folder: empty for DefaultSplitFolder(recording)
    SplitFormat format = SplitFormat::Wav;
    double minDurationSeconds = 0;
    bool overwrite = false;
    bool separate = false;
    bool verbose = false;
};

// One transmission to cut.
struct SplitSlice {
    uint64_t offsetFrames = 0;
    uint64_t frames = 0;
    int64_t startEpochMs = 0;
    double durationSeconds = 0;
    std::string object;  // its index object, for the .json beside it
    std::string start, log;
    int channel = kChannelsTogether;  // the channel the squelch opened on, when known
};

// What is to be done for one transmission's pair of files.
struct SplitPlan {
    size_t slice = 0;
    int channel = kChannelsTogether;  // with --channels separate, the one channel of this file
    std::string audio, json;
    bool writeJson = false;
    bool writeAudio = false;
    // The audio is there beside this transmission's .json: kept when it is
    // whole, else written again in its place.
    bool checkAudio = false;
};

// The slices of an index's entries, in frames at `rate`.
void SlicesFromIndex(const std::vector<IndexEntry>& entries, uint32_t rate, std::vector<SplitSlice>* slices);

// Without an index: the log's lines, whose start is a whole second of the
// file and whose length is a tenth of one. Empty, or why the log does not
// fit a file of `fileFrames` frames.
std::string SlicesFromLog(const std::vector<LogEntry>& entries, const std::string& logPath, const WAVEFORMATEX& format,
                          uint64_t fileFrames, std::vector<SplitSlice>* slices);

// Where the files go by default: a folder named as the recording beside it.
std::string DefaultSplitFolder(const std::string& recording);

// Whether `path` is one of the recording's own files (itself, its log,
// index or events file), by name in the recording's folder however that
// is spelled, or as the same file: never a split's target.
bool IsRecordingsOwnFile(const std::string& recording, const std::string& path);

// The files for each kept transmission (`channels[k]` are the channels that
// get a file of slices[k]) in opt.folder, and what of them is still to be
// written. A name whose audio file or .json would be one of the
// recording's own files is passed over for the next one. Empty, or the
// refusal naming the file that is in the way.
std::string PlanSplitFiles(const std::vector<SplitSlice>& slices, const std::vector<std::vector<int>>& channels,
                           const SplitOptions& opt, std::vector<SplitPlan>* plans);

// The whole split: each file made is printed on stdout as it is done, the
// tally and any failure on stderr ("tessaly split: ..."). Returns the exit
// code, 0 or 1.
int SplitRecording(SplitOptions opt);
