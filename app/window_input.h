// SPDX-License-Identifier: GPL-3.0-or-later
// The input the window records from: the one its command line names, else
// the one chosen in Options (the settings' Input=), else the default input.
#pragma once

#include <optional>
#include <string>

class QWidget;

// The input as chosen now; a stored one the settings may not name is said
// on stderr and the default taken in its place.
std::string WindowInput(const std::optional<std::string>& commandLine);

// Makes the chosen input the one the next Open records from and names it in
// the window's tooltip. False, after a box that says so, when it is an input
// of the sound system that is not present.
bool UseWindowInput(const std::optional<std::string>& commandLine, QWidget* window);

// Names the chosen input in the window's tooltip.
void ShowWindowInput(const std::optional<std::string>& commandLine, QWidget* window);
