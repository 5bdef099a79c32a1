// SPDX-License-Identifier: GPL-3.0-or-later
// The Options window: template 220 and the ids of its controls.
#pragma once

#include "resources/template_types.h"

// Lays out the Options window as constant data: compression, squelch and beep tone settings on the
// left, OK and Cancel on the right, and the sound input list along the bottom. Fields that hold a
// setting have ids of their own, while labels and frames share kNoControlId.
inline constexpr int IDD_OPTIONS = 220;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDC_OPT_COMPRESSION = 1073;
inline constexpr int IDC_OPT_SQUELCH_DELAY = 1093;
// The same number as IDC_OFFSET_LEFT in platform/window.h. That works because a control id need
// only be unique within its own window, so an id must be looked up in the right one.
inline constexpr int IDC_OPT_ANTICLIP = 1097;
inline constexpr int IDC_OPT_TONE_FREQ = 1101;
inline constexpr int IDC_OPT_TONE_DURATION = 1102;
inline constexpr int IDC_OPT_TONE_VOLUME = 1103;
// This check box starts enabled, while the frequency, duration and volume fields are created with
// kStyleDisabled, so they take no input until code enables them.
inline constexpr int IDC_OPT_TONE = 1104;
inline constexpr int IDC_OPT_INPUT = 1105;
inline constexpr int IDI_PROGRAM = 179;

// The delay field is wide enough for the ten digits of the largest delay it
// takes; its label stands beside it.
inline constexpr ControlTemplate kOptionsControls[] = {
    {IDC_OPT_COMPRESSION, ControlKind::CheckBox, "Use Data &Compression", 16, 19, 88, 10, kStyleTabStop},
    {kNoControlId, ControlKind::GroupBox, "Squelch Settings", 8, 39, 135, 206, kStyleNone},
    {kNoControlId, ControlKind::Static, "Squelch Delay (ms)", 16, 53, 62, 8, kStyleAlignLeft},
    {IDC_OPT_SQUELCH_DELAY, ControlKind::Edit, "", 16, 63, 54, 12,
     kStyleNumber | kStyleAlignRight | kStyleBorder | kStyleTabStop},
    {kNoControlId, ControlKind::Static, "30 ms minimum", 76, 66, 48, 8, kStyleAlignLeft},
    {IDC_OPT_ANTICLIP, ControlKind::CheckBox, "Anti Clipping", 16, 83, 58, 10, kStyleTabStop},
    {kNoControlId, ControlKind::Rule, "", 16, 100, 119, 1, kStyleNone},
    {kNoControlId, ControlKind::Static, "Beep Tone", 16, 109, 119, 8, kStyleAlignLeft},
    {IDC_OPT_TONE, ControlKind::CheckBox, "Enable Tone", 16, 129, 57, 10, kStyleTabStop},
    {IDC_OPT_TONE_FREQ, ControlKind::Edit, "", 16, 147, 40, 14, kStyleBorder | kStyleDisabled},
    {kNoControlId, ControlKind::Static, "Tone Freq. (Hz)", 62, 149, 50, 8, kStyleAlignLeft | kStyleDisabled},
    {IDC_OPT_TONE_DURATION, ControlKind::Edit, "", 16, 164, 40, 14, kStyleBorder | kStyleDisabled},
    {kNoControlId, ControlKind::Static, "Duration (Sec)", 62, 167, 46, 8, kStyleAlignLeft | kStyleDisabled},
    {IDC_OPT_TONE_VOLUME, ControlKind::Edit, "", 16, 182, 40, 14, kStyleBorder | kStyleDisabled},
    {kNoControlId, ControlKind::Static, "Volume (% of fullscale)", 62, 185, 73, 8, kStyleAlignLeft | kStyleDisabled},
    {IDOK, ControlKind::PushButton, "OK", 190, 8, 40, 14, kStyleDefault | kStyleTabStop},
    {IDCANCEL, ControlKind::PushButton, "Cancel", 190, 25, 40, 14, kStyleTabStop},
    {IDI_PROGRAM, ControlKind::Icon, "", 200, 49, 0, 0, kStyleNone},
    // Below the rest: the input the window records from.
    {kNoControlId, ControlKind::Static, "Sound Input", 8, 251, 60, 8, kStyleAlignLeft},
    {IDC_OPT_INPUT, ControlKind::DropList, "", 8, 261, 222, 80, kStyleTabStop},
};

// The input list starts at 261 and is 80 high, which reaches 341, past the window's 283. As in
// Windows dialog templates, a drop list's height counts the opened list, not just the closed
// field.
inline constexpr DialogTemplate kOptionsTemplate{IDD_OPTIONS, "Options", 238, 283, "MS Serif", 7, 0, kOptionsControls};
