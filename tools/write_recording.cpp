// SPDX-License-Identifier: GPL-3.0-or-later
// Writes a recording of a test signal through the recording file writer, in
// staging-sized blocks, so that outside readers can check the file.
//
//   write_recording OUT.WAV RATE CHANNELS BITS FRAMES
//
// Sample value of frame f, channel c: 8-bit (f*3 + c*50) mod 256; 16-bit the
// low 16 bits of (f*97 + c*1000), little-endian.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "output/recording.h"
#include "platform/mmtypes.h"

namespace {

constexpr uint32_t kStagingBytes = 32768;  // the gate's block size

bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value > max) return false;
    *out = value;
    return true;
}

void PutSample(uint8_t* at, uint32_t frame, uint32_t channel, uint16_t bits) {
    if (bits == 8) {
        *at = static_cast<uint8_t>(frame * 3 + channel * 50);
    } else {
        uint16_t value = static_cast<uint16_t>(frame * 97 + channel * 1000);
        at[0] = static_cast<uint8_t>(value);
        at[1] = static_cast<uint8_t>(value >> 8);
    }
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long rate = 0, channels = 0, bits = 0, frames = 0;
    if (argc != 6 || !ParseNumber(argv[2], 1000000, &rate) || rate == 0 || !ParseNumber(argv[3], 2, &channels) ||
        channels == 0 || !ParseNumber(argv[4], 16, &bits) || (bits != 8 && bits != 16) ||
        !ParseNumber(argv[5], 100000000, &frames)) {
        std::fprintf(stderr, "usage: write_recording OUT.WAV RATE CHANNELS(1|2) BITS(8|16) FRAMES\n");
        return 2;
    }
    const WAVEFORMATEX format =
        MakePcmFormat(static_cast<uint32_t>(rate), static_cast<uint16_t>(channels), static_cast<uint16_t>(bits));

    RecordingState& recording = Recording();
    if (CreateRecordingFile(recording, argv[1]).failed()) return 1;
    recording.format.resize(sizeof format);
    std::memcpy(recording.format.data(), &format, sizeof format);
    if (const Error error = WriteRecordingHeader(recording); error.failed()) {
        std::fprintf(stderr, "write_recording: header not written, cause %d\n", error.cause);
        return 1;
    }

    // Staging blocks hold whole bytes, not whole frames, as the gate's do.
    std::vector<uint8_t> staging(kStagingBytes);
    uint32_t filled = 0;
    const uint32_t sampleBytes = static_cast<uint32_t>(bits / 8);
    for (uint32_t frame = 0; frame < frames; ++frame) {
        for (uint32_t channel = 0; channel < channels; ++channel) {
            uint8_t sample[2];
            PutSample(sample, frame, channel, static_cast<uint16_t>(bits));
            for (uint32_t i = 0; i < sampleBytes; ++i) {
                staging[filled++] = sample[i];
                if (filled == kStagingBytes) {
                    WriteToRecordFile(recording, staging.data(), filled);
                    filled = 0;
                }
            }
        }
    }
    WriteToRecordFile(recording, staging.data(), filled);
    CloseRecording(recording);
    return 0;
}
