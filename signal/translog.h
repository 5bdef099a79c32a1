// SPDX-License-Identifier: GPL-3.0-or-later
// The transmission log: one line per transmission beside the recording.
#pragma once

#include <cstdint>
#include <string>

#include "signal/transmission.h"

inline constexpr const char* kLogHeader =
    "Date          Time         Duration     Relative Time\r\n"
    "------------------------------------------------\r\n";

// The box text of a failed write to the log (cause number for %d).
inline constexpr const char* kLogWriteFailure = "I/O Error %d during log file write.";

// The line as the log holds it, without its CR LF.
std::string FormatLogLine(const Transmission& transmission, uint32_t samplesPerSec, const char* suffix);
