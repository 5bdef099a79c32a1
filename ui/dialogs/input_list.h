// SPDX-License-Identifier: GPL-3.0-or-later
// The inputs the Options window offers, and the names the window gives an
// input. An input is written as `--input` takes it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/wavein.h"

inline constexpr const char* kDefaultInput = "default";

struct InputEntry {
    std::string source;  // "default", "device:NAME", "demo", ...
    std::string label;  // as the list shows it
};

// The default input, then each input of the sound system under its whole
// name, then `stored` when it is none of those (an input no longer present,
// or one written by hand), so that OK keeps what the user did not change.
std::vector<InputEntry> InputEntries(const std::vector<CaptureDevice>& devices, const std::string& stored);

// What the settings may name: "default", "device:INDEX", "device:NAME" or
// "demo". A file is read only when the command line names it.
bool IsStorableInput(const std::string& source);

// The input as the user knows it: "the default sound input", "'NAME'", ...
std::string InputName(const std::string& source);

// The inputs of the sound system; an error when it cannot start.
using InputLister = std::function<Result<std::vector<CaptureDevice>>()>;
// Replaces the lister the Options window asks (tests); nullptr: the sound system's.
void SetInputLister(InputLister lister);
Result<std::vector<CaptureDevice>> ListInputs();
