// SPDX-License-Identifier: GPL-3.0-or-later
// The one walk over a RIFF WAVE file's chunks, shared by the file input and
// by what reads recordings back (split, the page server), and fuzzed
// through the file input. It trusts no size field beyond what the file
// holds: unknown chunks and pad bytes are skipped (a missing pad byte too),
// and a data chunk that claims more than the file holds runs to its end.
// What the fmt record means is each reader's own affair.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/error.h"

struct WavChunks {
    static constexpr uint32_t kMaxFmtBytes = 40;  // an extensible record
    uint8_t fmt[kMaxFmtBytes] = {};  // the first fmt chunk's first bytes
    uint32_t fmtBytes = 0;  // how many: its size, at most kMaxFmtBytes
    // The date and time of a "bext" chunk before the data, as written
    // ("yyyy-mm-dd" then "hh:mm:ss").
    static constexpr uint32_t kStampBytes = 18;
    bool hasStamp = false;
    char stamp[kStampBytes] = {};
    uint64_t dataOffset = 0;
    uint32_t dataSize = 0;  // as the data chunk's header says
    uint64_t dataBytes = 0;  // that, cut to what the file holds
};

// Called with the fmt chunk when the walk finds it: a failure (with its
// reason) ends the walk there.
using WavFmtCheck = std::function<Error(const uint8_t* fmt, uint32_t bytes)>;

// Walks the first `fileBytes` of `fd` until the first fmt and data chunks
// are found. An error with the reason when it is no RIFF WAVE file, lacks
// one of them, or cannot be read.
Result<WavChunks> ReadWavChunks(int fd, uint64_t fileBytes, const WavFmtCheck& checkFmt);

// The bytes of a chunk at `offset`, all of them or an error with the reason.
Error ReadWavBytes(int fd, uint64_t offset, uint8_t* out, size_t size);
