// SPDX-License-Identifier: GPL-3.0-or-later
// A finished (or cut off) recording read back as PCM frames: a PCM file
// straight from its data chunk, a compressed one decoded through FFmpeg into
// an unnamed temporary file first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/mmtypes.h"

class RecordingPcm {
public:
    RecordingPcm() = default;
    ~RecordingPcm();
    RecordingPcm(const RecordingPcm&) = delete;
    RecordingPcm& operator=(const RecordingPcm&) = delete;

    // Opens `path`. `want` is the PCM format the frames are to be counted
    // in (the capture format named by the index); a PCM file must be in it,
    // a compressed one is decoded to it. Without it: the file's own PCM, or
    // 16-bit at the file's rate and channels. Empty on success, else why not.
    std::string Open(const std::string& path, const std::optional<WAVEFORMATEX>& want);

    const WAVEFORMATEX& Format() const { return format_; }
    uint64_t Frames() const { return frames_; }
    bool Decoded() const { return decoded_; }

    // Frames [offset, offset + count), which must lie within Frames().
    std::string Read(uint64_t offset, uint64_t count, std::vector<uint8_t>* out) const;

private:
    // Decodes into the spool, leaving out the first `skipFrames` frames.
    std::string Decode(const std::string& path, const WAVEFORMATEX& want, uint64_t skipFrames);

    int fd_ = -1;
    uint64_t dataOffset_ = 0;  // bytes before the first frame in fd_
    uint64_t frames_ = 0;
    WAVEFORMATEX format_{};
    bool decoded_ = false;
};

// The fmt record and data chunk of a RIFF WAVE file; false when it has none.
struct WavLayout {
    WAVEFORMATEX format{};
    uint64_t dataOffset = 0;
    uint64_t dataBytes = 0;  // cut to what the file holds
};
bool ReadWavLayout(int fd, WavLayout* layout);
