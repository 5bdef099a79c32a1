// SPDX-License-Identifier: GPL-3.0-or-later
// The transmission log: one line per transmission beside the recording.
#pragma once

#include <cstdint>
#include <string>

#include "platform/fileio.h"
#include "signal/transmission.h"

inline constexpr const char* kLogHeader =
    "Date          Time         Duration     Relative Time\r\n"
    "------------------------------------------------\r\n";

// The box text of a failed write to the log (cause number for %d).
inline constexpr const char* kLogWriteFailure = "I/O Error %d during log file write.";

// Formats the transmission's line (sample rate from the capture format),
// appends it to the log and hands it to the Log Display window when open.
void WriteLogLine(const Transmission& transmission, const char* suffix);

// The same on a given log file and sample rate. With `aborted` set (the user
// has given up on this recording) a failed write asks no more; an Abort
// answered here sets it.
void WriteLogLine(File& log, uint32_t samplesPerSec, const Transmission& transmission, const char* suffix,
                  bool* aborted = nullptr);

// The line as the log holds it, without its CR LF.
std::string FormatLogLine(const Transmission& transmission, uint32_t samplesPerSec, const char* suffix);
