// SPDX-License-Identifier: GPL-3.0-or-later
// Free space on the recording's disk: the free fraction that the disk-full
// guard tests for every captured buffer.
#pragma once

#include <cstdint>
#include <string>

// The guard fires at this free fraction or below.
inline constexpr double kDiskNearlyFullFraction = 0.02;

struct FreeSpaceState {
    double freeFraction = 1.0;   // free blocks / all blocks of the monitored file system
    int32_t guardArmed = 1;      // disarmed once it has stopped a recording
    int32_t countdown = 0;       // display ticks left before the next measurement
};

FreeSpaceState& FreeSpace();

// The folder whose file system is monitored: the recording's folder, or the
// current directory while no recording has been chosen.
std::string MonitoredFolder(const std::string& recordingPath);

// Measures the monitored file system; a failed query counts as a full disk.
void UpdateFreeFraction();
