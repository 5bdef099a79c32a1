// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/freespace.h"

#include <sys/statvfs.h>

#include "capture/recorder_state.h"

FreeSpaceState& FreeSpace() {
    static FreeSpaceState state;
    return state;
}

std::string MonitoredFolder(const std::string& recordingPath) {
    const size_t slash = recordingPath.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return recordingPath.substr(0, slash);
}

void UpdateFreeFraction() {
    struct statvfs vfs {};
    const std::string folder = MonitoredFolder(Recorder().recordingPath);
    if (statvfs(folder.c_str(), &vfs) != 0 || vfs.f_blocks == 0) {
        FreeSpace().freeFraction = 0.0;
        return;
    }
    // Blocks available to this user, not the ones reserved for the superuser:
    // those are what the recording can still fill.
    FreeSpace().freeFraction = static_cast<double>(vfs.f_bavail) / static_cast<double>(vfs.f_blocks);
}
