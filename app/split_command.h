// SPDX-License-Identifier: GPL-3.0-or-later
// `tessaly split REC.WAV`: one file per transmission of a recording, cut at
// the slices its index gives (or, without one, as near as its log allows).
#pragma once

// argv[0] is the program, argv[1] "split". Returns the exit code.
int RunSplitCommand(int argc, char** argv);
