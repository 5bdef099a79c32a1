// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/device.h"

#include <atomic>

#include "capture/recbuff.h"
#include "signal/recorder_state.h"
#include "platform/prompts.h"
#include "settings/trace.h"

namespace {

// Atomic because WaveInProc loads the pointer on the device's thread, while the setter may store
// it from another. Null means nothing is installed: a notice is then traced and dropped.
std::atomic<HiddenWindowPost> g_post{nullptr};
std::atomic<HiddenWindowFlush> g_flush{nullptr};

}  // namespace

void SetHiddenWindowPost(HiddenWindowPost post) { g_post.store(post); }

void SetHiddenWindowFlush(HiddenWindowFlush flush) { g_flush.store(flush); }

void DeliverPostedNotices() {
    // One load into a local, so the null test and the call use the same pointer even if the setter
    // runs in between.
    if (HiddenWindowFlush flush = g_flush.load()) flush();
}

void ReportWaveInError(MMRESULT result) {
    char text[kMaxErrorText];
    waveInGetErrorText(result, text, sizeof text);
    ReportWaveInErrorText(text);
}

void ReportWaveInErrorText(const char* text) {
    TraceLine("Message Text = '%s'\n", text);
    MessageBoxRequest box;
    box.text = text;
    box.caption = "MM System Error";
    box.ownedByStatusWindow = true;
    CurrentPrompts().MessageBox(box);
}

int OpenWaveIn() {
    TraceLine("Calling waveInOpen()\n");
    MMRESULT result = waveInOpen(&WaveInHandle(), WAVE_MAPPER, &Recorder().captureFormat, WaveInProc, 0);
    TraceLine("waveInOpen result = %d\n", static_cast<int>(result));
    if (result != MMSYSERR_NOERROR) {
        // A failed open leaves no handle behind, and it is cleared before the error box is shown.
        WaveInHandle() = nullptr;
        ReportWaveInError(result);
        return 0;
    }
    return 1;
}

void CloseWaveIn() {
    HWAVEIN device = WaveInHandle();
    TraceLine("Calling waveInReset()\n");
    // Reset comes first because waveInClose refuses a device that still has buffers queued; the
    // reset hands them back as WIM_DATA notices. A failed reset is shown but does not stop the
    // close, so one call can show two boxes.
    MMRESULT result = waveInReset(device);
    TraceLine("waveInReset result = %d\n", static_cast<int>(result));
    if (result != MMSYSERR_NOERROR) ReportWaveInError(result);

    TraceLine("Calling waveInClose()\n");
    result = waveInClose(device);
    TraceLine("waveInClose result = %d\n", static_cast<int>(result));
    if (result != MMSYSERR_NOERROR) ReportWaveInError(result);
    WaveInHandle() = nullptr;
}

// Runs on the device's thread: it traces and posts, nothing else. No queue,
// no record buffer and no file is touched here, so the signal path needs no lock.
void WaveInProc(HWAVEIN device, uint32_t message, uintptr_t /*instance*/, uintptr_t param1, uintptr_t /*param2*/) {
    const char* line = nullptr;
    switch (message) {
    case WIM_OPEN: line = "WaveInProc: WIM_OPEN\n"; break;
    case WIM_CLOSE: line = "WaveInProc: WIM_CLOSE\n"; break;
    case WIM_DATA: line = "WaveInProc: WIM_DATA\n"; break;
    default: return;
    }
    TraceLine("%s", line);
    // For WIM_DATA, param1 is the address of the filled WAVEHDR, passed on unread as lParam.
    if (HiddenWindowPost post = g_post.load()) post(message, reinterpret_cast<uintptr_t>(device), param1);
}
