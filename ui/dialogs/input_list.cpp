// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/dialogs/input_list.h"

#include <algorithm>
#include <utility>

namespace {

// Turns the capture devices and the stored setting into the entries of an input list, and words an
// input for messages. An input is a string throughout: a fixed word, or a prefix followed by a
// name. ListInputs supplies the devices, from a replaced lister if one is set; InputEntries lists
// them and adds the stored input only if IsStorableInput accepts it. The lister is the one piece
// of shared state.
constexpr std::string_view kDevicePrefix = "device:";
constexpr std::string_view kFilePrefix = "file:";

InputLister& Lister() {
    static InputLister lister;
    return lister;
}

// A stored input that the list does not hold under its whole name.
std::string UnlistedLabel(const std::vector<CaptureDevice>& devices, const std::string& source) {
    // InputEntries asks only about storable inputs it has not listed, and the default is listed
    // every time, so what lacks the prefix here is "demo".
    if (!source.starts_with(kDevicePrefix)) return "Demo scanner feed";
    const std::string named = source.substr(kDevicePrefix.size());
    // An index written by hand names whatever input has it now.
    if (named.find_first_not_of("0123456789") == std::string::npos) {
        // "device:2" becomes "Input 2 (now NAME)" if a device has index 2, else "2 (not present)".
        // The comparison is of text, so "02" does not match index 2.
        for (const CaptureDevice& d : devices)
            if (std::to_string(d.index) == named) return "Input " + named + " (now " + d.name + ")";
    }
    return named + " (not present)";
}

}  // namespace

std::vector<InputEntry> InputEntries(const std::vector<CaptureDevice>& devices, const std::string& stored) {
    std::vector<InputEntry> entries;
    std::string defaultLabel = "Default input";
    for (const CaptureDevice& d : devices)
        if (d.isDefault) defaultLabel += " (" + d.name + ")";
    entries.push_back({kDefaultInput, defaultLabel});
    for (const CaptureDevice& d : devices)
        entries.push_back({std::string(kDevicePrefix) + d.name, d.name + " (" + d.hostApi + ")"});
    // Compared as whole strings: "device:2" counts as unlisted even when that device is listed by
    // name, and so keeps its index form in an entry of its own.
    const bool listed =
        std::any_of(entries.begin(), entries.end(), [&](const InputEntry& e) { return e.source == stored; });
    if (!listed && IsStorableInput(stored)) entries.push_back({stored, UnlistedLabel(devices, stored)});
    return entries;
}

bool IsStorableInput(const std::string& source) {
    // The size test refuses a bare "device:" that names nothing.
    return source == kDefaultInput || source == "demo" ||
        (source.size() > kDevicePrefix.size() && source.starts_with(kDevicePrefix));
}

std::string InputName(const std::string& source) {
    if (source == kDefaultInput) return "the default sound input";
    if (source == "demo") return "the demo scanner feed";
    if (source.starts_with(kDevicePrefix)) return "'" + source.substr(kDevicePrefix.size()) + "'";
    if (source.starts_with(kFilePrefix)) return "the file '" + source.substr(kFilePrefix.size()) + "'";
    return "'" + source + "'";
}

void SetInputLister(InputLister lister) { Lister() = std::move(lister); }

Result<std::vector<CaptureDevice>> ListInputs() {
    // An empty function means no replacement, so setting nullptr brings back ListCaptureDevices.
    if (Lister()) return Lister()();
    return ListCaptureDevices();
}
