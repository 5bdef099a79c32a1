// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/riff.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr uint32_t kChunkHeaderBytes = 8;   // id + size
constexpr uint32_t kSizeFieldBytes = 4;
constexpr uint32_t kFourCCChars = 4;
// A RIFF size field counts everything after itself: the file can hold at
// most this many bytes before 32-bit sizes would wrap.
constexpr uint64_t kMaxFileBytes = uint64_t{UINT32_MAX} + kChunkHeaderBytes;
constexpr mode_t kNewFileMode = 0666;   // narrowed by the umask

void PutLe32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

uint32_t StringToFourCC(const char* text) {
    uint32_t code = 0;
    size_t i = 0;
    for (; i < kFourCCChars && text[i] != '\0'; ++i)
        code |= uint32_t{static_cast<uint8_t>(text[i])} << (8 * i);
    for (; i < kFourCCChars; ++i) code |= uint32_t{' '} << (8 * i);
    return code;
}

RiffWriter::~RiffWriter() {
    if (fd_ >= 0) ::close(fd_);
}

FileCause RiffWriter::Open(const std::string& path) {
    if (fd_ >= 0) Close();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode);
    if (fd < 0) return CauseFromErrno(errno);
    fd_ = fd;
    length_ = 0;
    return kCauseNone;
}

FileCause RiffWriter::Append(const void* data, uint32_t count) {
    if (fd_ < 0) return kCauseInvalidFile;
    if (length_ + count > kMaxFileBytes) return kCauseDiskFull;   // sizes would wrap
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::pwrite(fd_, bytes + done, count - done, static_cast<off_t>(length_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : ENOSPC;
            // Take back the part that did land, so the block is all or
            // nothing. Should that fail too, the next write still starts at
            // length_ and covers the stray bytes.
            if (done > 0) {
                [[maybe_unused]] int rc = ::ftruncate(fd_, static_cast<off_t>(length_));
            }
            return CauseFromErrno(err);
        }
        done += static_cast<uint32_t>(n);
    }
    length_ += count;
    return kCauseNone;
}

FileCause RiffWriter::CreateChunk(RiffChunk& chunk, ChunkKind kind) {
    uint8_t header[kChunkHeaderBytes + kFourCCChars];
    PutLe32(header, chunk.id);
    PutLe32(header + kFourCCChars, 0);
    uint32_t headerBytes = kChunkHeaderBytes;
    if (kind == ChunkKind::Riff) {
        PutLe32(header + kChunkHeaderBytes, chunk.formType);
        headerBytes += kFourCCChars;
    }
    uint64_t start = length_;
    FileCause cause = Append(header, headerBytes);
    if (cause != kCauseNone) return cause;
    chunk.size = 0;
    chunk.dataOffset = static_cast<uint32_t>(start + kChunkHeaderBytes);
    return kCauseNone;
}

FileCause RiffWriter::Write(const void* data, uint32_t count) {
    if (count == 0) return fd_ < 0 ? kCauseInvalidFile : kCauseNone;
    // Keep one byte in hand for the pad byte that Ascend may need.
    if (length_ + count >= kMaxFileBytes) return kCauseDiskFull;
    return Append(data, count);
}

FileCause RiffWriter::WriteSizeField(const RiffChunk& chunk, uint32_t size) {
    uint8_t field[kSizeFieldBytes];
    PutLe32(field, size);
    off_t at = static_cast<off_t>(chunk.dataOffset) - kSizeFieldBytes;
    for (;;) {
        ssize_t n = ::pwrite(fd_, field, sizeof field, at);
        if (n == static_cast<ssize_t>(sizeof field)) return kCauseNone;
        if (n < 0 && errno == EINTR) continue;
        return CauseFromErrno(n < 0 ? errno : ENOSPC);
    }
}

FileCause RiffWriter::Ascend(RiffChunk& chunk) {
    if (fd_ < 0) return kCauseInvalidFile;
    uint64_t size = length_ - chunk.dataOffset;
    if (size % 2 != 0) {
        const uint8_t pad = 0;
        FileCause cause = Append(&pad, 1);
        if (cause != kCauseNone) return cause;
    }
    // The pad byte is not part of the chunk's own size.
    chunk.size = static_cast<uint32_t>(size);
    return WriteSizeField(chunk, chunk.size);
}

FileCause RiffWriter::Close() {
    if (fd_ < 0) return kCauseInvalidFile;
    int rc = ::close(fd_);
    int err = errno;
    fd_ = -1;
    length_ = 0;
    return rc == 0 ? kCauseNone : CauseFromErrno(err);
}
