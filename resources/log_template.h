// SPDX-License-Identifier: GPL-3.0-or-later
// The Log Display window: template 168 and the ids of its controls.
#pragma once

#include "resources/template_types.h"

// Lays out the Log Display window as constant data: a check box that turns autoscroll off, above a
// frame holding the column headings and the list.
inline constexpr int IDD_LOG_DISPLAY = 168;
inline constexpr int IDC_LOG_LIST = 1024;
inline constexpr int IDC_LOG_NO_AUTOSCROLL = 1033;

// The headings are separate static texts at x 15, 66, 102 and 144, not part of the list, so
// nothing here keeps them above its columns if either moves. The list ends at 42 + 171 = 213,
// inside the frame's 15 + 206 = 221.
inline constexpr ControlTemplate kLogDisplayControls[] = {
    {IDC_LOG_NO_AUTOSCROLL, ControlKind::CheckBox, "Disable Autoscroll", 5, 5, 72, 10, kStyleTabStop},
    {kNoControlId, ControlKind::GroupBox, "", 5, 15, 267, 206, kStyleNone},
    {kNoControlId, ControlKind::Static, "Date", 15, 21, 16, 8, kStyleAlignLeft},
    {kNoControlId, ControlKind::Static, "Time", 66, 21, 16, 8, kStyleAlignLeft},
    {kNoControlId, ControlKind::Static, "Duration\nSec", 102, 21, 28, 17, kStyleAlignLeft},
    {kNoControlId, ControlKind::Static, "Relative\nTime", 144, 21, 28, 16, kStyleAlignLeft},
    {IDC_LOG_LIST, ControlKind::ListBox, "", 15, 42, 245, 171, kStyleBorder | kStyleTabStop},
};

inline constexpr DialogTemplate kLogDisplayTemplate{IDD_LOG_DISPLAY,    "Log Display", 277, 226, "MS Sans Serif", 8, 0,
                                                    kLogDisplayControls};
