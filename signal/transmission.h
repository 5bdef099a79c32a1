// SPDX-License-Identifier: GPL-3.0-or-later
// The transmission in progress, kept by the squelch gate and read by the
// transmission log.
#pragma once

#include <cstdint>

#include "platform/system.h"

struct Transmission {
    LocalTime startTime;          // local time at which the gate opened
    uint64_t startPosition = 0;   // written-frame count when the gate opened (before tone and pre-roll)
    uint64_t frameCount = 0;      // frames written for it: pre-roll, open and hang frames; not the tone
};
