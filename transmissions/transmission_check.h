// SPDX-License-Identifier: GPL-3.0-or-later
// Whether a transmission's file that an earlier split left is whole. Its
// .json names the transmission, but is written first, so a crash or a cut
// can leave the audio beside it short, empty or zeroed: a rerun checks the
// audio before it counts the file as done.
#pragma once

#include <cstdint>
#include <string>

#include "platform/mmtypes.h"
#include "transmissions/transmission_file.h"

// Checks the file at `path` against the file of the transmission that
// WriteTransmissionFile would make of these arguments: *damage is empty
// when it is that whole file, else says what is wrong with it. A WAV file
// is compared whole with what would be written: its size, its header (tags
// included) and every sample. A coded file, which another run of the
// encoder need not make byte for byte alike, must be a regular file that
// FFmpeg opens as the format's container with the channels of `pcm`, that
// decodes to its end without an error and gives the transmission's length
// (in its own rate, within a millisecond). Reading a file once costs far
// less than having written it. Returns empty, or why the check itself
// could not be made (the recording could not be read, or `read` said stop).
std::string CheckTransmissionFile(const std::string& path, SplitFormat format, const WAVEFORMATEX& pcm, uint64_t frames,
                                  const FrameReader& read, const TransmissionTags& tags, std::string* damage);
