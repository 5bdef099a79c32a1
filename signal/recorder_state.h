// SPDX-License-Identifier: GPL-3.0-or-later
// The recorder's state, shared with the signal path and the windows.
#pragma once

#include <cstdint>
#include <string>

#include "platform/mmtypes.h"

enum RecorderStateValue : int32_t { kRecorderIdle = 0, kRecorderReady = 1, kRecorderRecording = 3 };
enum ActivityValue : int32_t { kActivityNone = 0, kActivityCapturing = 1, kActivityStopped = 4 };

struct RecorderState {
    int32_t state = kRecorderIdle;
    int32_t activity = kActivityNone;
    WAVEFORMATEX captureFormat = MakePcmFormat(8000, 1, 8);  // fixed while a recording is open
    std::string recordingPath;
    std::string logPath;
};

// The window's recorder state: a part of its recording session (capture/session.h).
RecorderState& Recorder();

inline bool RecordingIsOpen() { return Recorder().state == kRecorderReady || Recorder().state == kRecorderRecording; }
