// SPDX-License-Identifier: GPL-3.0-or-later
// The transmission log: one line per transmission beside the recording.
#pragma once

#include "signal/transmission.h"

inline constexpr const char* kLogHeader =
    "Date          Time         Duration     Relative Time\r\n"
    "------------------------------------------------\r\n";

// Formats the transmission's line (sample rate from the capture format),
// appends it to the log and hands it to the Log Display window when open.
void WriteLogLine(const Transmission& transmission, const char* suffix);
