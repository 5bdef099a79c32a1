// SPDX-License-Identifier: GPL-3.0-or-later
// The shape of a window template, a menu and an accelerator table, as plain
// data. Positions and sizes are in dialog units: a quarter of the window
// font's average character width across, an eighth of its height down.
#pragma once

#include <cstdint>
#include <span>

enum class ControlKind {
    Static,  // text; alignment from the style
    Placeholder,  // never shown: marks a rectangle the window draws on
    DropList,  // drop-down list without an edit field
    RadioButton,  // automatic radio button; kPushLike draws it as a push button
    PushButton,
    Trackbar,  // horizontal slider
    GroupBox,
    CheckBox,  // automatic check box
    ListBox,  // single-selection list, entries in the order added
    Edit,  // one-line edit field; kStyleNumber takes digits only
    Icon,  // the program's icon; a size of 0 takes the icon's own
    Rule,  // a one-unit-high etched line
};

// Style bits of a control.
enum ControlStyle : uint32_t {
    kStyleNone = 0,
    kStyleGroup = 1u << 0,  // starts a group (radio buttons: a new exclusive set)
    kStyleTabStop = 1u << 1,
    kStyleDisabled = 1u << 2,  // disabled when the window is created
    kStyleAlignLeft = 1u << 3,
    kStyleAlignCenter = 1u << 4,
    kStyleAlignRight = 1u << 5,
    kStyleVCenter = 1u << 6,
    kStyleNoWrap = 1u << 7,
    kStylePushLike = 1u << 8,  // radio button drawn as a push button
    kStyleDefault = 1u << 9,  // the default push button
    kStyleTicksTop = 1u << 10,  // trackbar ticks above the groove
    kStyleAutoTicks = 1u << 11,  // trackbar ticks at every tick frequency step
    kStyleNumber = 1u << 12,  // edit field: digits only
    kStyleBorder = 1u << 13,  // edit field or list: with a border
};

inline constexpr int kNoControlId = -1;  // static texts that are never addressed

struct ControlTemplate {
    int id;
    ControlKind kind;
    const char* text;
    int x, y, width, height;  // dialog units
    uint32_t style;
};

struct DialogTemplate {
    int id;
    const char* caption;
    int width, height;  // client area, dialog units
    const char* fontFamily;
    int fontPointSize;
    int menuId;  // 0: no menu
    std::span<const ControlTemplate> controls;
};

// Menu item flags.
enum MenuFlag : uint32_t {
    kMenuNone = 0,
    kMenuGrayed = 1u << 0,  // disabled and greyed when created
    kMenuSeparator = 1u << 1,
    kMenuRightJustify = 1u << 2,  // this and the following top-level items stand at the right
};

struct MenuItemTemplate {
    const char* text;
    int id;  // command id; 0 for a popup or separator
    uint32_t flags;
    std::span<const MenuItemTemplate> popup;  // non-empty: a popup with these items
};

struct MenuTemplate {
    int id;
    std::span<const MenuItemTemplate> items;
};

// A virtual key ('A'-'Z') with or without Ctrl, and the command it sends.
struct AcceleratorTemplate {
    char key;
    bool ctrl;
    int commandId;
};

struct AcceleratorTable {
    int id;
    std::span<const AcceleratorTemplate> entries;
};
