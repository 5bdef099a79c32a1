// SPDX-License-Identifier: GPL-3.0-or-later
// The RIFF writer that stands in for the multimedia file services: open for
// creation, create chunks, append to the current chunk, ascend (fix the size
// and pad), close. Every failure comes back as an Error with the file
// layer's cause number and no text: the caller says what was being written.
//
// The file on disk is a complete RIFF file after every call, not only after
// the last Ascend: each change brings the size fields of all open chunks up
// to date (and writes the pad byte an odd chunk needs, which the next write
// overwrites). A program killed at any moment leaves every block it wrote
// readable. What the writer cannot promise is that the kernel has put those
// bytes on the disk: it syncs them once every kSyncInterval, so a power
// cut can still cost the last few seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <sys/types.h>

#include "platform/fileio.h"

// A four-character code as it lies in the file: the first character in the
// lowest byte. Shorter texts are padded with blanks ("fmt" -> "fmt ").
uint32_t StringToFourCC(const char* text);

// One chunk being written; the counterpart of the services' chunk descriptor.
struct RiffChunk {
    uint32_t id = 0;  // four-character code
    uint32_t size = 0;  // bytes of chunk data, known once ascended
    uint32_t formType = 0;  // RIFF chunks only
    uint32_t dataOffset = 0;  // file offset of the chunk data, just past its size field
};

enum class ChunkKind { Plain, Riff };

// A RIFF size field counts everything after itself, so a file can hold at
// most this many bytes before its 32-bit sizes would wrap.
inline constexpr uint64_t kRiffMaxFileBytes = uint64_t{UINT32_MAX} + 8;

class RiffWriter {
public:
    RiffWriter() = default;
    ~RiffWriter();
    RiffWriter(const RiffWriter&) = delete;
    RiffWriter& operator=(const RiffWriter&) = delete;

    // Creates the file for writing. An existing regular file is replaced,
    // but only once this writer holds its lock: a file that another
    // recording holds, or one that is not a regular file, is refused
    // untouched. The lock lasts until Close.
    Error Open(const std::string& path);
    // For an open that turned out unusable: closes the file and removes it
    // if this Open created it (an existing file is left, emptied).
    void CloseAndRemoveIfCreated(const std::string& path);
    // Writes the chunk header at the end of the file with a size of 0 to be
    // fixed by Ascend; a RIFF chunk also gets its form type (chunk.formType).
    Error CreateChunk(RiffChunk& chunk, ChunkKind kind);
    // Appends the bytes to the current chunk. On failure nothing of the
    // block stays in the file, so a retry writes it exactly once.
    Error Write(const void* data, uint32_t count);
    // Pads the chunk to an even length and writes its final size.
    Error Ascend(RiffChunk& chunk);
    Error Close();

    bool IsOpen() const { return fd_ >= 0; }
    // The path of the last Open, for messages.
    const std::string& Path() const { return path_; }
    // Bytes in the file so far (the offset of the next write).
    uint64_t Length() const { return length_; }
    // The descriptor, for tests that put a real device fault behind it.
    int Descriptor() const { return fd_; }

    // How often written audio is pushed to the disk itself (0: never).
    static constexpr std::chrono::seconds kSyncInterval{5};
    // Off: never pushed, for output made from a file that is still there.
    void SetSynced(bool synced) { synced_ = synced; }

private:
    // Writes all bytes at the end of the file, or none of them.
    Error Append(const void* data, uint32_t count);
    Error WriteAt(uint64_t offset, const void* data, uint32_t count);
    // Patches a chunk's size field in place.
    Error WriteSizeField(uint32_t dataOffset, uint32_t size);
    // Makes the header describe the file as it stands: the pad byte of an odd
    // innermost chunk, then every open chunk's size, innermost first.
    Error KeepSizesCurrent();
    // Takes the file back to `length` bytes after a failed change.
    void RollBack(uint64_t length);
    void SyncNowAndThen();

    static constexpr int kMaxOpenChunks = 8;
    int fd_ = -1;
    std::string path_;
    bool created_ = false;  // Open made the file (it did not exist)
    dev_t device_ = 0;  // identity of the open file, for the removal
    ino_t inode_ = 0;
    uint64_t length_ = 0;  // bytes of chunk content and headers, pad byte not counted
    bool padOnDisk_ = false;  // a pad byte lies at length_
    bool sizesCurrent_ = true;  // every open chunk's size field matches the file
    uint32_t openChunks_[kMaxOpenChunks] = {};  // data offsets of the chunks not yet ascended, outermost first
    int openCount_ = 0;
    std::chrono::steady_clock::time_point lastSync_{};
    bool synced_ = true;
    // The file's first bytes as they stand on disk. The size fields of the
    // open chunks lie among them, so all of them go out in one write of the
    // span between them, the bytes in between written again unchanged.
    static constexpr uint32_t kHeadBytes = 512;
    uint8_t head_[kHeadBytes] = {};
};
