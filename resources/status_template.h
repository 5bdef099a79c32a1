// SPDX-License-Identifier: GPL-3.0-or-later
// The Recorder Status window: template 219, menu 109, accelerator table 154,
// and the ids of its controls and commands.
#pragma once

#include "platform/window.h"
#include "resources/template_types.h"
#include "signal/dc_mode.h"

// Describes the Recorder Status window as constant data: its controls, menu, keyboard shortcuts
// and the sample rates it offers. Buttons, menu items and keys meet in shared command ids:
// IDM_OPEN, for one, is sent by the Open button, the File menu and the O key. The dialog names its
// menu by id but has no field for the accelerator table, which must be attached separately.
inline constexpr int IDD_STATUS = 219;
inline constexpr int IDR_STATUS_MENU = 109;
inline constexpr int IDR_ACCELERATORS = 154;
inline constexpr int IDI_IDLE = 103;
inline constexpr int IDI_RECORDING = 110;

// Controls (IDC_RECORD, IDC_STOP, IDC_SQUELCH_BAR, IDC_OFFSET_LEFT/RIGHT,
// IDM_OPEN and IDM_CLOSE come from platform/window.h).
inline constexpr int IDC_FREE_SPACE = 1043;
// The height of 96 covers the opened list. Closed, the field has to end above the Mono and 8 Bit
// buttons at y 51.
inline constexpr int IDC_SAMPLE_RATE = 1038;
inline constexpr int IDC_MONO = 1075;
inline constexpr int IDC_STEREO = 1076;
inline constexpr int IDC_8BIT = 1077;
inline constexpr int IDC_16BIT = 1078;
inline constexpr int IDC_CLOCK_TIME = 1022;
inline constexpr int IDC_CLOCK_ELAPSED = 1018;
inline constexpr int IDC_CLOCK_RECORDED = 1020;
inline constexpr int IDC_LEVEL_GRAPH = 1008;
inline constexpr int IDC_SQUELCH_SLIDER = 1029;
// Takes the number alone: the percent sign is a separate static text to its right.
inline constexpr int IDC_SQUELCH_VALUE = 1030;
inline constexpr int IDC_RECORD_LAMP = 1014;
inline constexpr int IDC_FREE_SPACE_LABEL = 1096;
// The mode buttons' ids are the modes as stored.
inline constexpr int IDC_DC_OFF = kDcModeOff;
// Since these ids are the stored mode values, changing a kDcMode constant also changes a control
// id, and it must not collide with another id in this window.
inline constexpr int IDC_DC_CAL = kDcModeCal;
inline constexpr int IDC_DC_LOCK = kDcModeLock;

// Commands that are not controls.
inline constexpr int IDM_EXIT = 40003;  // also the Exit button
inline constexpr int IDM_ABOUT = 40004;
inline constexpr int IDM_DISPLAY_LOG = 40017;
inline constexpr int IDM_OPTIONS = 40028;
inline constexpr int IDM_FOCUS_RATE = 40031;  // Ctrl+S
inline constexpr int IDM_FOCUS_SQUELCH = 101;  // Q
inline constexpr int IDM_NOTHING = 1009;  // P: sent, never acted on

