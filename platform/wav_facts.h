// SPDX-License-Identifier: GPL-3.0-or-later
// What a WAV file says about itself beyond its format: how long its audio
// is and, for a Broadcast Wave file, when its recording began. Read once
// before a file is gated, for the transmission times and the progress line.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

struct WavFileFacts {
    uint64_t dataFrames = 0;  // frames in the data chunk (cut to what the file really holds)
    uint32_t rate = 0;  // frames per second
    bool hasOrigination = false;  // a "bext" chunk with a valid origination date and time
    std::tm origination{};  // that date and time, local time of the recorder (tm_isdst -1)
};

// False when the file cannot be read as RIFF WAVE with a fmt and a data
// chunk; the format itself is the wave-in probe's business.
bool ReadWavFileFacts(const std::string& path, WavFileFacts* facts);
