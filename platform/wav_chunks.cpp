// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/wav_chunks.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fileio.h"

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
    if (ReadWavBytes(fd, unpadded, ids, sizeof ids).failed()) return padded;
    return (!LooksLikeChunkId(ids + 1) && LooksLikeChunkId(ids)) ? unpadded : padded;
}

}  // namespace

// Short files are not an I/O error, so the caller words that reason itself.
Error ReadWavBytes(int fd, uint64_t offset, uint8_t* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Error error = FailureFromErrno(errno);
            error.message = std::strerror(error.systemError);
            return error;
        }
        if (n == 0) return Failure(kCauseEndOfFile, "the file ends inside a chunk header");
        done += static_cast<size_t>(n);
    }
    return {};
}

Result<WavChunks> ReadWavChunks(int fd, uint64_t fileBytes, const WavFmtCheck& checkFmt) {
    uint8_t header[kRiffHeaderBytes];
    if (fileBytes < kRiffHeaderBytes) return Failure(kCauseInvalidFile, "the file is shorter than a RIFF header");
    if (Error error = ReadWavBytes(fd, 0, header, sizeof header); error.failed()) return error;
    if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0)
        return Failure(kCauseInvalidFile, "no RIFF WAVE header");
    WavChunks chunks;
    bool haveFmt = false;
    bool haveData = false;
    uint64_t offset = kRiffHeaderBytes;
    while (offset + kChunkHeaderBytes <= fileBytes && !(haveFmt && haveData)) {
        uint8_t chunk[kChunkHeaderBytes];
        if (Error error = ReadWavBytes(fd, offset, chunk, sizeof chunk); error.failed()) return error;
        const uint32_t size = Le32(chunk + 4);
        const uint64_t body = offset + kChunkHeaderBytes;
        const uint64_t available = fileBytes - body;
        if (!haveFmt && std::memcmp(chunk, "fmt ", 4) == 0) {
            const uint32_t wanted = std::min<uint32_t>(size, WavChunks::kMaxFmtBytes);
            if (wanted > available)
                return Failure(kCauseInvalidFile, "the fmt chunk is cut short by the end of the file");
            if (Error error = ReadWavBytes(fd, body, chunks.fmt, wanted); error.failed()) return error;
            chunks.fmtBytes = wanted;
            if (Error error = checkFmt(chunks.fmt, wanted); error.failed()) return error;
            haveFmt = true;
        } else if (std::memcmp(chunk, "bext", 4) == 0 && size >= kBextMinBytes && available >= kBextMinBytes) {
            uint8_t stamp[WavChunks::kStampBytes];
            // A stamp that cannot be read is only a missing one.
            if (ReadWavBytes(fd, body + kBextDateOffset, stamp, sizeof stamp).ok()) {
                std::memcpy(chunks.stamp, stamp, sizeof stamp);
                chunks.hasStamp = true;
            }
        } else if (!haveData && std::memcmp(chunk, "data", 4) == 0) {
            chunks.dataOffset = body;
            chunks.dataSize = size;
            chunks.dataBytes = std::min<uint64_t>(size, available);
            haveData = true;
        }
        offset = NextChunkOffset(fd, body, size, fileBytes);
    }
    if (!haveFmt) return Failure(kCauseInvalidFile, "no fmt chunk");
    if (!haveData) return Failure(kCauseInvalidFile, "no data chunk");
    return chunks;
}
