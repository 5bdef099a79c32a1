// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/recorder_state.h"

// Keeps one state, built on the first call and shared by reference.
RecorderState& Recorder() {
    static RecorderState state;
    return state;
}
