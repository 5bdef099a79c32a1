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

// Whether the session's files are pushed to the disk now and then and at
// close (the default). Audio from a device exists nowhere else, so it is;
// a file gated flat out is still there to be gated again, and waiting for
// the disk would cost more than the gating itself.
void SetSessionSynced(RecordingSession& session, bool synced);
