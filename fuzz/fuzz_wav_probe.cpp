// SPDX-License-Identifier: GPL-3.0-or-later
// The file source's WAV parser (the chunk walk every WAV reader shares,
// platform/wav_chunks.h) on arbitrary bytes: it must accept or refuse
// with one "not a PCM WAV file: ..." line, and never read out of bounds.
// What it accepts is then read to its end through the file source, where
// wider and float samples are converted: a frame size the header got wrong
// shows there, not in the probe.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/wavein.h"
#include "platform/wavein_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = memfd_create("wav", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);

    const Result<WaveInFileInfo> probed = WaveInProbeFile(path);
    const std::string& error = probed.error().message;
    if (probed.ok()) {
        const WAVEFORMATEX& format = probed.value().format;
        // Accepted: a capture format the device layer can use.
        const bool pcm = format.wFormatTag == WAVE_FORMAT_PCM && (format.nChannels == 1 || format.nChannels == 2) &&
            (format.wBitsPerSample == 8 || format.wBitsPerSample == 16) &&
            format.nBlockAlign == format.nChannels * format.wBitsPerSample / 8 && format.nSamplesPerSec > 0;
        if (!pcm) std::abort();
        std::unique_ptr<WaveInSource> source;
        std::string detail;
        if (kWaveInFileSource.open(path, format, &source, &detail) != MMSYSERR_NOERROR) std::abort();
        // Whole frames, in counts that end reads inside the read-ahead's
        // refills; and the same through spans, which take another path.
        const uint32_t frame = format.nBlockAlign;
        static uint8_t buffer[8192];
        const uint32_t most = sizeof buffer / frame;
        uint64_t total = 0;
        for (uint32_t frames = 1;; frames = frames * 7 % most + 1) {
            uint64_t got = 0;
            if (size % 2 == 0) {
                got = source->Read(buffer, frames * frame);
            } else {
                const uint32_t first = (frames + 1) / 2;
                const WaveInSpan spans[] = {{buffer, first * frame},
                                            {buffer + first * frame, (frames - first) * frame}};
                got = source->ReadSpans(spans, frames > 1 ? 2 : 1);
            }
            if (got > uint64_t{frames} * frame || got % frame != 0) std::abort();
            if (got == 0) break;
            total += got;
        }
        // Converted samples are never wider than the file's.
        if (total > size) std::abort();
    } else if (error.rfind("not a PCM WAV file: ", 0) != 0 || error.find('\n') != std::string::npos) {
        std::abort();
    }
    return 0;
}
