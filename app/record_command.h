// SPDX-License-Identifier: GPL-3.0-or-later
// `tessaly record OUT.WAV [options]`: a recording without a window.
#pragma once

// argv[0] is the program, argv[1] "record". Returns the exit code.
int RunRecordCommand(int argc, char** argv);
