// SPDX-License-Identifier: GPL-3.0-or-later
// The settings file reader on arbitrary file contents: every read gives a
// value or the default, never a crash, and a write through the layer keeps
// every other key readable as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/profile.h"
#include "settings/settings.h"

namespace {

constexpr const char* kKeys[] = {"SampleRate",        "AudioResolution", "AudioChannels", "ScrollTime", "Squelch",
                                 "LogScroll",         "debug",           "Compression",   "pip",        "AntiClip",
                                 "SquelchDelayTimeMs"};
constexpr int kMissing = -12345;
constexpr size_t kCalibrationBytes = 92;

std::string SettingsPath() {
    static std::string path = [] {
        char dir[] = "/tmp/tessaly-fuzz-profile-XXXXXX";
        if (mkdtemp(dir) == nullptr) std::abort();
        setenv("XDG_CONFIG_HOME", dir, 1);
        const std::string folder = std::string(dir) + "/tessaly";
        mkdir(folder.c_str(), 0700);
        return ResolveProfilePath(kSettingsFile);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = SettingsPath();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    int before[std::size(kKeys)];
    for (size_t i = 0; i < std::size(kKeys); ++i)
        before[i] = GetPrivateProfileInt("INIT", kKeys[i], kMissing, kSettingsFile);
    uint8_t calibration[kCalibrationBytes];
    std::memset(calibration, 0xA5, sizeof calibration);
    uint8_t untouched[kCalibrationBytes];
    std::memcpy(untouched, calibration, sizeof calibration);
    if (!GetPrivateProfileStruct("Init", "Calibration", calibration, sizeof calibration, kSettingsFile) &&
        std::memcmp(calibration, untouched, sizeof calibration) != 0)
        std::abort();  // a failed read must leave the record as it was

    // Writing one key keeps what could be read of the others. A write
    // replaces the file on disk, which is slow: one input in eight is enough.
    if (size % 8 == 0 && WritePrivateProfileString("INIT", "Squelch", "42", kSettingsFile)) {
        if (GetPrivateProfileInt("INIT", "Squelch", kMissing, kSettingsFile) != 42) std::abort();
        for (size_t i = 0; i < std::size(kKeys); ++i) {
            if (std::strcmp(kKeys[i], "Squelch") == 0) continue;
            if (GetPrivateProfileInt("INIT", kKeys[i], kMissing, kSettingsFile) != before[i]) std::abort();
        }
    }
    return 0;
}
