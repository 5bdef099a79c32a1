// SPDX-License-Identifier: GPL-3.0-or-later
// The record buffer: one capture buffer with its queue links, its own memory
// handle, the capture header the device sees, and the sample area.
#pragma once

#include <cstdint>

#include "capture/queue.h"
#include "platform/mmtypes.h"
#include "platform/wavein.h"

inline constexpr uint32_t kRecBufferBytes = 8192;  // sample area, every capture format

struct RECBUFF {
    QUEUEITEM links;  // first, so a RECBUFF* is its QUEUEITEM*
    void* memoryHandle;  // this very block
    uint8_t* samplePtr;  // = samples
    WAVEHDR hdr;  // hdr.dwUser points back to this record buffer
    uint8_t samples[kRecBufferBytes];
};

inline RECBUFF* RecbuffFromHeader(WAVEHDR* hdr) { return reinterpret_cast<RECBUFF*>(hdr->dwUser); }
inline RECBUFF* RecbuffFromItem(QUEUEITEM* item) { return reinterpret_cast<RECBUFF*>(item); }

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
