// SPDX-License-Identifier: GPL-3.0-or-later
// `tessaly serve [DIR...] [--listen ADDR:PORT] [--token-file FILE]`: a page
// and a read-only HTTP API over the recordings in the folders.
#pragma once

#include <string>

int RunServeCommand(int argc, char** argv);

// Whether `address` (numeric, or "localhost") reaches only this machine.
bool IsLoopbackAddress(const std::string& address);
