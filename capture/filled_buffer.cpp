// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/filled_buffer.h"

#include "capture/gating.h"
#include "capture/recbuff.h"
#include "platform/window.h"
#include "signal/buffer.h"
#include "signal/recorder_state.h"

namespace {

constexpr uint32_t kCacheLineBytes = 64;

}  // namespace

void RecycleRecbuff(RECBUFF* rb, QUEUE& queue) {
    if (RecordingIsOpen()) {
        queue.Enq(&rb->links);
    } else {
        FreeRecbuff(rb);
    }
}

void OnBufferFilled(WAVEHDR* hdr, QUEUE& queue) {
    // The samples were just written on the device's thread, so they sit in
    // another core's cache: ask for all of them at once, while the
    // replacement is handed over, rather than one line after another.
    const uint8_t* data = reinterpret_cast<const uint8_t*>(hdr->lpData);
    for (uint32_t at = 0; at < hdr->dwBytesRecorded; at += kCacheLineBytes) __builtin_prefetch(data + at);
    // The device gets its replacement before any work, so it never runs dry.
    if (RecordingIsOpen()) AddRecbuff(queue);
    ProcessFilledBuffer(hdr, queue);
}

void ProcessFilledBuffer(WAVEHDR* hdr, QUEUE& queue) {
    RECBUFF* rb = RecbuffFromHeader(hdr);
    if (rb->hdr.dwBytesRecorded == 0) {
        RecycleRecbuff(rb, queue);
        return;
    }

    CalibrationRecord& cal = Calibration();
    if (cal.mode == kDcModeCal) Calibrate(cal, MeasureDcOffset(rb));
    if (cal.mode == kDcModeCal || cal.mode == kDcModeLock) CorrectDcOffset(rb);

    // The remaining offsets and the meter are measured only to be shown.
    StatusWindowPort* status = StatusWindow();
    if (status != nullptr && status->ShowsDcOffsets()) {
        const DcMeans remaining = MeasureDcOffset(rb);
        status->SetItemInt(IDC_OFFSET_LEFT, remaining.left, true);
        status->SetItemInt(IDC_OFFSET_RIGHT, remaining.right, true);
    }
    if (status == nullptr || status->ShowsMeter()) UpdateMeter(rb);
    SquelchProcess(rb, queue);
}
