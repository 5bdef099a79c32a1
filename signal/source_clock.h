// SPDX-License-Identifier: GPL-3.0-or-later
// When a transmission happened. For a live input that is the moment the gate
// opens; for a recording being gated it is the moment in the recording: its
// start plus the frames before the opening, so that an hour gated in a
// second still has an hour of times in its log.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/system.h"

// The input's first frame was captured at this moment (seconds since the
// epoch), at this rate; nullopt: a live input, the wall clock counts.
void SetSourceStart(std::optional<double> epochSeconds, uint32_t rate);

// One moment in both forms: the local fields the log shows and the instant
// the index converts to any zone. Both say the same millisecond.
struct SourceMoment {
    LocalTime local;
    int64_t epochMs = 0;
};

// The moment of the input's frame `frame` (counted from the first).
SourceMoment SourceMomentOfFrame(uint64_t frame);
// Its local time alone.
LocalTime SourceTimeOfFrame(uint64_t frame);
// The same moment in seconds since the epoch: cheap enough to ask for every
// buffer, where the local time's conversion is not.
double SourceEpochOfFrame(uint64_t frame);
