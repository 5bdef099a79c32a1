// SPDX-License-Identifier: GPL-3.0-or-later
// The window's two icons, drawn in code: 103 while not recording, 110 while
// recording.
#pragma once

#include <QIcon>

QIcon LoadProgramIcon(int iconId);
