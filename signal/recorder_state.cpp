// SPDX-License-Identifier: GPL-3.0-or-later
#include "signal/recorder_state.h"

// Hands every caller one shared state, built on the first call.
RecorderState& Recorder() {
    static RecorderState state;
    return state;
}
