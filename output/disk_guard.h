// SPDX-License-Identifier: GPL-3.0-or-later
// Where the disk-full guard stops a recording; retention keeps the disk
// above it, so both read it here.
#pragma once

// The guard fires at this free fraction or below.
inline constexpr double kDiskNearlyFullFraction = 0.02;
