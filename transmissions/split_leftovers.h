// SPDX-License-Identifier: GPL-3.0-or-later
// What a split ended outright (kill -9, a crash, a power cut) leaves in its
// folder: the hidden file it was writing (see ParseTemporaryName). The next
// split into that folder takes such files away once nothing that could
// still be writing them runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Takes away each hidden temporary of a transmission's file in `folder`
// whose writer no longer runs: only regular files under the exact name
// this program gives them. Returns a line for each one taken away, or that
// could not be.
std::vector<std::string> TakeAwayLeftTemporaries(const std::string& folder);

// Whether the process `pid` may be the one that last changed a file at
// `changedNs` (since the epoch): it runs (this process does not count: it
// has written nothing there yet), it is this program, and it was running
// by then. A process that can't be looked into is taken to be writing.
bool MayBeWriting(long pid, int64_t changedNs);
