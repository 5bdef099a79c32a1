// SPDX-License-Identifier: GPL-3.0-or-later
// The WAV chunk walk as split and the page server use it, with any format
// tag let through (fuzz_wav_probe covers the file input's stricter use):
// what it accepts must lie within the file, and it never reads out of bounds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "transmissions/recording_pcm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = memfd_create("wav", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    WavLayout layout;
    if (ReadWavLayout(fd, &layout) &&
        (layout.dataOffset > size || layout.dataBytes > size - layout.dataOffset || layout.format.cbSize != 0))
        std::abort();
    return 0;
}
