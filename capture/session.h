// SPDX-License-Identifier: GPL-3.0-or-later
// A recording session: what one recording needs, owned in one place. The
// window records one recording at a time, so its session is the single one
// that the recorder's named functions act on; Recorder(), Recording(),
// Gate() and WindowIndex() are its parts, by the names the code has always
// used.
#pragma once

#include "capture/gating.h"
#include "output/recording.h"
#include "signal/index.h"
#include "signal/recorder_state.h"

struct RecordingSession {
    RecorderState recorder;  // phase, capture format, the recording's paths
    RecordingState output;  // the open file and its writer (codec), the log
    RecordingGate gate;  // the gate's state, staging and counts
    TransmissionIndex index;  // the index file beside the log
};

// The window's session.
RecordingSession& WindowSession();
