// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/window_input.h"

#include <QWidget>

#include <cstdio>

#include "platform/prompts.h"
#include "platform/wavein.h"
#include "settings/settings.h"
#include "settings/trace.h"
#include "signal/index.h"
#include "ui/dialogs/input_list.h"

namespace {

// The parts add up in a fixed order: a missing input named on the command line reads "Recording
// from", InputName's text, " (not present)", then ", as the command line asks".
std::string Tooltip(const std::optional<std::string>& commandLine, const std::string& input, bool present) {
    std::string text = "Recording from " + InputName(input);
    if (!present) text += " (not present)";
    if (commandLine) text += ", as the command line asks";
    return text;
}

}  // namespace

std::string WindowInput(const std::optional<std::string>& commandLine) {
    // Returned without the IsStorableInput test, since CheckInput has already vetted it at
    // start-up, where file:PATH is accepted too.
    if (commandLine) return *commandLine;
    std::string stored = ReadSetting(kKeyInput);
    if (IsStorableInput(stored)) return stored;
    // Said once, not at every Open that reads it again.
    static std::string said;
    // Only the last refused value is remembered, so A, A, B, A prints three times. An empty one
    // matches the initial state and prints nothing.
    if (said == stored) return kDefaultInput;
    said = stored;
    std::fprintf(stderr,
                 "tessaly: the settings' Input=%s is not an input (default, device:INDEX, device:NAME or demo); "
                 "recording from the default input\n",
                 stored.c_str());
    return kDefaultInput;
}

bool UseWindowInput(const std::optional<std::string>& commandLine, QWidget* window) {
    const std::string input = WindowInput(commandLine);
    // Set before the presence check, so the new source stays in place even when this returns
    // false.
    SetWaveInSource(input);
    SetIndexSource(input);
    TraceLine("Input: %s\n", input.c_str());
    // A card that is missing altogether is said as it always was; an input
    // that was chosen by name and is gone is said by name.
    bool present = true;
    // Other kinds skip the query and count as present. The query passes WAVE_MAPPER rather than
    // the device's name, so it must follow SetWaveInSource.
    if (input.starts_with("device:")) {
        WAVEINCAPS caps{};
        present = waveInGetDevCaps(WAVE_MAPPER, &caps) == MMSYSERR_NOERROR;
    }
    window->setToolTip(QString::fromStdString(Tooltip(commandLine, input, present)));
    if (present) return true;
    MessageBoxRequest box;
    box.text = "The sound input " + InputName(input) +
        (commandLine ? " given on the command line" : " chosen in Options") + " is not present. Plug it in, or " +
        (commandLine ? "start the window with another --input." : "choose another input in Options.");
    box.icon = BoxIcon::Warning;
    box.ownedByStatusWindow = true;
    CurrentPrompts().MessageBox(box);
    return false;
}

void ShowWindowInput(const std::optional<std::string>& commandLine, QWidget* window) {
    // Presence is assumed here, not queried, so this replaces any "(not present)" that
    // UseWindowInput left.
    window->setToolTip(QString::fromStdString(Tooltip(commandLine, WindowInput(commandLine), true)));
}
