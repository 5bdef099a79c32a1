// SPDX-License-Identifier: GPL-3.0-or-later
// The transmission in progress, kept by the squelch gate and read by the
// transmission log and the index.
#pragma once

#include <cstdint>

#include "platform/system.h"

// Levels of the samples written for a transmission, on the 16-bit scale
// (an 8-bit sample counts 256 times its distance from the zero line).
struct TransmissionLevels {
    uint32_t peak = 0;  // largest magnitude of any sample
    double sumSquares = 0;  // of every sample, all channels
    uint64_t samples = 0;  // samples counted, all channels
};

struct Transmission {
    LocalTime startTime;  // local time at which the gate opened
    int64_t startEpochMs = 0;  // the same moment, milliseconds since the epoch (UTC)
    uint64_t startPosition = 0;  // written-frame count when the gate opened (before tone and pre-roll)
    uint64_t frameCount = 0;  // frames written for it: pre-roll, open and hang frames; not the tone
    // Written-frame count once it ended: [startPosition, endPosition) is its
    // slice of the data, tone included; the slices of a recording follow
    // each other without gap or overlap.
    uint64_t endPosition = 0;
    TransmissionLevels levels;  // its own audio: pre-roll, open and hang frames
    // Auto mode only (`heard` false otherwise): what the automatic squelch
    // read when it opened, and whether it ended by a re-baseline.
    struct AutoSquelchFacts {
        bool heard = false;
        double floorDb = 0;  // dBFS
        double marginDb = 0;
        const char* cue = "";  // "level" or "quieting"
        bool rebaselined = false;
    } autoSquelch;
};
