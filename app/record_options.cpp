// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/record_options.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "app/command_options.h"
#include "app/transmission_hook.h"
#include "platform/acm.h"
#include "platform/ffmpeg.h"
#include "platform/numbers.h"
#include "platform/system.h"
#include "settings/settings.h"
#include "transmissions/split_folder.h"

namespace {

// Turns the command line of a recording run into a RecordOptions, or into one sentence saying what
// is wrong with it. A table pairs the name, value hint, default and help text of an option with a
// small taker function that checks the value and stores it; the same table yields the printed
// help. Takers and checks share one convention: an empty string means success, anything else is
// the message for the user. ParseRecordOptions runs the table first, then the checks that need
// several options at once, since options may come in any order. After an error the options can be
// partly filled.
constexpr int kMaxSquelchDelayMs = 3600000;
// --duration: a year at most. Beyond it nobody means a number (1e308, inf),
// and S x rate would no longer be a frame count the input can be held to.
constexpr double kMaxDurationSeconds = 366.0 * 24 * 3600;
// The message in TakeRetry spells this limit out as 100, so the two have to change together.
constexpr int kMaxHookRetries = 100;

using Row = OptionRow<RecordOptions>;

// A value taken as it is.
template <std::string RecordOptions::*Field>
std::string TakeText(const char* value, RecordOptions* opt) {
    // Nothing is checked here, and an empty value is stored too. The later checks read an empty
    // string as "not given", so an empty --split counts as no --split at all.
    opt->*Field = value;
    return {};
}

template <bool RecordOptions::*Field>
std::string TakeFlag(const char*, RecordOptions* opt) {
    // The value pointer is left unread, because the rows that use this taker have no value hint in
    // the table.
    opt->*Field = true;
    return {};
}

// A whole number from `low` to `high`, else `problem`.
std::string TakeInt(const char* value, int low, int high, std::optional<int>* field, const std::string& problem) {
    // The number goes through a local, so a refused value leaves the field as it was. An optional
    // that stays empty tells "not given" apart from a given 0, which --pip and --anticlip need.
    int n = 0;
    if (!ParseIntIn(value, low, high, &n)) return problem;
    *field = n;
    return {};
}

std::string TakeRate(const char* value, RecordOptions* opt) {
    // The limits come from the capture constants, and the message is built for this option's name.
    return TakeInt(value, kMinCaptureRateHz, kMaxCaptureRateHz, &opt->rate, RateProblem("--rate"));
}

std::string TakeChannels(const char* value, RecordOptions* opt) {
    return TakeInt(value, 1, 2, &opt->channels, "--channels needs 1 or 2");
}

std::string TakeBits(const char* value, RecordOptions* opt) {
    constexpr const char* kProblem = "--bits needs 8 or 16";
    // The range alone lets 9 to 15 through: 12 is stored by TakeInt and then refused by the next
    // test, so after that error bits still holds 12. The dereference relies on problem being
    // empty, which means TakeInt has set the field.
    std::string problem = TakeInt(value, 8, 16, &opt->bits, kProblem);
    if (problem.empty() && *opt->bits != 8 && *opt->bits != 16) problem = kProblem;
    return problem;
}

// A decimal and nothing after it but `suffix` (any case), if one is given.
bool ParseNumberWith(const std::string& text, const char* suffix, double* value) {
    double v = 0;
    std::string_view rest;
    if (!ParseDecimalPrefix(text, &v, &rest)) return false;
    // The suffix may be missing, so "12" and "12dB" both pass with "dB". With an empty suffix,
    // anything after the number fails. The rest is copied into a string because strcasecmp needs a
    // terminating null, which a string_view does not promise.
    if (!rest.empty() && strcasecmp(std::string(rest).c_str(), suffix) != 0) return false;
    *value = v;
    return true;
}

bool EndsWithNoCase(const std::string& text, const char* suffix) {
    const size_t n = std::strlen(suffix);
    // The text must be longer than the suffix, so a bare "dB" with no number before it does not
    // count.
    return text.size() > n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// A whole percent as before; a decimal percent; a level in dBFS (-42dB);
// or auto with an optional margin (auto:12dB).
std::string TakeSquelch(const char* value, RecordOptions* opt) {
    constexpr double kLowestDbfs = -96.0;  // the 16-bit scale's one step
    const std::string text = value;
    // The three ways to give a level live in separate fields. Clearing them all first keeps an
    // earlier --squelch from surviving beside a later one: after "auto" and then "5", only squelch
    // is set.
    opt->squelch.reset();
    opt->squelchPercent.reset();
    opt->squelchAuto = false;
    // The word auto has to be in lower case, unlike the dB suffixes; rfind from position 0 is a
    // test for a prefix.
    if (text == "auto" || text.rfind("auto:", 0) == 0) {
        double margin = kAutoMarginDbDefault;
        // The test for plain "auto" must come first: that text has four characters, and substr(5)
        // on it would throw. For "auto:12dB" it skips the five characters of "auto:" and leaves
        // "12dB". The 1 and 40 in the message are typed out, so they have to follow the margin
        // constants.
        if (text != "auto" &&
            (!ParseNumberWith(text.substr(5), "dB", &margin) || margin < kAutoMarginDbMin || margin > kAutoMarginDbMax))
            return "--squelch auto:MARGIN needs a margin from 1 to 40 dB (auto:12dB), not '" + text + "'";
        opt->squelchAuto = true;
        opt->autoMarginDb = margin;
        return {};
    }
    std::string problem =
        "--squelch needs a percentage from 0 to 100 (5, 2.5), a level in dBFS from -96 to 0 (-42dB) or auto "
        "(auto:12dB), not '" +
        text + "'";
    double number = 0;
    if (EndsWithNoCase(text, "dBFS") || EndsWithNoCase(text, "dB")) {
        // ParseNumberWith compares everything after the number, so it needs the exact ending found
        // here: "-42dBFS" would fail against "dB".
        const char* suffix = EndsWithNoCase(text, "dBFS") ? "dBFS" : "dB";
        if (!ParseNumberWith(text, suffix, &number) || number < kLowestDbfs || number > 0) return problem;
        // Decibels become a percentage of full-scale amplitude, 20 dB for each factor of ten: 0
        // gives 100, -20 gives 10 and -42 gives about 0.79.
        opt->squelchPercent = 100.0 * std::pow(10.0, number / 20.0);
        return {};
    }
    int whole = 0;
    // Whole numbers are tried before decimals, so "5" lands in squelch while "2.5" falls through
    // to squelchPercent. A number out of range, such as 150, fails here and again at the decimal
    // test, which returns the problem.
    if (ParseIntIn(value, 0, 100, &whole)) {
        opt->squelch = whole;
        return {};
    }
    if (!ParseNumberWith(text, "", &number) || number < 0 || number > 100) return problem;
    opt->squelchPercent = number;
    return {};
}

// The Options window's minimum: below it the pre-roll would be written
// again at nearly every frame.
std::string TakeDelay(const char* value, RecordOptions* opt) {
    // The upper end, 3600000 ms, is one hour. Both limits in the message are built from the
    // constants, so they stay in step with the check.
    return TakeInt(value, kSquelchDelayTimeMsMinimum, kMaxSquelchDelayMs, &opt->delayMs,
                   "--delay needs milliseconds from " + std::to_string(kSquelchDelayTimeMsMinimum) + " to " +
                       std::to_string(kMaxSquelchDelayMs));
}

std::string TakePip(const char* value, RecordOptions* opt) {
    return TakeInt(value, 0, 1, &opt->pip, "--pip needs 0 or 1");
}

std::string TakeAntiClip(const char* value, RecordOptions* opt) {
    return TakeInt(value, 0, 1, &opt->antiClip, "--anticlip needs 0 or 1");
}

std::string TakeAlert(const char* value, const char* name, double* seconds) {
    // The parser writes straight into the caller's field; the name only serves the message, so the
    // three alert options can share this code.
    if (!ParseAlertDuration(value, seconds))
        return std::string(name) + " needs a duration: seconds, or a number followed by s, m, h or d (90s, 10m, 2h)";
    return {};
}

std::string TakeAlertSilence(const char* value, RecordOptions* opt) {
    return TakeAlert(value, "--alert-silence", &opt->alerts.silenceSeconds);
}

std::string TakeAlertOpen(const char* value, RecordOptions* opt) {
    return TakeAlert(value, "--alert-open", &opt->alerts.openSeconds);
}

std::string TakeAlertDead(const char* value, RecordOptions* opt) {
    return TakeAlert(value, "--alert-dead", &opt->alerts.deadSeconds);
}

std::string TakeDuration(const char* value, RecordOptions* opt) {
    double d = 0;
    // The range test is written as a negation so that a NaN, for which both comparisons are false,
    // is refused as well. The cast to long makes the message show 31622400 without decimals.
    if (!ParseDecimal(value, &d) || !(d > 0 && d <= kMaxDurationSeconds))
        return "--duration needs seconds above 0, at most " + std::to_string(static_cast<long>(kMaxDurationSeconds)) +
            " (366 days), not '" + value + "'";
    opt->durationSeconds = d;
    // The text is kept as typed beside the parsed number.
    opt->durationText = value;
    return {};
}

std::string TakeStart(const char* value, RecordOptions* opt) {
    double epoch = 0;
    if (!ParseIsoTime(value, &epoch))
        return "--start needs an ISO 8601 date and time, as 2026-03-04T05:06:07 (Z or +01:00 for a zone)";
    opt->startEpochSeconds = epoch;
    return {};
}

std::string TakeRotate(const char* value, RecordOptions* opt) {
    // None doubles as "not given yet", so a second --rotate is an error even with the same value.
    // The other takers here overwrite what an earlier use stored.
    if (opt->rotate != RotatePeriod::None) return "--rotate is given twice";
    const std::string v = value;
    if (v != "hourly" && v != "daily") return "--rotate needs hourly or daily";
    // Only the two accepted words get this far, so whatever is not hourly is daily.
    opt->rotate = v == "hourly" ? RotatePeriod::Hourly : RotatePeriod::Daily;
    return {};
}

std::string TakeKeepFree(const char* value, RecordOptions* opt) {
    // Parsing into a local keeps a refused value out of the options.
    KeepFree keep;
    if (!ParseKeepFree(value, &keep)) return "--keep-free needs a size (500M, 2G) or a percentage (10%)";
    opt->keepFree = keep;
    return {};
}

std::string TakeKeepDays(const char* value, RecordOptions* opt) {
    double days = 0;
    // Fractions of a day are accepted. Zero must be refused, because ParseRecordOptions takes
    // keepDays above 0 as the sign that the option was given.
    if (!ParseDecimal(value, &days) || !(days > 0)) return "--keep-days needs a positive number of days";
    opt->keepDays = days;
    return {};
}

std::string TakeSplitFormat(const char* value, RecordOptions* opt) {
    // The starting value is only a placeholder for the parser to overwrite. CheckCombinations
    // looks at whether splitFormat is set, so even an explicit wav needs --split.
    SplitFormat format = SplitFormat::Wav;
    if (!ParseSplitFormat(value, &format)) return "--split-format needs wav, flac, mp3 or opus";
    opt->splitFormat = format;
    return {};
}

std::string TakeSplitChannels(const char* value, RecordOptions* opt) {
    if (std::strcmp(value, "together") != 0 && std::strcmp(value, "separate") != 0)
        return "--split-channels needs together or separate";
    opt->splitSeparate = std::strcmp(value, "separate") == 0;
    return {};
}

std::string TakeSplitMinDuration(const char* value, RecordOptions* opt) {
    double seconds = 0;
    // Zero is allowed here, unlike for --duration, and is the default the help names. The empty
    // suffix means that "2s" is refused.
    if (!ParseNumberWith(value, "", &seconds) || seconds < 0 || seconds > kMaxDurationSeconds)
        return "--split-min-duration needs seconds from 0 to " +
            std::to_string(static_cast<long>(kMaxDurationSeconds)) + " (0.5, 2), not '" + value + "'";
    opt->splitMinSeconds = seconds;
    return {};
}

std::string TakeRetry(const char* value, RecordOptions* opt) {
    int n = 0;
    if (!ParseIntIn(value, 0, kMaxHookRetries, &n)) return "--retry needs a count from 0 to 100";
    opt->retries = n;
    return {};
}

// The table; its order is the help's.
constexpr Row kRecordOptions[] = {
    {{"--input", "SRC", "default", "default, device:INDEX, device:NAME, demo or file:PATH"},
     TakeText<&RecordOptions::input>},
    {{"--duration", "SECONDS", "until the input ends", "stop after this much captured audio (one frame to 366 days)"},
     TakeDuration},
    {{"--format", "NAME", "the capture format", "compress with a format from `tessaly formats`"},
     TakeText<&RecordOptions::format>},
    {{"--rate", "HZ", "a file's own, else the setting", "capture sample rate, 1000 to 192000"}, TakeRate},
    {{"--channels", "1|2", "a file's own, else the setting", "capture channels"}, TakeChannels},
    {{"--bits", "8|16", "a file's own, else the setting", "capture bits per sample"}, TakeBits},
    {{"--squelch", "LEVEL", "the setting",
      "squelch threshold: percent of full scale (5, 2.5), a level in dBFS (-42dB), or auto[:MARGIN] to follow the "
      "noise floor (auto, auto:12dB)"},
     TakeSquelch},
    {{"--delay", "MS", "the setting", "squelch delay (hang time), 30 ms or more"}, TakeDelay},
    {{"--pip", "0|1", "the setting", "beep at the start of each transmission"}, TakePip},
    {{"--anticlip", "0|1", "the setting", "keep 30 ms before each opening (40 ms with --squelch auto)"}, TakeAntiClip},
    {{"--start", "TIME", "a BWF origination time, else the file's time minus its length",
      "a file's start, ISO 8601 (2026-03-04T05:06:07, Z or +01:00 for a zone)"},
     TakeStart},
    {{"--realtime", nullptr, "off", "pace a file or demo source at the capture rate"},
     TakeFlag<&RecordOptions::realtime>},
    {{"--rotate", "hourly|daily", "one file",
      "OUT is a strftime pattern; a new file each hour or day, between transmissions"},
     TakeRotate},
    {{"--keep-free", "SIZE|PERCENT", "none",
      "with --rotate: delete this pattern's oldest finished recordings (with their --split files) to keep that "
      "much free"},
     TakeKeepFree},
    {{"--keep-days", "DAYS", "no age limit",
      "with --rotate: delete this pattern's recordings (with their --split files) finished more than DAYS ago"},
     TakeKeepDays},
    {{"--quiet", nullptr, "off", "no status or summary line, only errors and deletions on stderr"},
     TakeFlag<&RecordOptions::quiet>},
    {{"--split", "DIR", "none",
      "also write each transmission as a file of its own into DIR, which may name folders by the transmission's "
      "start (calls/%Y/%m/%d)"},
     TakeText<&RecordOptions::splitFolder>},
    {{"--split-format", "F", "wav", "wav, flac, mp3 or opus for --split"}, TakeSplitFormat},
    {{"--split-channels", "together|separate", "together",
      "with --split: a stereo transmission as one file, or a mono file _L/_R of each channel that spoke"},
     TakeSplitChannels},
    {{"--split-min-duration", "S", "0",
      "with --split: no file and no --on-transmission run for a transmission shorter than S seconds (the "
      "recording keeps it)"},
     TakeSplitMinDuration},
    {{"--on-transmission", "PROGRAM", "none",
      "run PROGRAM with each --split file (its index object in TESSALY_TRANSMISSION)"},
     TakeText<&RecordOptions::onTransmission>},
    {{"--overwrite", nullptr, "off", "replace an existing OUT.WAV, its log and its index"},
     TakeFlag<&RecordOptions::overwrite>},
    {{"--on-event", "PROGRAM", "none", "run PROGRAM for each health event (its name in TESSALY_EVENT)"},
     TakeText<&RecordOptions::onEvent>},
    {{"--alert-silence", "DURATION", "off", "health event when no transmission is heard for this long (90s, 10m, 2h)"},
     TakeAlertSilence},
    {{"--alert-open", "DURATION", "off", "health event when one transmission stays open this long (a stuck squelch)"},
     TakeAlertOpen},
    {{"--alert-dead", "DURATION", "off",
      "health event when the input is flat (digital silence or one level) this long"},
     TakeAlertDead},
    {{"--retry", "N", "0",
      "try a failed --on-transmission or --on-event run again up to N times, waiting longer each time"},
     TakeRetry},
    {{"--verbose", nullptr, "off", "let FFmpeg's own messages through"}, TakeFlag<&RecordOptions::verbose>},
};

std::string TakeOutput(const std::string& arg, RecordOptions* opt) {
    // An empty output stands for "none yet", the same reading ParseRecordOptions uses when it
    // reports a missing file.
    if (!opt->output.empty()) return "more than one output file: '" + arg + "'";
    opt->output = arg;
    return {};
}

bool HasArgument(const std::string& input, const char* prefix) {
    const size_t n = std::strlen(prefix);
    // Something must follow the prefix: "file:" alone is refused, "file:a" passes.
    return input.size() > n && input.compare(0, n, prefix) == 0;
}

// What needs another option, and the input's form.
std::string CheckCombinations(const RecordOptions& opt) {
    // The choice below tests the options in the same order as this condition, so its last branch
    // can only mean --on-transmission. With several of them given, the first in that order is
    // named.
    if (opt.splitFolder.empty() &&
        (opt.splitFormat || opt.splitSeparate || opt.splitMinSeconds || !opt.onTransmission.empty()))
        return std::string(opt.splitFormat           ? "--split-format"
                               : opt.splitSeparate   ? "--split-channels"
                               : opt.splitMinSeconds ? "--split-min-duration"
                                                     : "--on-transmission") +
            " needs --split DIR";
    // This call is made without --split too, so CheckSplitFolder has to accept an empty folder.
    if (std::string problem = CheckSplitFolder(opt.splitFolder); !problem.empty()) return problem;
    const std::string& in = opt.input;
    if (in != "default" && in != "demo" && !HasArgument(in, "file:") && !HasArgument(in, "device:"))
        return "unknown input '" + in + "' (default, device:INDEX, device:NAME, demo or file:PATH)";
    // The input is known to have one of the accepted forms by now, so the bare prefix is enough to
    // recognise a file.
    if (opt.startEpochSeconds && in.rfind("file:", 0) != 0) return "--start is for a file input (file:PATH)";
    if (opt.keepFree && opt.rotate == RotatePeriod::None) return "--keep-free works with --rotate";
    // A count of 0 is the default and asks for nothing, so --retry 0 passes without a program.
    if (opt.retries > 0 && opt.onTransmission.empty() && opt.onEvent.empty())
        return "--retry works with --on-transmission or --on-event";
    return {};
}

// A program that can't be run is found out now, not at the first
// transmission hours later; nothing has been created yet.
std::string CheckPrograms(const RecordOptions& opt) {
    // The loop runs over pointers so that the address tells which option is at fault. Comparing
    // the texts would not do, as both options may name the same program.
    for (const std::string* program : {&opt.onTransmission, &opt.onEvent}) {
        if (program->empty()) continue;
        if (std::string problem = HookProgramProblem(*program); !problem.empty())
            return std::string(program == &opt.onEvent ? "--on-event" : "--on-transmission") + ": " + problem;
    }
    return {};
}

std::string CheckFormatName(const std::string& format) {
    if (format.empty()) return {};
    const std::vector<std::string> names = AcmFormatNames();
    // Without FFmpeg only PCM is on offer; the run says so.
    const bool coded = format.rfind("pcm-", 0) != 0;
    // FFmpeg is opened only for a name that is not in the list and does not start with "pcm-". If
    // opening fails, such a name is let through, because the list can't settle whether it exists.
    // An unlisted "pcm-" name is refused either way.
    if (std::find(names.begin(), names.end(), format) != names.end() || (coded && OpenFfmpeg().failed())) return {};
    std::string list;
    for (const std::string& name : names) list += "\n  " + name;
    return "unknown format '" + format + "'; `tessaly formats` lists these:" + list;
}

}  // namespace

void PrintRecordUsage(FILE* to) {
    // The help is taken from the option table at compile time, so a new row shows up in it without
    // any change here.
    static constexpr auto kHelp = HelpOf(kRecordOptions);
    PrintOptionTable(to, "tessaly record OUT.WAV [options]", "", kHelp);
}

std::string ParseRecordOptions(int argc, char** argv, RecordOptions* opt) {
    // Parsing starts at index 2, after the program and the word "record". TakeOutput receives the
    // arguments that are not options.
    if (std::string problem = ParseByTable<RecordOptions>(argc, argv, 2, kRecordOptions, opt, TakeOutput);
        !problem.empty())
        return problem;
    if (opt->output.empty()) return "no output file given";
    if (std::string problem = CheckCombinations(*opt); !problem.empty()) return problem;
    if (std::string problem = CheckPrograms(*opt); !problem.empty()) return problem;
    // This can't be tested in TakeKeepDays, since --rotate may come later on the command line.
    if (opt->keepDays > 0 && opt->rotate == RotatePeriod::None) return "--keep-days works with --rotate";
    if (opt->rotate != RotatePeriod::None) {
        // The output is held to the rules for a pattern only when rotating; otherwise it is taken
        // as a plain file name.
        if (std::string problem = CheckRotationPattern(opt->output); !problem.empty()) return problem;
    }
    // The format comes last, as this check may have to open FFmpeg; a mistake found earlier
    // returns without that.
    return CheckFormatName(opt->format);
}
