// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/session.h"

#include "platform/current.h"

// Each accessor below asks for the session again on every call, so all follow whichever one
// Current yields, with the static one as fallback.
RecordingSession& WindowSession() {
    static RecordingSession session;
    return Current<RecordingSession>::Or(session);
}

RecorderState& Recorder() { return WindowSession().recorder; }

RecordingState& Recording() { return WindowSession().output; }

RecordingGate& Gate() { return WindowSession().gate; }

TransmissionIndex& WindowIndex() { return WindowSession().index; }

// Acts on the session passed in, which need not be the window's.
void SetSessionSynced(RecordingSession& session, bool synced) {
    session.output.file.SetSynced(synced);
    session.output.log.SetSynced(synced);
    session.index.file.SetSynced(synced);
}
