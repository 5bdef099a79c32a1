// SPDX-License-Identifier: GPL-3.0-or-later
// What happens to a filled capture buffer: the device gets a fresh buffer,
// the DC offset is measured and corrected, the remaining offsets are shown,
// the meter range is taken, and the squelch gate gets the buffer.
#pragma once

#include "platform/mmtypes.h"
#include "signal/queue.h"
#include "signal/record_buffer.h"

// The filled-buffer handler: keeps the device supplied, corrects and measures
// the buffer and hands it to the squelch gate, which then owns it.
void OnBufferFilled(WAVEHDR* hdr, QUEUE& queue);
// OnBufferFilled without the first step, for a buffer whose replacement
// has already gone to the device.
void ProcessFilledBuffer(WAVEHDR* hdr, QUEUE& queue);
// Back to the queue while a recording is open, freed otherwise.
void RecycleRecbuff(RECBUFF* rb, QUEUE& queue);
