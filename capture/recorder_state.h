// SPDX-License-Identifier: GPL-3.0-or-later
// Moved to signal/, below the files and the capture that both use it; this
// name stays for the code above the engine.
#pragma once

#include "signal/recorder_state.h"
