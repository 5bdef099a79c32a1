// SPDX-License-Identifier: GPL-3.0-or-later
// The window program: start-up in its fixed order, the message loop with the
// status window's accelerators, and shutdown.
#pragma once

#include "app/mainwnd.h"

// `tessaly [--input SRC]`. Returns the exit code.
int WinMain(int argc, char** argv);

// The Exit command: destroys the status window and posts the end of the loop.
void ExitProgram();

// How ExitProgram's posted quit ends the loop; WinMain installs its own.
void SetProgramQuit(QuitRequest quit);

// The input has ended (a file or the demo feed at its end) or, with
// `failed`, failed: a recording in progress stops as Stop would, and a failure
// is shown in the "MM System Error" box with the device's own words.
void InputEndedInWindow(bool failed);
// Has the input's end reach InputEndedInWindow through the hidden window.
class HiddenWindow;
void ConnectInputEnd(HiddenWindow& hidden);

// Keeps what an open recording holds when the loop ends with one still open:
// stops capturing and closes the recording, as Close would.
void FinishOpenRecording();
