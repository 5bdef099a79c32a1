// SPDX-License-Identifier: GPL-3.0-or-later
// The DC offset modes. The calibration record in the settings file stores a
// mode as the id of the window's radio button for it, so these numbers are
// both the stored values and the buttons' ids: the engine and the window
// take them from here.
#pragma once

#include <cstdint>

inline constexpr int32_t kDcModeOff = 1125;  // samples pass as they are
inline constexpr int32_t kDcModeCal = 1127;  // measure the offset and correct it
inline constexpr int32_t kDcModeLock = 1128;  // correct with the offset last measured

inline constexpr bool IsDcMode(int32_t mode) { return mode == kDcModeOff || mode == kDcModeCal || mode == kDcModeLock; }
