// SPDX-License-Identifier: GPL-3.0-or-later
// One transmission's audio as `tessaly serve` hands it out: the WAV file
// `tessaly split` would write for it (header, frames, pad byte), produced a
// range of bytes at a time, or that slice encoded as Opus.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transmissions/recording_pcm.h"
#include "transmissions/transmission_file.h"
#include "platform/mmtypes.h"

// What is known of the transmission when its audio is asked for.
struct AudioRequest {
    std::string path;  // the recording
    WAVEFORMATEX capture{};  // the format its index counts frames in
    bool fromLog = false;  // slices from the log may run past the file's end
    bool writing = false;  // the file grows; its header's sizes lag behind
    uint64_t offsetFrames = 0;
    uint64_t frames = 0;
};

// The source of one slice's bytes; shared by the reads of one response.
class SliceAudio {
public:
    virtual ~SliceAudio() = default;
    virtual const WAVEFORMATEX& Format() const = 0;
    virtual uint64_t Frames() const = 0;
    // Frames [first, first + count) of the slice.
    virtual std::string Read(uint64_t first, uint64_t count, std::vector<uint8_t>* out) const = 0;
};

class AudioSources {
public:
    // Opens the slice: straight from a PCM file, or from the recording
    // decoded once (kept for the next requests while the file is unchanged).
    // Empty on success, else why not.
    std::string Open(const AudioRequest& request, std::shared_ptr<SliceAudio>* slice);

private:
    struct Decoded {
        std::mutex mutex;  // one decode at a time per recording
        int64_t size = -1, modifiedNs = 0;
        std::shared_ptr<RecordingPcm> pcm;
    };
    std::shared_ptr<Decoded> DecodedFor(const std::string& path);

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Decoded>> decoded_;
    std::vector<std::string> recent_;  // most recent last, to bound the cache
};

// The slice's WAV file bytes [offset, offset + length) appended to *out.
std::string ReadWavBytes(const SliceAudio& slice, const std::vector<uint8_t>& header, uint64_t offset, uint64_t length,
                         std::string* out);
// The whole slice as an Opus file, made in `scratchFolder`.
std::string EncodeOpus(const SliceAudio& slice, const std::string& scratchFolder, const TransmissionTags& tags,
                       std::string* out);
