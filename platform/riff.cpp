// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/riff.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t kChunkHeaderBytes = 8;  // id + size
constexpr uint32_t kSizeFieldBytes = 4;
constexpr uint32_t kFourCCChars = 4;
constexpr mode_t kNewFileMode = 0666;  // narrowed by the umask

void PutLe32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

uint32_t StringToFourCC(const char* text) {
    uint32_t code = 0;
    size_t i = 0;
    for (; i < kFourCCChars && text[i] != '\0'; ++i) code |= uint32_t{static_cast<uint8_t>(text[i])} << (8 * i);
    for (; i < kFourCCChars; ++i) code |= uint32_t{' '} << (8 * i);
    return code;
}

RiffWriter::~RiffWriter() {
    if (fd_ >= 0) ::close(fd_);
}

Error RiffWriter::Open(const std::string& path) {
    if (fd_ >= 0) static_cast<void>(Close());
    created_ = false;
    // Nothing is cut before the file is known to be ours: a regular file
    // that no running recording holds. O_NONBLOCK keeps a FIFO without a
    // reader from hanging the open; it is refused below like any other
    // file that is not a regular one.
    bool created = true;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, kNewFileMode);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
    path_ = path;
    if (fd < 0) return FailureFromErrno(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return FailureFromErrno(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return Failure(kCauseAccessDenied, "not a regular file");
    }
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        return FailureFromErrno(err);
    }
    // A file being replaced is cut to one byte, which the header's first
    // write covers, and an empty one not at all: ext4 marks a file cut to
    // nothing to be flushed to the disk as a whole when it is closed. That
    // made every run over a previous output wait at its close for the
    // writing to start, and the next run's cut wait for it to end. The
    // recording is synced on its own schedule (SyncNowAndThen) either way.
    if (::fcntl(fd, F_SETFL, 0) != 0 || (st.st_size != 0 && ::ftruncate(fd, 1) != 0)) {
        const int err = errno;
        ::close(fd);
        return FailureFromErrno(err);
    }
    fd_ = fd;
    created_ = created;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    length_ = 0;
    padOnDisk_ = false;
    sizesCurrent_ = true;
    openCount_ = 0;
    lastSync_ = std::chrono::steady_clock::now();
    return kCauseNone;
}

void RiffWriter::CloseAndRemoveIfCreated(const std::string& path) {
    if (fd_ < 0) return;
    // Only the file this open made, and only while the name still leads to
    // it: whatever was at the path before is never removed.
    struct stat st {};
    const bool ours = created_ && ::stat(path.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
    if (ours) ::unlink(path.c_str());
    static_cast<void>(Close());  // nothing is kept of it either way
}

Error RiffWriter::WriteAt(uint64_t offset, const void* data, uint32_t count) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::pwrite(fd_, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return FailureFromErrno(n < 0 ? errno : ENOSPC);
        done += static_cast<uint32_t>(n);
    }
    if (offset < kHeadBytes) {
        const auto kept = static_cast<uint32_t>(std::min<uint64_t>(count, kHeadBytes - offset));
        std::memmove(head_ + offset, bytes, kept);  // the span write passes head_ itself
    }
    return kCauseNone;
}

void RiffWriter::RollBack(uint64_t length) {
    // Best effort: should this fail, the sizes still describe the file up to
    // `length` and the next write starts there, over the stray bytes.
    [[maybe_unused]] int rc = ::ftruncate(fd_, static_cast<off_t>(length));
    if (padOnDisk_) {
        const uint8_t pad = 0;
        if (WriteAt(length, &pad, 1).failed()) padOnDisk_ = false;
    }
}

Error RiffWriter::Append(const void* data, uint32_t count) {
    if (fd_ < 0) return kCauseInvalidFile;
    if (length_ + count > kRiffMaxFileBytes) return FailureFromErrno(EFBIG);  // sizes would wrap
    Error error = WriteAt(length_, data, count);
    if (error.failed()) {
        // All or nothing, so a retry writes the block exactly once.
        RollBack(length_);
        return error;
    }
    length_ += count;
    padOnDisk_ = false;  // overwritten, or now past the end of what counts
    sizesCurrent_ = false;
    return kCauseNone;
}

Error RiffWriter::WriteSizeField(uint32_t dataOffset, uint32_t size) {
    uint8_t field[kSizeFieldBytes];
    PutLe32(field, size);
    return WriteAt(dataOffset - kSizeFieldBytes, field, sizeof field);
}

