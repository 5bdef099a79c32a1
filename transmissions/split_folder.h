// SPDX-License-Identifier: GPL-3.0-or-later
// The folder of `record --split DIR`: DIR may name its folders by each
// transmission's local start time (calls/%Y/%m/%d), and the folders are made
// as the files need them.
#pragma once

#include <cstdint>
#include <string>

// Empty when every conversion of the folder is among %Y %y %m %d %H %M %S
// %j %%, else what is wrong: the files' folders are named by the time only.
std::string CheckSplitFolder(const std::string& folder);

// The folder for a transmission that started at `epochMs`, its conversions
// filled in with the local time then; the folder as given when it has none.
std::string SplitFolderAt(const std::string& folder, int64_t epochMs);

// The part of the folder before its first one named by the time: where what
// outlives one day's folder is kept (the hook's spool). The folder itself
// when it names none by the time; "." when its first one is.
std::string SplitFolderRoot(const std::string& folder);

// Makes the folder and its missing parents (mode 0755), as `mkdir -p` does.
// Empty when it is there, else what stands in the way with the system's
// reason: a parent that is not a folder is never replaced.
std::string MakeFolders(const std::string& folder);
