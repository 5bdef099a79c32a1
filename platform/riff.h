// SPDX-License-Identifier: GPL-3.0-or-later
// The RIFF writer that stands in for the multimedia file services: open for
// creation, create chunks, append to the current chunk, ascend (fix the size
// and pad), close. Every failure comes back as a file-layer cause number.
#pragma once

#include <cstdint>
#include <string>

#include "platform/fileio.h"

// A four-character code as it lies in the file: the first character in the
// lowest byte. Shorter texts are padded with blanks ("fmt" -> "fmt ").
uint32_t StringToFourCC(const char* text);

// One chunk being written; the counterpart of the services' chunk descriptor.
struct RiffChunk {
    uint32_t id = 0;           // four-character code
    uint32_t size = 0;         // bytes of chunk data, known once ascended
    uint32_t formType = 0;     // RIFF chunks only
    uint32_t dataOffset = 0;   // file offset of the chunk data, just past its size field
};

enum class ChunkKind { Plain, Riff };

class RiffWriter {
public:
    RiffWriter() = default;
    ~RiffWriter();
    RiffWriter(const RiffWriter&) = delete;
    RiffWriter& operator=(const RiffWriter&) = delete;

    // Creates the file for writing; an existing file is replaced.
    FileCause Open(const std::string& path);
    // Writes the chunk header at the end of the file with a size of 0 to be
    // fixed by Ascend; a RIFF chunk also gets its form type (chunk.formType).
    FileCause CreateChunk(RiffChunk& chunk, ChunkKind kind);
    // Appends the bytes to the current chunk. On failure nothing of the
    // block stays in the file, so a retry writes it exactly once.
    FileCause Write(const void* data, uint32_t count);
    // Pads the chunk to an even length and writes its final size.
    FileCause Ascend(RiffChunk& chunk);
    FileCause Close();

    bool IsOpen() const { return fd_ >= 0; }
    // Bytes in the file so far (the offset of the next write).
    uint64_t Length() const { return length_; }
    // The descriptor, for tests that put a real device fault behind it.
    int Descriptor() const { return fd_; }

private:
    // Writes all bytes at the end of the file, or none of them.
    FileCause Append(const void* data, uint32_t count);
    // Patches a chunk's size field in place.
    FileCause WriteSizeField(const RiffChunk& chunk, uint32_t size);

    int fd_ = -1;
    uint64_t length_ = 0;
};
