// SPDX-License-Identifier: GPL-3.0-or-later
// Recorder control: open a recording, record, pause, close; each drives the
// device, the squelch gate and the recording files in a fixed order and then
// brings the status window's controls and title into line.
#pragma once

#include <string>

#include "capture/queue.h"
#include "platform/mmtypes.h"
#include "settings/settings.h"

inline constexpr int kRecordBuffersAtDevice = 10;
inline constexpr int kSpareRecordBuffers = 5;

// The capture format that the settings ask for.
WAVEFORMATEX CaptureFormatFromSettings(const MainGroup& settings);
// The recording path without its last four characters, followed by ".LOG".
std::string LogPathFor(const std::string& recordingPath);

void OpenRecorder(QUEUE& freeQueue);
void StartRecorder();
void StopRecorder();
void CloseRecorder(QUEUE& freeQueue);
