// SPDX-License-Identifier: GPL-3.0-or-later
// `tessaly serve`, started by the `tessaly` command with its own arguments.
#include "app/serve_command.h"

int main(int argc, char** argv) { return RunServeCommand(argc, argv); }
