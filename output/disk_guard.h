// SPDX-License-Identifier: GPL-3.0-or-later
// Where the disk-full guard stops a recording; retention keeps the disk
// above it, so both read it here. The writer holds every block of audio to
// it, so that the free space never falls below it, however small the disk
// and however fast the blocks come.
#pragma once

#include <cstdint>
#include <string>

// The guard fires at this free fraction or below.
inline constexpr double kDiskNearlyFullFraction = 0.02;

// What the guard tells the user when it stops a recording.
inline constexpr const char* kDiskNearlyFullMessage = "Recording paused. Disk nearly full.";

// One look at a file system: what this user may still write on it.
struct DiskMeasurement {
    bool measured = false;  // false: it could not be asked (see error), or it has no size
    int error = 0;  // the errno of a failed query
    double freeFraction = 0.0;  // blocks available to this user / all blocks
    uint64_t headroomBytes = 0;  // available bytes above the guard's margin
    uint64_t blockBytes = 0;  // the unit the file system hands out space in
};

// The file system of a folder, or of an open file.
DiskMeasurement MeasureFolder(const std::string& folder);
DiskMeasurement MeasureFile(int fd);

// The room the recording may still write into above the guard's margin: the
// headroom of the last measurement, less what the recording has written
// since. Measured again only when a write would not fit what is left.
struct DiskRoom {
    bool measured = false;
    uint64_t headroomBytes = 0;
    uint64_t writtenSince = 0;
    uint64_t blockBytes = 0;

    void Take(const DiskMeasurement& measurement);
};

// Whether `bytes` more can go into the open file `fd` with the disk still
// above the margin afterwards; counts them into the room when they can. A
// disk that can't be measured is no reason to refuse: the write itself then
// says what is wrong.
bool RoomFor(DiskRoom& room, int fd, uint64_t bytes);
