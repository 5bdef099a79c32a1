// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/disk_guard.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace {

DiskMeasurement FromStatvfs(int rc, const struct statvfs& vfs) {
    DiskMeasurement m;
    if (rc != 0) {
        m.error = errno;
        return m;
    }
    if (vfs.f_blocks == 0) return m;  // a file system with no size (proc, sys) can't fill
    m.measured = true;
    // Blocks available to this user, not the ones reserved for the superuser:
    // those are what the recording can still fill.
    m.freeFraction = static_cast<double>(vfs.f_bavail) / static_cast<double>(vfs.f_blocks);
    m.blockBytes = vfs.f_frsize;
    const double margin = kDiskNearlyFullFraction * static_cast<double>(vfs.f_blocks);
    if (static_cast<double>(vfs.f_bavail) > margin)
        m.headroomBytes =
            static_cast<uint64_t>((static_cast<double>(vfs.f_bavail) - margin) * static_cast<double>(vfs.f_frsize));
    return m;
}

}  // namespace

DiskMeasurement MeasureFolder(const std::string& folder) {
    struct statvfs vfs {};
    const int rc = statvfs(folder.c_str(), &vfs);
    return FromStatvfs(rc, vfs);
}

DiskMeasurement MeasureFile(int fd) {
    struct statvfs vfs {};
    const int rc = fstatvfs(fd, &vfs);
    return FromStatvfs(rc, vfs);
}

void DiskRoom::Take(const DiskMeasurement& measurement) {
    measured = measurement.measured;
    headroomBytes = measurement.headroomBytes;
    blockBytes = measurement.blockBytes;
    writtenSince = 0;
}

bool RoomFor(DiskRoom& room, int fd, uint64_t bytes) {
    // Space is handed out in whole blocks, and a write that starts inside
    // one may take one more than its size.
    const auto blocksTaken = [&room](uint64_t n) {
        const uint64_t block = room.blockBytes != 0 ? room.blockBytes : 1;
        return (n + block - 1) / block * block + block;
    };
    if (room.measured && room.writtenSince + blocksTaken(bytes) <= room.headroomBytes) {
        room.writtenSince += blocksTaken(bytes);
        return true;
    }
    room.Take(MeasureFile(fd));
    if (!room.measured) return true;
    if (blocksTaken(bytes) > room.headroomBytes) return false;
    room.writtenSince = blocksTaken(bytes);
    return true;
}
