// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/formats_command.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/command_options.h"
#include "capture/recorder.h"
#include "platform/acm.h"
#include "platform/profile.h"
#include "settings/settings.h"

namespace {

// Lists the formats that audio captured under the current settings can be converted to. The
// settings are loaded into a local copy, ParseByTable fills a FormatsOptions from the command
// line, and the values given there replace those in the copy. CaptureFormatFromSettings turns the
// result into the source format for acmFormatEnum, whose matches go to stdout. Problems are told
// on stderr, so the list can be piped.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
// The rates a capture format can have, as `record --rate` takes them.
constexpr int kMinRateHz = kMinCaptureRateHz;
constexpr int kMaxRateHz = kMaxCaptureRateHz;

// What the command line asks for in place of the settings.
struct FormatsOptions {
    // Empty means that the option was not given and the setting stands.
    std::optional<int> rate, channels, bits;
};

// Leaves `field` as it was when the value is refused; a repeated option overwrites the earlier
// value.
std::string TakeInt(const char* value, const char* name, int low, int high, std::optional<int>* field) {
    int n = 0;
    if (!ParseIntIn(value, low, high, &n)) return std::string("bad value '") + value + "' for " + name;
    *field = n;
    return {};
}

std::string TakeRate(const char* value, FormatsOptions* opt) {
    return TakeInt(value, "--rate", kMinRateHz, kMaxRateHz, &opt->rate);
}

std::string TakeChannels(const char* value, FormatsOptions* opt) {
    return TakeInt(value, "--channels", 1, 2, &opt->channels);
}

std::string TakeBits(const char* value, FormatsOptions* opt) {
    std::string problem = TakeInt(value, "--bits", 8, 16, &opt->bits);
    // The range alone lets 12 through. It is already stored in `opt` by now, but the returned
    // problem ends the command before it is used.
    if (problem.empty() && *opt->bits != 8 && *opt->bits != 16)
        problem = std::string("bad value '") + value + "' for --bits";
    return problem;
}

// ParseByTable hands over what doesn't start with `--`, so a plain word or `-r` ends up here and
// is refused.
std::string NoArguments(const std::string& arg, FormatsOptions*) { return "unknown option '" + arg + "'"; }

constexpr OptionRow<FormatsOptions> kFormatsOptions[] = {
    {{"--rate", "HZ", "the setting", "the capture rate, 1000 to 192000"}, TakeRate},
    {{"--channels", "1|2", "the setting", "capture channels"}, TakeChannels},
    {{"--bits", "8|16", "the setting", "capture bits per sample"}, TakeBits},
};

void PrintFormatsUsage(FILE* to) {
    static constexpr auto kHelp = HelpOf(kFormatsOptions);
    PrintOptionTable(to, "tessaly formats [--rate HZ] [--channels 1|2] [--bits 8|16]",
                     "Lists NAME  0xTTTT  DESCRIPTION for every format that audio in the capture\n"
                     "format of the settings (or the one given) can be recorded in with\n"
                     "`record --format NAME`.",
                     kHelp);
}

}  // namespace

int RunFormatsCommand(int argc, char** argv) {
    // The capture format of the settings, as the record command starts from;
    // the command line overrides it in memory only.
    LoadSettings();
    MainGroup settings = Settings();
    if (const Error why = SettingsFileRefusal(); why.failed())
        std::fprintf(stderr, "tessaly formats: %s not read, %s: using the defaults\n",
                     ResolveProfilePath(kSettingsFile).c_str(), why.message.c_str());
    // Comes after the settings are read, so a refused settings file is reported even when only the
    // help is wanted.
    if (AsksForHelp(argc, argv, 2)) {
        PrintFormatsUsage(stdout);
        return kExitOk;
    }
    FormatsOptions opt;
    if (const std::string problem = ParseByTable<FormatsOptions>(argc, argv, 2, kFormatsOptions, &opt, NoArguments);
        !problem.empty())
        return PrintUsageError("formats", problem);
    const bool rateGiven = opt.rate.has_value();
    if (opt.rate) settings.SampleRate = *opt.rate;
    // The settings hold these two as 0 or 1, with 1 for stereo and for 16-bit: `--channels 1
    // --bits 16` gives 0 and 1.
    if (opt.channels) settings.AudioChannels = *opt.channels == 2 ? 1 : 0;
    if (opt.bits) settings.AudioResolution = *opt.bits == 16 ? 1 : 0;

    // A rate from --rate has passed this range in TakeRate; one from the settings is checked here,
    // before a source format is built from it.
    if (!rateGiven && (settings.SampleRate < kMinRateHz || settings.SampleRate > kMaxRateHz)) {
        std::fprintf(stderr, "tessaly formats: SampleRate=%d in %s is not a rate from %d to %d Hz; give --rate\n",
                     settings.SampleRate, ResolveProfilePath(kSettingsFile).c_str(), kMinRateHz, kMaxRateHz);
        return kExitFailure;
    }
    const WAVEFORMATEX source = CaptureFormatFromSettings(settings);
    std::vector<AcmFormatDetails> formats;
    // The flags ask for formats that `source` can be converted to and that have its channel count.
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
