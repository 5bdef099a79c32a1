// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/window.h"

namespace {
// Set by the windows as they are created and cleared as they are destroyed;
// only the message-loop thread reads or writes them.
StatusWindowPort* gStatusWindow = nullptr;
LogWindowPort* gLogWindow = nullptr;
}  // namespace

StatusWindowPort* StatusWindow() { return gStatusWindow; }
void SetStatusWindow(StatusWindowPort* window) { gStatusWindow = window; }
LogWindowPort* LogWindow() { return gLogWindow; }
void SetLogWindow(LogWindowPort* window) { gLogWindow = window; }
