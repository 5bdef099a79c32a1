// SPDX-License-Identifier: GPL-3.0-or-later
// The record buffers as the capture device sees them: made, prepared,
// handed over and freed (the buffer itself: signal/record_buffer.h).
#pragma once

#include <cstdint>

#include "platform/mmtypes.h"
#include "platform/wavein.h"
#include "signal/queue.h"
#include "signal/record_buffer.h"

// The open capture device; none (nullptr) while no recording is open.
HWAVEIN& WaveInHandle();

// A new, zero-filled, unprepared record buffer; RBAllocCount grows by one.
RECBUFF* AllocRecbuff();
// Appends a new, prepared record buffer to the queue.
void PrepareRecbuff(QUEUE& queue);
// Hands the device the oldest buffer of the queue, preparing a new one when
// the queue is empty.
void AddRecbuff(QUEUE& queue);
// Unprepares the buffer if the device is open and it is prepared, then frees it.
void FreeRecbuff(RECBUFF* rb);
// Number of record buffers currently allocated.
int32_t RBAllocCount();