Error RiffWriter::KeepSizesCurrent() {
    sizesCurrent_ = false;
    if (openCount_ == 0) return kCauseNone;
    // Only the innermost chunk can be odd: each outer one ends where it does.
    const uint32_t innermost = openChunks_[openCount_ - 1];
    const uint64_t innerSize = length_ - innermost;
    uint64_t end = length_;
    if (innerSize % 2 != 0) {
        if (!padOnDisk_) {
            const uint8_t pad = 0;
            Error error = WriteAt(length_, &pad, 1);
            if (error.failed()) return error;
            padOnDisk_ = true;
        }
        ++end;
    }
    Error error;
    if (innermost <= kHeadBytes) {
        // Outer chunks start earlier, so every size field lies in head_.
        PutLe32(head_ + innermost - kSizeFieldBytes, static_cast<uint32_t>(innerSize));
        for (int i = openCount_ - 2; i >= 0; --i)
            PutLe32(head_ + openChunks_[i] - kSizeFieldBytes, static_cast<uint32_t>(end - openChunks_[i]));
        const uint32_t from = openChunks_[0] - kSizeFieldBytes;
        error = WriteAt(from, head_ + from, innermost - from);
    } else {
        error = WriteSizeField(innermost, static_cast<uint32_t>(innerSize));
        for (int i = openCount_ - 2; i >= 0 && error.ok(); --i)
            error = WriteSizeField(openChunks_[i], static_cast<uint32_t>(end - openChunks_[i]));
    }
    sizesCurrent_ = error.ok();
    return error;
}

void RiffWriter::SyncNowAndThen() {
    if (!synced_) return;
    const auto now = std::chrono::steady_clock::now();
    if (kSyncInterval.count() == 0 || now - lastSync_ < kSyncInterval) return;
    lastSync_ = now;
    // Durability only: a failed sync loses nothing that a later one can't fix.
    [[maybe_unused]] int rc = ::fdatasync(fd_);
}

Error RiffWriter::CreateChunk(RiffChunk& chunk, ChunkKind kind) {
    if (fd_ < 0) return kCauseInvalidFile;
    if (openCount_ == kMaxOpenChunks) return kCauseGeneric;
    uint8_t header[kChunkHeaderBytes + kFourCCChars];
    PutLe32(header, chunk.id);
    PutLe32(header + kFourCCChars, 0);
    uint32_t headerBytes = kChunkHeaderBytes;
    if (kind == ChunkKind::Riff) {
        PutLe32(header + kChunkHeaderBytes, chunk.formType);
        headerBytes += kFourCCChars;
    }
    const uint64_t start = length_;
    Error error = Append(header, headerBytes);
    if (error.failed()) return error;
    chunk.size = 0;
    chunk.dataOffset = static_cast<uint32_t>(start + kChunkHeaderBytes);
    openChunks_[openCount_++] = chunk.dataOffset;
    // A chunk header that its parent does not yet count would hide the chunk.
    return KeepSizesCurrent();
}

Error RiffWriter::Write(const void* data, uint32_t count) {
    if (count == 0) return fd_ < 0 ? kCauseInvalidFile : kCauseNone;
    // Keep one byte in hand for the pad byte that Ascend may need.
    if (length_ + count >= kRiffMaxFileBytes) return FailureFromErrno(EFBIG);
    // Writes to a file whose folder was deleted still succeed, into a file
    // nobody can ever open: say so instead of recording into nothing.
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_nlink == 0) return FailureFromErrno(ENOENT);
    const uint64_t before = length_;
    const bool padBefore = padOnDisk_;
    Error error = Append(data, count);
    if (error.failed()) return error;
    error = KeepSizesCurrent();
    if (error.failed()) {
        // A block that the header does not describe is taken back, and the
        // header made to describe the file without it again.
        length_ = before;
        padOnDisk_ = padBefore;
        RollBack(before);
        [[maybe_unused]] const Error restored = KeepSizesCurrent();
        return error;
    }
    SyncNowAndThen();
    return kCauseNone;
}

Error RiffWriter::Ascend(RiffChunk& chunk) {
    if (fd_ < 0) return kCauseInvalidFile;
    const uint64_t size = length_ - chunk.dataOffset;
    // The pad byte is not part of the chunk's own size.
    chunk.size = static_cast<uint32_t>(size);
    const bool innermost = openCount_ > 0 && openChunks_[openCount_ - 1] == chunk.dataOffset;
    if (innermost && sizesCurrent_) {
        // The header already says all of this and the pad byte is in place:
        // nothing to write, so finishing works even on a disk that is full.
        if (padOnDisk_) ++length_;
        padOnDisk_ = false;
        --openCount_;
        return kCauseNone;
    }
    if (size % 2 != 0) {
        const uint8_t pad = 0;
        Error error = Append(&pad, 1);
        if (error.failed()) return error;
    }
    // The chunk and every chunk opened inside it are finished now.
    while (openCount_ > 0 && openChunks_[openCount_ - 1] >= chunk.dataOffset) --openCount_;
    Error error = WriteSizeField(chunk.dataOffset, chunk.size);
    if (error.failed()) return error;
    return KeepSizesCurrent();
}

Error RiffWriter::Close() {
    if (fd_ < 0) return kCauseInvalidFile;
    // Opened over an old file and never written: not even its first byte stays.
    if (length_ == 0) {
        [[maybe_unused]] const int rc = ::ftruncate(fd_, 0);
    }
    int rc = ::close(fd_);
    int err = errno;
    fd_ = -1;
    length_ = 0;
    padOnDisk_ = false;
    openCount_ = 0;
    return rc == 0 ? Error() : FailureFromErrno(err);
}
