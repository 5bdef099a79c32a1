// SPDX-License-Identifier: GPL-3.0-or-later
// The record buffer: one capture buffer with its queue links, its own memory
// handle, the capture header the device sees, and the sample area. The
// device's side of it (preparing, handing over, freeing) is capture/recbuff.h.
#pragma once

#include <cstdint>

#include "platform/mmtypes.h"
#include "signal/queue.h"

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
