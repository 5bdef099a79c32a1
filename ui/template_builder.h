// SPDX-License-Identifier: GPL-3.0-or-later
// Turns a window template, a menu template and an accelerator table into Qt
// widgets and lookups. Used for every window of the program that is laid out
// in dialog units.
#pragma once

#include <QFont>
#include <QRect>

#include <map>

#include "resources/template_types.h"

class QAction;
class QButtonGroup;
class QKeyEvent;
class QMenuBar;
class QWidget;

// Dialog units to pixels for one font: x·cx/4 across and y·cy/8 down, cx the
// average width of the Latin letters and cy the font's line height.
struct DialogUnits {
    int charWidthPx = 0;
    int charHeightPx = 0;

    static DialogUnits ForFont(const QFont& font);
    QRect ToPixels(int x, int y, int width, int height) const;
    int XToPixels(int x) const;
    int YToPixels(int y) const;
};

// The template's font: its family when the system has it, else a sans face
// of about the same metrics at the same size.
QFont TemplateFont(const DialogTemplate& dialog);

// What a built template is addressed by: its controls by id (static texts
// without an id are not kept) and the exclusive sets of its radio buttons.
struct BuiltControls {
    DialogUnits units;
    std::map<int, QWidget*> byId;
    std::map<int, QButtonGroup*> groupOf;  // radio button id -> its set
    QWidget* Find(int id) const;
};

// Creates every control of the template as a child of `body`, at its place,
// and sizes `body` to the template's client area. Returns the lookups.
BuiltControls BuildControls(QWidget* body, const DialogTemplate& dialog);

// Fills a menu bar from the template; the actions by command id.
std::map<int, QAction*> BuildMenu(QMenuBar* bar, const MenuTemplate& menu);

// The command of the accelerator that the key press matches, or 0.
int TranslateAccelerator(const AcceleratorTable& table, const QKeyEvent& key);
