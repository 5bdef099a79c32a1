// SPDX-License-Identifier: GPL-3.0-or-later
// The capture device: opening and closing the default input for the capture
// format, and its callback, which turns every device notice into a message
// posted to the hidden window.
#pragma once

#include <cstdint>

#include "platform/wavein.h"

// How the callback reaches the hidden window: a thread-safe post that keeps
// the order of the calls. Installed by the program before the first Open.
using HiddenWindowPost = void (*)(uint32_t message, uintptr_t wParam, uintptr_t lParam);
void SetHiddenWindowPost(HiddenWindowPost post);

// How the posted notices not yet handled are handled now, in order.
using HiddenWindowFlush = void (*)();
void SetHiddenWindowFlush(HiddenWindowFlush flush);
// Used before a recording is closed: a buffer that a stop gave back belongs
// to that recording, also when the close was posted right behind the stop
// (as Abort after a failed write does).
void DeliverPostedNotices();

// 1 when the device is open, 0 when not (the failure has been shown).
int OpenWaveIn();
// Resets and closes the device; the handle is none afterwards whatever happens.
void CloseWaveIn();
// The device's callback; runs on the device's thread.
void WaveInProc(HWAVEIN device, uint32_t message, uintptr_t instance, uintptr_t param1, uintptr_t param2);

// Gets the platform's text for an error, traces it and shows it in the
// "MM System Error" box owned by the status window.
void ReportWaveInError(MMRESULT result);
// The same for a text the device gave itself (why an input failed).
void ReportWaveInErrorText(const char* text);
