// SPDX-License-Identifier: GPL-3.0-or-later
// The messages that reach the hidden window, with their numbers.
#pragma once

#include <cstdint>

#include "platform/mmtypes.h"

inline constexpr uint32_t WM_USER = 1024;
inline constexpr uint32_t WM_ENDSESSION = 0x0016;
inline constexpr uint32_t WM_COMMAND = 0x0111;

inline constexpr uint32_t FILTER_READY = WM_USER + 1;
inline constexpr uint32_t BUFFER_RETURNED = WM_USER + 3;
inline constexpr uint32_t FILTER_CLOSED = WM_USER + 4;
inline constexpr uint32_t LOG_ADD_LINE = WM_USER + 6;
inline constexpr uint32_t LOG_CLEAR = WM_USER + 7;

// Our own, above the private range the program publishes.
inline constexpr uint32_t kMsgInputEnded = WM_USER + 100;  // a file or demo source has ended
inline constexpr uint32_t kMsgStatusCommand = WM_USER + 101;  // a WM_COMMAND posted to the headless status port
inline constexpr uint32_t kMsgQuit = WM_USER + 102;  // end the loop once everything before it is handled
