// SPDX-License-Identifier: GPL-3.0-or-later
// The hidden window's procedure: device notices, the disk-full guard and the
// private messages. Runs on the loop's thread, one message at a time.
#pragma once

#include <cstdint>

// Returns 0 for every message it handles, -1 for the others.
intptr_t MainWndProc(uint32_t message, uintptr_t wParam, uintptr_t lParam);

// How FILTER_CLOSED ends the loop; installed by the program.
using QuitRequest = void (*)(int exitCode);
void SetQuitRequest(QuitRequest quit);
