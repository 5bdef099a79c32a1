// SPDX-License-Identifier: GPL-3.0-or-later
// The file size guard: a RIFF file cannot grow past 4 GiB, so the recording
// is paused, like the disk-full guard does, before a captured buffer could
// take it there. It is decided per buffer, before the gate sees it, so no
// staged block is ever refused half-way and the file stays complete.
#pragma once

#include <cstdint>

#include "platform/mmtypes.h"
#include "platform/riff.h"

struct RecordingSession;

inline constexpr const char* kFileSizeLimitMessage = "Recording paused. File size limit reached.";

struct FileLimitState {
    uint64_t maxFileBytes = kRiffMaxFileBytes;  // lowered by tests only
};

FileLimitState& FileLimit();

// The most bytes the recording file can grow by once a buffer of this many
// bytes has passed the gate and everything staged has been written out:
// staged bytes, the buffer, and a beep and a pre-roll for every opening the
// hang time allows within it; scaled while a codec converts by how much
// output it can make of its input.
uint64_t WorstCaseGrowthBytes(const RecordingSession& session, uint32_t bufferBytes);

// Whether the session's open recording can take such a buffer without
// reaching `maxFileBytes`. True while no recording is open: there is nothing
// to protect then.
bool RoomForBuffer(const RecordingSession& session, uint64_t maxFileBytes, uint32_t bufferBytes);

// Before a filled buffer is handled: without room, a running recording is
// stopped (Stop command, then the warning box) and the buffer emptied, so the
// gate passes it by.
void FileSizeGuard(const RecordingSession& session, uint64_t maxFileBytes, WAVEHDR& hdr);

// The same for the window's session and FileLimit().
uint64_t WorstCaseGrowthBytes(uint32_t bufferBytes);
bool RoomForBuffer(uint32_t bufferBytes);
void FileSizeGuard(WAVEHDR& hdr);
