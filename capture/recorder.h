// SPDX-License-Identifier: GPL-3.0-or-later
// Recorder control: open a recording, record, pause, close; each drives the
// device, the squelch gate and the recording files in a fixed order and then
// brings the status window's controls and title into line.
#pragma once

#include <string>

#include "signal/queue.h"
#include "platform/error.h"
#include "platform/mmtypes.h"
#include "output/open.h"
#include "settings/settings.h"

inline constexpr int kRecordBuffersAtDevice = 10;
inline constexpr int kSpareRecordBuffers = 5;

// The capture format that the settings ask for.
WAVEFORMATEX CaptureFormatFromSettings(const MainGroup& settings);

void OpenRecorder(QUEUE& freeQueue);
void StartRecorder();
void StopRecorder();
void CloseRecorder(QUEUE& freeQueue);
// Moves a recording on to a new file while the device and the gate go on,
// between transmissions (the gate must be closed): the old file is finished
// as at Close, the new one opened as at Open. When the new file could not be
// opened (shown as at Open), the old one is finished and the recording is
// then closed.
Error RotateRecording(const std::string& newPath, QUEUE& freeQueue);