// Order matters for the radio buttons: kStyleGroup starts a new exclusive set and those after it
// without the flag join that set. Mono and Stereo form one, 8 Bit and 16 Bit the next, and Off,
// Cal and Lock the third. Dropping the flag from 8 Bit would make choosing a sample size clear the
// channel choice. The five buttons along the bottom are each 37 wide and touch, from 112 to 297,
// and the record lamp's rectangle has the same x and width as Record, just above it.
inline constexpr ControlTemplate kStatusControls[] = {
    {IDC_FREE_SPACE, ControlKind::Static, "", 14, 20, 81, 10, kStyleAlignLeft},
    {IDC_SAMPLE_RATE, ControlKind::DropList, "", 14, 34, 47, 96, kStyleTabStop},
    {kNoControlId, ControlKind::Static, "Smp Rate", 63, 36, 33, 8, kStyleAlignLeft},
    {IDC_MONO, ControlKind::RadioButton, "Mono", 14, 51, 34, 10, kStyleGroup},
    {IDC_STEREO, ControlKind::RadioButton, "Stereo", 14, 62, 37, 10, kStyleNone},
    {IDC_8BIT, ControlKind::RadioButton, "8 Bit", 57, 51, 31, 10, kStyleGroup},
    {IDC_16BIT, ControlKind::RadioButton, "16 Bit", 57, 62, 35, 10, kStyleNone},
    {kNoControlId, ControlKind::Static, "Time", 14, 107, 17, 8, kStyleAlignCenter},
    {IDC_CLOCK_TIME, ControlKind::Placeholder, "", 14, 115, 88, 18, kStyleNone},
    {kNoControlId, ControlKind::Static, "Elapsed Time", 14, 136, 46, 8, kStyleAlignCenter},
    {IDC_CLOCK_ELAPSED, ControlKind::Placeholder, "", 14, 146, 88, 18, kStyleNone},
    {kNoControlId, ControlKind::Static, "Recorded Time", 14, 167, 50, 8, kStyleAlignCenter},
    {IDC_CLOCK_RECORDED, ControlKind::Placeholder, "", 14, 176, 88, 18, kStyleNone},
    {IDC_LEVEL_GRAPH, ControlKind::Placeholder, "", 115, 8, 175, 74, kStyleNone},
    {IDC_SQUELCH_BAR, ControlKind::Placeholder, "", 117, 90, 174, 6, kStyleNone},
    {IDC_SQUELCH_SLIDER, ControlKind::Trackbar, "", 115, 97, 175, 17, kStyleTicksTop | kStyleAutoTicks | kStyleTabStop},
    {IDC_SQUELCH_VALUE, ControlKind::Static, "", 150, 115, 12, 8, kStyleAlignRight},
    {IDC_RECORD_LAMP, ControlKind::Placeholder, "", 149, 180, 37, 5, kStyleNone},
    {IDM_OPEN, ControlKind::PushButton, "&Open", 112, 186, 37, 16, kStyleDefault | kStyleTabStop},
    {IDC_RECORD, ControlKind::PushButton, "&Record", 149, 186, 37, 16, kStyleDisabled},
    {IDC_STOP, ControlKind::PushButton, "&Stop", 186, 186, 37, 16, kStyleDisabled},
    {IDM_CLOSE, ControlKind::PushButton, "&Close", 223, 186, 37, 16, kStyleDisabled | kStyleTabStop},
    {IDM_EXIT, ControlKind::PushButton, "E&xit", 260, 186, 37, 16, kStyleNone},
    {kNoControlId, ControlKind::Static, "Squelch:", 117, 115, 29, 8, kStyleAlignLeft},
    {kNoControlId, ControlKind::Static, "%", 168, 115, 8, 8, kStyleAlignLeft},
    {IDC_FREE_SPACE_LABEL, ControlKind::Static, "Free Space Remaining", 14, 8, 75, 8, kStyleAlignLeft | kStyleNoWrap},
    {IDC_DC_OFF, ControlKind::RadioButton, "Off", 200, 145, 22, 15, kStylePushLike | kStyleAlignCenter | kStyleGroup},
    {IDC_DC_CAL, ControlKind::RadioButton, "Cal", 223, 145, 24, 15, kStylePushLike | kStyleAlignCenter},
    {IDC_DC_LOCK, ControlKind::RadioButton, "Lock", 247, 145, 30, 15, kStylePushLike | kStyleAlignCenter},
    {kNoControlId, ControlKind::Static, "DC Offset Correction", 205, 132, 69, 9, kStyleAlignLeft},
    {IDC_OFFSET_LEFT, ControlKind::Static, "", 121, 147, 32, 12, kStyleAlignRight | kStyleVCenter},
    {IDC_OFFSET_RIGHT, ControlKind::Static, "", 159, 147, 32, 12, kStyleAlignRight | kStyleVCenter},
    {kNoControlId, ControlKind::Static, "L", 132, 132, 13, 12, kStyleAlignCenter},
    {kNoControlId, ControlKind::Static, "R", 168, 132, 13, 12, kStyleAlignCenter},
    {kNoControlId, ControlKind::GroupBox, "", 117, 124, 174, 41, kStyleNone},
};

// The menu id here must match that of kStatusMenu, as the template holds only the number and not
// the menu itself.
inline constexpr DialogTemplate kStatusTemplate{IDD_STATUS,      "Recorder Status", 302, 207, "MS Serif", 7,
                                                IDR_STATUS_MENU, kStatusControls};

// Close starts greyed, just as the Close button starts disabled. The two share an id but not a
// state: StatusWindowPort has EnableControl for one and EnableMenuItem for the other, so both must
// be called to keep them in step.
inline constexpr MenuItemTemplate kStatusFileMenu[] = {
    {"&Open", IDM_OPEN, kMenuNone, {}},
    {"&Close", IDM_CLOSE, kMenuGrayed, {}},
    {"", 0, kMenuSeparator, {}},
    {"E&xit", IDM_EXIT, kMenuNone, {}},
};

// File has id 0 because it opens a popup and sends no command itself. About comes last since
// kMenuRightJustify also moves the items after it: an entry added below it would stand at the
// right as well.
inline constexpr MenuItemTemplate kStatusMenuItems[] = {
    {"&File", 0, kMenuNone, kStatusFileMenu},
    {"&Display Log", IDM_DISPLAY_LOG, kMenuNone, {}},
    {"Op&tions...", IDM_OPTIONS, kMenuNone, {}},
    {"&About", IDM_ABOUT, kMenuRightJustify, {}},
};

inline constexpr MenuTemplate kStatusMenu{IDR_STATUS_MENU, kStatusMenuItems};

// A match needs both the letter and the Ctrl state: S alone sends IDC_STOP, while Ctrl+S sends
// IDM_FOCUS_RATE. A lookup by letter alone would stop at the first S entry and turn Ctrl+S into
// Stop. The plain letters have no modifier to set them apart from ordinary typing.
inline constexpr AcceleratorTemplate kStatusAcceleratorEntries[] = {
    {'C', false, IDM_CLOSE},   {'D', false, IDM_DISPLAY_LOG},   {'O', false, IDM_OPEN},
    {'P', false, IDM_NOTHING}, {'Q', false, IDM_FOCUS_SQUELCH}, {'R', false, IDC_RECORD},
    {'S', false, IDC_STOP},    {'S', true, IDM_FOCUS_RATE},     {'X', false, IDM_EXIT},
};

inline constexpr AcceleratorTable kStatusAccelerators{IDR_ACCELERATORS, kStatusAcceleratorEntries};

// The sample-rate list: the text shown and the rate kept as the entry's data.
struct SampleRateRow {
    // For display only: the comma would end a plain number parse early, turning "44,100" into 44,
    // so the rate is to be read from rateHz.
    const char* text;
    int rateHz;
};
// The rows stand in ascending order of rate. Text and number are written out separately, so a new
// row needs both to agree.
inline constexpr SampleRateRow kSampleRates[] = {
    {"8,000", 8000}, {"11,025", 11025}, {"22,050", 22050}, {"32,000", 32000}, {"44,100", 44100}, {"48,000", 48000},
};
