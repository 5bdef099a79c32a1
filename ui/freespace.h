// SPDX-License-Identifier: GPL-3.0-or-later
// Free space on the recording's disk: the free fraction that the disk-full
// guard tests for every captured buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "output/disk_guard.h"

// What the guard tells the user when the recording's folder is gone (the
// disk's message is kDiskNearlyFullMessage).
inline constexpr const char* kFolderGoneMessage = "Recording paused. The recording's folder no longer exists.";

struct FreeSpaceState {
    double freeFraction = 1.0;  // free blocks / all blocks of the monitored file system
    int32_t guardArmed = 1;  // disarmed once it has stopped a recording
    int32_t countdown = 0;  // display ticks left before the next measurement
    // Without a window nothing ticks between buffers: the fraction is then
    // measured as a buffer arrives, at most every kFreeSpaceInterval. A file
    // gated faster than real time can fill a disk between two measurements:
    // the writer holds each block to the margin itself (output/disk_guard.h).
    bool measuredOnBuffers = false;
    std::chrono::steady_clock::time_point lastMeasured{};
    bool folderMissing = false;  // the last measurement found no recording folder
    // Deletes what retention allows when the guard would stop the recording;
    // the guard measures again after it. Empty: nothing may be deleted.
    std::function<void()> makeRoom;
};

// While recording, the window measures at most this often, as buffers arrive.
inline constexpr auto kFreeSpaceInterval = std::chrono::milliseconds(60);

FreeSpaceState& FreeSpace();

// The folder whose file system is monitored: the recording's folder, or the
// current directory while no recording has been chosen.
std::string MonitoredFolder(const std::string& recordingPath);

// Measures the monitored file system; a failed query counts as a full disk.
// The open recording's writer takes the measurement as its room too, so that
// what other programs wrote since is counted.
void UpdateFreeFraction();

// Before a buffer is handled, when measurements are taken on buffers:
// UpdateFreeFraction when the last is kFreeSpaceInterval old. Otherwise
// nothing.
void UpdateFreeFractionIfDue();

// The guard's text for the last measurement: a folder that is gone is not a
// full disk.
const char* DiskGuardMessage();

// The recording time left at a byte rate in a number of free bytes, rounded
// to the nearest minute (so 2.999 hours shows as 2 Hrs 60 Min). False when
// the byte rate is 0: no time can be computed from it.
bool RecordingTimeLeftFor(uint64_t freeBytes, uint32_t bytesPerSecond, uint32_t* hours, uint32_t* minutes);

// The recording time left in the recording's folder at the recording
// format's byte rate. False, with the outputs as given, while no recording
// has been chosen; false with both set to 0 when the folder cannot be asked.
bool GetRecordingTimeLeft(uint32_t* hours, uint32_t* minutes);

// The readout's text for a time left, or for the free fraction when none.
std::string FreeSpaceText(bool haveTimeLeft, uint32_t hours, uint32_t minutes, double freeFraction);

// Called on every display tick: measures on every sixth tick, the first
// included, and then returns true with the readout's new text.
bool UpdateFreeSpaceReadout(std::string* text);

// Measures now: the free fraction and the readout's text. The window calls
// it when the readout is due (see RecorderStatusWindow).
std::string MeasureFreeSpaceReadout();
