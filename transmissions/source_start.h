// SPDX-License-Identifier: GPL-3.0-or-later
// The moment a WAV file's recording began, for the times of the
// transmissions found in it: given by the user, else the Broadcast Wave
// origination time, else the file's modification time minus its length
// (a recorder that wrote the file as it went began that long before it
// stopped writing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/wavein.h"

struct SourceStart {
    double epochSeconds = 0;
    std::string from;  // which rule gave it, for the user
};

// `info` and `rate` are what the wave-in probe found in the file;
// `framesUsed` how much of it the recording takes (all of it when unset).
// False with *error when the file cannot be looked at, or when the
// recording would end after 9999-12-31, whose times no file can hold.
bool FindSourceStart(const std::string& path, const WaveInFileInfo& info, uint32_t rate, std::optional<double> given,
                     SourceStart* start, std::string* error, std::optional<uint64_t> framesUsed = std::nullopt);

// "2026-03-04 05:06:07" in local time.
std::string DescribeLocalTime(double epochSeconds);
