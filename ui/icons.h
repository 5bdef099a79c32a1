// SPDX-License-Identifier: GPL-3.0-or-later
// The window's two icons, drawn in code: 103 while not recording, 110 while
// recording.
#pragma once

#include <QIcon>
#include <QImage>

QIcon LoadProgramIcon(int iconId);
// The icon at any size, for the window and for the installed icon theme.
QImage DrawProgramIcon(int size, bool recording);
