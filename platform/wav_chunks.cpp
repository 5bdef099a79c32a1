// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/wav_chunks.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr uint64_t kRiffHeaderBytes = 12;  // "RIFF", size, "WAVE"
constexpr uint64_t kChunkHeaderBytes = 8;  // id, size

// The bext chunk: description (256), originator (32), its reference (32),
// then "yyyy-mm-dd" and "hh:mm:ss".
constexpr size_t kBextDateOffset = 320;
constexpr size_t kBextMinBytes = kBextDateOffset + WavChunks::kStampBytes;

uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Four bytes that could name a chunk: printable ASCII, as every id is.
bool LooksLikeChunkId(const uint8_t* id) {
    for (int i = 0; i < 4; ++i) {
        if (id[i] < 0x20 || id[i] > 0x7E) return false;
    }
    return true;
}

// Where the chunk after one of odd size begins. Some writers leave out the
// pad byte: when the padded place holds no chunk id but the unpadded one
// does, the chunk follows without it.
uint64_t NextChunkOffset(int fd, uint64_t body, uint32_t size, uint64_t fileBytes) {
    const uint64_t unpadded = body + size;
    if ((size & 1u) == 0) return unpadded;
    const uint64_t padded = unpadded + 1;
    uint8_t ids[5];
    if (unpadded + sizeof ids > fileBytes) return padded;
    std::string ignored;
    if (!ReadWavBytes(fd, unpadded, ids, sizeof ids, &ignored)) return padded;
    return (!LooksLikeChunkId(ids + 1) && LooksLikeChunkId(ids)) ? unpadded : padded;
}

}  // namespace

// Short files are not an I/O error, so the caller words that reason itself.
bool ReadWavBytes(int fd, uint64_t offset, uint8_t* out, size_t size, std::string* reason) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *reason = std::strerror(errno);
            return false;
        }
        if (n == 0) {
            *reason = "the file ends inside a chunk header";
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ReadWavChunks(int fd, uint64_t fileBytes, const WavFmtCheck& checkFmt, WavChunks* chunks, std::string* reason) {
    uint8_t header[kRiffHeaderBytes];
    if (fileBytes < kRiffHeaderBytes) {
        *reason = "the file is shorter than a RIFF header";
        return false;
    }
    if (!ReadWavBytes(fd, 0, header, sizeof header, reason)) return false;
    if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) {
        *reason = "no RIFF WAVE header";
        return false;
    }
    bool haveFmt = false;
    bool haveData = false;
    uint64_t offset = kRiffHeaderBytes;
    while (offset + kChunkHeaderBytes <= fileBytes && !(haveFmt && haveData)) {
        uint8_t chunk[kChunkHeaderBytes];
        if (!ReadWavBytes(fd, offset, chunk, sizeof chunk, reason)) return false;
        const uint32_t size = Le32(chunk + 4);
        const uint64_t body = offset + kChunkHeaderBytes;
        const uint64_t available = fileBytes - body;
        if (!haveFmt && std::memcmp(chunk, "fmt ", 4) == 0) {
            const uint32_t wanted = std::min<uint32_t>(size, WavChunks::kMaxFmtBytes);
            if (wanted > available) {
                *reason = "the fmt chunk is cut short by the end of the file";
                return false;
            }
            if (!ReadWavBytes(fd, body, chunks->fmt, wanted, reason)) return false;
            chunks->fmtBytes = wanted;
            if (!checkFmt(chunks->fmt, wanted, reason)) return false;
            haveFmt = true;
        } else if (std::memcmp(chunk, "bext", 4) == 0 && size >= kBextMinBytes && available >= kBextMinBytes) {
            uint8_t stamp[WavChunks::kStampBytes];
            std::string ignored;  // a stamp that cannot be read is only a missing one
            if (ReadWavBytes(fd, body + kBextDateOffset, stamp, sizeof stamp, &ignored)) {
                std::memcpy(chunks->stamp, stamp, sizeof stamp);
                chunks->hasStamp = true;
            }
        } else if (!haveData && std::memcmp(chunk, "data", 4) == 0) {
            chunks->dataOffset = body;
            chunks->dataSize = size;
            chunks->dataBytes = std::min<uint64_t>(size, available);
            haveData = true;
        }
        offset = NextChunkOffset(fd, body, size, fileBytes);
    }
    if (!haveFmt) {
        *reason = "no fmt chunk";
        return false;
    }
    if (!haveData) {
        *reason = "no data chunk";
        return false;
    }
    return true;
}
