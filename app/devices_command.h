// SPDX-License-Identifier: GPL-3.0-or-later
// `tessaly devices`: the sound inputs that `--input device:...` can choose.
#pragma once

int RunDevicesCommand(int argc, char** argv);
