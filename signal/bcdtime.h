// SPDX-License-Identifier: GPL-3.0-or-later
// BCD time: 0x00HHMMSS with one decimal digit per nibble.
#pragma once

#include <cstdint>

// The local time of day; returns out.
uint32_t* GetBcdTimeOfDay(uint32_t* out);
// The duration count / unitsPerSecond, hours modulo 60; a count of 0 gives 0
// without dividing. Returns out.
// The count is 64-bit: frame counts of a long recording pass 2^32.
uint32_t* BcdTimeFromCount(uint64_t count, uint32_t unitsPerSecond, uint32_t* out);
// Packs three fields (each 0-99).
uint32_t BcdFromFields(uint32_t hours, uint32_t minutes, uint32_t seconds);
