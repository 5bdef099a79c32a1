// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/formats_command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/recorder.h"
#include "platform/acm.h"
#include "platform/profile.h"
#include "settings/settings.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// The rates a capture format can have, as `record --rate` takes them.
constexpr int kMinRateHz = 1000;
constexpr int kMaxRateHz = 192000;

void PrintFormatsUsage(FILE* to) {
    std::fprintf(to,
                 "Usage: tessaly formats [--rate HZ] [--channels 1|2] [--bits 8|16]\n"
                 "Lists NAME  0xTTTT  DESCRIPTION for every format that audio in the capture format\n"
                 "of the settings (or the one given) can be recorded in with `record --format NAME`.\n");
}

bool ParseInt(const char* text, int low, int high, int* out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < low || v > high) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

int RunFormatsCommand(int argc, char** argv) {
    // The capture format of the settings, as the record command starts from;
    // the command line overrides it in memory only.
    LoadSettings();
    MainGroup settings = Settings();
    if (const std::string why = SettingsFileRefusal(); !why.empty())
        std::fprintf(stderr, "tessaly formats: %s not read, %s: using the defaults\n",
                     ResolveProfilePath(kSettingsFile).c_str(), why.c_str());
    bool rateGiven = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            PrintFormatsUsage(stdout);
            return kExitOk;
        }
        int n = 0;
        const bool known = arg == "--rate" || arg == "--channels" || arg == "--bits";
        if (!known || i + 1 >= argc) {
            std::fprintf(stderr, "tessaly formats: %s\n",
                         known ? (arg + " needs a value").c_str() : ("unknown option '" + arg + "'").c_str());
            PrintFormatsUsage(stderr);
            return kExitUsage;
        }
        const char* value = argv[++i];
        if (arg == "--rate" && ParseInt(value, kMinRateHz, kMaxRateHz, &n)) {
            settings.SampleRate = n;
            rateGiven = true;
        } else if (arg == "--channels" && ParseInt(value, 1, 2, &n)) {
            settings.AudioChannels = n == 2 ? 1 : 0;
        } else if (arg == "--bits" && ParseInt(value, 8, 16, &n) && (n == 8 || n == 16)) {
            settings.AudioResolution = n == 16 ? 1 : 0;
        } else {
            std::fprintf(stderr, "tessaly formats: bad value '%s' for %s\n", value, arg.c_str());
            PrintFormatsUsage(stderr);
            return kExitUsage;
        }
    }

    if (!rateGiven && (settings.SampleRate < kMinRateHz || settings.SampleRate > kMaxRateHz)) {
        std::fprintf(stderr, "tessaly formats: SampleRate=%d in %s is not a rate from %d to %d Hz; give --rate\n",
                     settings.SampleRate, ResolveProfilePath(kSettingsFile).c_str(), kMinRateHz, kMaxRateHz);
        return kExitFailure;
    }
    const WAVEFORMATEX source = CaptureFormatFromSettings(settings);
    std::vector<AcmFormatDetails> formats;
    const MMRESULT result = acmFormatEnum(source, ACM_FORMATENUMF_CONVERT | ACM_FORMATENUMF_NCHANNELS, 0, &formats);
    if (result != MMSYSERR_NOERROR || formats.empty()) {
        std::fprintf(stderr, "tessaly formats: no format can be made from %u Hz %s %u-bit audio\n",
                     static_cast<unsigned>(source.nSamplesPerSec), source.nChannels == 2 ? "stereo" : "mono",
                     static_cast<unsigned>(source.wBitsPerSample));
        return kExitFailure;
    }
    for (const AcmFormatDetails& d : formats)
        std::printf("%s  0x%04X  %s\n", d.name.c_str(), static_cast<unsigned>(d.FormatTag()), d.description.c_str());
    return kExitOk;
}
