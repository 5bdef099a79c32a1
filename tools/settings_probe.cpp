// SPDX-License-Identifier: GPL-3.0-or-later
// Writes a settings file the way a first run and its shutdown do: the
// calibration record first (section spelled "Init"), then the main group,
// then the beep switch as the Options window spells it. The caller sets
// XDG_CONFIG_HOME and checks the file with its own reader.
#include <cstdint>
#include <cstdio>

#include "platform/profile.h"
#include "settings/settings.h"

namespace {

constexpr size_t kCalibrationBytes = 92;

}  // namespace

int main() {
    // Byte i holds i * 7 + 3, so every position is distinct and the sum
    // wraps past 0xFF.
    uint8_t calibration[kCalibrationBytes];
    for (size_t i = 0; i < kCalibrationBytes; ++i) calibration[i] = static_cast<uint8_t>(i * 7 + 3);
    if (!WritePrivateProfileStruct(kSectionCalibration, kKeyCalibration, calibration, sizeof calibration,
                                   kSettingsFile)) {
        std::fprintf(stderr, "settings_probe: cannot write %s\n", ResolveProfilePath(kSettingsFile).c_str());
        return 1;
    }

    MainGroup group;
    group.SampleRate = 22050;
    group.AudioResolution = 1;
    group.AudioChannels = 1;
    group.ScrollTime = 250;
    group.Squelch = 12;
    group.LogScroll = 1;
    SaveSettings(group);

    if (!WritePrivateProfileString(kSectionInit, kKeyPip.writtenSpelling, "1", kSettingsFile)) return 1;
    std::printf("%s\n", ResolveProfilePath(kSettingsFile).c_str());
    return 0;
}
