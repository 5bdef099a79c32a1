// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/freespace.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "signal/recorder_state.h"
#include "output/recording.h"
#include "platform/current.h"

namespace {

// Measure on this tick, then skip this many.
constexpr int32_t kTicksBetweenMeasurements = 5;
constexpr double kSecondsPerMinute = 60.0;
constexpr double kMinutesPerHour = 60.0;
constexpr double kTwoTo32 = 4294967296.0;
constexpr size_t kShortestRecordingPath = 3;
constexpr size_t kFormatRecordBytes = 18;

// The byte rate the recording is written at: the compressed format's while
// one is present, else the capture format's.
uint32_t RecordingBytesPerSecond() {
    const std::vector<uint8_t>& format = Recording().format;
    if (format.size() >= kFormatRecordBytes) {
        WAVEFORMATEX f{};
        std::memcpy(&f, format.data(), kFormatRecordBytes);
        if (f.wFormatTag != 0) return f.nAvgBytesPerSec;
    }
    return Recorder().captureFormat.nAvgBytesPerSec;
}

}  // namespace

FreeSpaceState& FreeSpace() {
    static FreeSpaceState state;
    return Current<FreeSpaceState>::Or(state);
}

std::string MonitoredFolder(const std::string& recordingPath) {
    const size_t slash = recordingPath.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return recordingPath.substr(0, slash);
}

void UpdateFreeFraction() {
    FreeSpaceState& fs = FreeSpace();
    const DiskMeasurement m = MeasureFolder(MonitoredFolder(Recorder().recordingPath));
    fs.folderMissing = m.error == ENOENT || m.error == ENOTDIR;
    fs.freeFraction = m.measured ? m.freeFraction : 0.0;
    RecordingState& recording = Recording();
    if (m.measured && recording.file.IsOpen()) recording.room.Take(m);
}

void UpdateFreeFractionIfDue() {
    FreeSpaceState& fs = FreeSpace();
    const auto now = std::chrono::steady_clock::now();
    if (!fs.measuredOnBuffers || now - fs.lastMeasured < kFreeSpaceInterval) return;
    fs.lastMeasured = now;
    UpdateFreeFraction();
}

const char* DiskGuardMessage() { return FreeSpace().folderMissing ? kFolderGoneMessage : kDiskNearlyFullMessage; }

bool RecordingTimeLeftFor(uint64_t freeBytes, uint32_t bytesPerSecond, uint32_t* hours, uint32_t* minutes) {
    if (bytesPerSecond == 0) return false;
    const uint32_t bytesPerMinute = bytesPerSecond * static_cast<uint32_t>(kSecondsPerMinute);
    const double bytesPerHour = static_cast<double>(bytesPerMinute) * kMinutesPerHour;
    const double inverse = 1.0 / bytesPerHour;
    const double high = static_cast<double>(freeBytes >> 32);
    const double low = static_cast<double>(freeBytes & 0xFFFFFFFFu);
    const double hoursLeft = high * kTwoTo32 * inverse + low * inverse;
    const double wholeHours = std::floor(hoursLeft);
    *hours = static_cast<uint32_t>(wholeHours);
    *minutes = static_cast<uint32_t>(std::floor((hoursLeft - wholeHours) * kMinutesPerHour + 0.5));
    return true;
}

bool GetRecordingTimeLeft(uint32_t* hours, uint32_t* minutes) {
    const std::string& path = Recorder().recordingPath;
    if (path.size() < kShortestRecordingPath) return false;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    const std::string folder = path.substr(0, slash + 1);

    struct statvfs vfs {};
    if (statvfs(folder.c_str(), &vfs) != 0) {
        *hours = 0;
        *minutes = 0;
        return false;
    }
    // Bytes this user may still write: the blocks reserved for the superuser
    // are not the recording's.
    const uint64_t freeBytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    return RecordingTimeLeftFor(freeBytes, RecordingBytesPerSecond(), hours, minutes);
}

std::string FreeSpaceText(bool haveTimeLeft, uint32_t hours, uint32_t minutes, double freeFraction) {
    char text[64];
    if (haveTimeLeft)
        std::snprintf(text, sizeof text, "%u Hrs %02u Min", hours, minutes);
    else
        std::snprintf(text, sizeof text, "%02.1f Percent", freeFraction * 100.0);
    return text;
}

bool UpdateFreeSpaceReadout(std::string* text) {
    FreeSpaceState& fs = FreeSpace();
    if (fs.countdown != 0) {
        --fs.countdown;
        return false;
    }
    fs.countdown = kTicksBetweenMeasurements;
    *text = MeasureFreeSpaceReadout();
    return true;
}

std::string MeasureFreeSpaceReadout() {
    FreeSpaceState& fs = FreeSpace();
    UpdateFreeFraction();
    uint32_t hours = 0;
    uint32_t minutes = 0;
    const bool haveTimeLeft = GetRecordingTimeLeft(&hours, &minutes);
    // The figures rarely change between measurements; the text is made
    // again only when they do.
    struct Shown {
        bool haveTimeLeft;
        uint32_t hours, minutes;
        double freeFraction;
        bool operator==(const Shown&) const = default;
    };
    static std::optional<Shown> lastShown;
    static std::string lastText;
    const Shown now{haveTimeLeft, hours, minutes, haveTimeLeft ? 0.0 : fs.freeFraction};
    if (lastShown != now) {
        lastText = FreeSpaceText(haveTimeLeft, hours, minutes, fs.freeFraction);
        lastShown = now;
    }
    return lastText;
}
