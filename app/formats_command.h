// SPDX-License-Identifier: GPL-3.0-or-later
// `tessaly formats`: the compression formats on offer, one a line.
#pragma once

// argv[0] is the program, argv[1] "formats". Returns the exit code.
int RunFormatsCommand(int argc, char** argv);
