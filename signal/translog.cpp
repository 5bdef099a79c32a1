// SPDX-License-Identifier: GPL-3.0-or-later
#include "signal/translog.h"

#include <cstdio>

#include "signal/bcdtime.h"

namespace {

// Index 0 is the lowest byte: for 0x012345, indices 2, 1 and 0 give 0x01, 0x23 and 0x45, which
// %02X prints as 01:23:45.
uint32_t BcdByte(uint32_t bcd, int index) { return (bcd >> (8 * index)) & 0xFF; }

}  // namespace

std::string FormatLogLine(const Transmission& transmission, uint32_t samplesPerSec, const char* suffix) {
    uint32_t relative = 0;
    BcdTimeFromCount(transmission.startPosition, samplesPerSec, &relative);
    // Frames over rate: 12000 at 8000 give 1.5, which %08.1f pads to 000001.5.
    double durationSeconds = static_cast<double>(transmission.frameCount) / static_cast<double>(samplesPerSec);
    const LocalTime& start = transmission.startTime;

    char fields[128];
    std::snprintf(fields, sizeof fields, "%04d/%02d/%02d,   %02d:%02d:%02d,    %08.1f,    %02X:%02X:%02X", start.year,
                  start.month, start.day, start.hour, start.minute, start.second, durationSeconds, BcdByte(relative, 2),
                  BcdByte(relative, 1), BcdByte(relative, 0));
    std::string line = fields;
    // Appended to the string, not formatted into `fields`, so its length is not bound by that
    // array; null adds nothing.
    if (suffix != nullptr) line += suffix;
    return line;
}
