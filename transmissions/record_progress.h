// SPDX-License-Identifier: GPL-3.0-or-later
// The texts that `record` prints on stderr: the status line redrawn while it
// runs and the summary line when it ends. Plain functions of the figures, so
// that what a user reads does not depend on when it was drawn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ProgressFigures {
    uint64_t processedFrames = 0;  // through the gate so far
    uint64_t writtenFrames = 0;  // kept in the recording, tone and pre-roll included
    uint64_t totalFrames = 0;  // the file source's length; 0 for a live source
    uint32_t rate = 0;  // frames per second
    double wallSeconds = 0;  // since recording started
    int levelPercent = 0;  // the last buffer's peak-to-peak level
    int transmissions = 0;
    // Auto mode only: the automatic squelch's floor and threshold (dBFS)
    // and whether the gate is open.
    bool autoSquelch = false;
    double floorDb = 0;
    double thresholdDb = 0;
    bool open = false;
};

// HH:MM:SS of a frame count (hours grow past 99 rather than wrap).
std::string FramesAsClock(uint64_t frames, uint32_t rate);

// Whether the status line shows the level: only for a live source, which
// has no length (a file's line shows its progress instead).
bool ProgressShowsLevel(uint64_t totalFrames);

// For a file: percent, position / length, speed as a multiple of real time,
// time left, transmissions. For a live source: elapsed, recorded, level,
// transmissions. In auto mode both end with the squelch's floor, threshold
// and state. Fitted to `columns` (the terminal's width; 0 when it is not
// known): shorter forms of the figures first, then the less needed ones
// left out, so that the line never wraps.
std::string ProgressLine(const ProgressFigures& figures, size_t columns = 0);

// "N transmissions, kept HH:MM:SS of HH:MM:SS (P%)", then ", " and how it
// ended when `ending` is not empty.
std::string SummaryLine(const ProgressFigures& figures, const std::string& ending);

// "SIGINT", "SIGTERM", "SIGHUP": how a stopping signal is named in what the commands say.
const char* SignalName(int signalNumber);
