// SPDX-License-Identifier: GPL-3.0-or-later
// The index reader of `tessaly split` on arbitrary file contents: it must
// accept only slices that tile from frame 0 in one capture format, or
// refuse with one "line N: ..." message, and never read out of bounds.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "transmissions/index_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::vector<IndexEntry> entries;
    WAVEFORMATEX capture{};
    const std::string error = ReadIndex(in, &entries, &capture);
    if (!error.empty()) {
        if (error.rfind("line ", 0) != 0 || error.find('\n') != std::string::npos) std::abort();
        return 0;
    }
    uint64_t next = 0;
    for (const IndexEntry& e : entries) {
        if (e.offsetFrames != next || e.frames > UINT64_MAX - e.offsetFrames) std::abort();
        next = e.offsetFrames + e.frames;
        if (e.format != entries.front().format) std::abort();
    }
    if (!entries.empty() && (capture.nSamplesPerSec == 0 || (capture.nChannels != 1 && capture.nChannels != 2)))
        std::abort();
    return 0;
}
