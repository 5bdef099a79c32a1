// SPDX-License-Identifier: GPL-3.0-or-later
// The file source's WAV parser (the chunk walk every WAV reader shares,
// platform/wav_chunks.h) on arbitrary bytes: it must accept or refuse
// with one "not a PCM WAV file: ..." line, and never read out of bounds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/wavein.h"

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
    } else if (error.rfind("not a PCM WAV file: ", 0) != 0 || error.find('\n') != std::string::npos) {
        std::abort();
    }
    return 0;
}
