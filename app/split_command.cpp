// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/split_command.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/command_options.h"
#include "platform/numbers.h"
#include "transmissions/split.h"

namespace {

// Turns the command line into options and hands them to SplitRecording, whose result becomes the
// exit code. One table of rows serves both the parsing and the help text. Each Take function
// stores its value in the shared options and returns an empty string, or a message that
// ParseOptions passes to PrintUsageError.
constexpr int kExitOk = 0;

using Options = SplitOptions;
using Row = OptionRow<Options>;

std::string TakeFolder(const char* value, Options* opt) {
    opt->folder = value;
    return {};
}

std::string TakeFormat(const char* value, Options* opt) {
    if (!ParseSplitFormat(value, &opt->format)) return "--format needs wav, flac, mp3 or opus";
    return {};
}

std::string TakeMinDuration(const char* value, Options* opt) {
    // The negated comparison refuses a NaN as well as negative numbers, since NaN >= 0 is false; 0
    // itself passes.
    if (!ParseDecimal(value, &opt->minDurationSeconds) || !(opt->minDurationSeconds >= 0))
        return "--min-duration needs a number of seconds";
    return {};
}

std::string TakeChannels(const char* value, Options* opt) {
    const std::string v = value;
    if (v != "together" && v != "separate") return "--channels needs together or separate";
    opt->separate = v == "separate";
    return {};
}

std::string TakeOverwrite(const char*, Options* opt) {
    opt->overwrite = true;
    return {};
}

std::string TakeVerbose(const char*, Options* opt) {
    opt->verbose = true;
    return {};
}

std::string TakeRecording(const std::string& arg, Options* opt) {
    // An empty recording stands for none taken yet, which ParseOptions also relies on after
    // parsing.
    if (!opt->recording.empty()) return "more than one recording: '" + arg + "'";
    opt->recording = arg;
    return {};
}

constexpr Row kSplitOptions[] = {
    {{"--dir", "DIR", "a folder named as REC beside it", "where the files go"}, TakeFolder},
    {{"--format", "F", "wav", "wav (the exact samples), flac, mp3 or opus"}, TakeFormat},
    {{"--min-duration", "S", "0", "leave out transmissions shorter than S seconds"}, TakeMinDuration},
    {{"--channels", "C", "together",
      "together or separate: a stereo recording's transmission as a mono file of each channel that spoke, named "
      "..._L / ..._R"},
     TakeChannels},
    {{"--overwrite", nullptr, "off", "replace files of an earlier split instead of going on from it"}, TakeOverwrite},
    {{"--verbose", nullptr, "off", "let FFmpeg's own messages through"}, TakeVerbose},
};

void PrintSplitUsage(FILE* to) {
    static constexpr auto kHelp = HelpOf(kSplitOptions);
    PrintOptionTable(to, "tessaly split REC.WAV [options]", "", kHelp);
}

// 0 when the options are taken, else the exit code (-1: help shown).
int ParseOptions(int argc, char** argv, Options* opt) {
    // Looked for ahead of the parsing, so a request for help wins over a mistake elsewhere on the
    // line; 2 skips the program and the word split.
    if (AsksForHelp(argc, argv, 2)) {
        PrintSplitUsage(stdout);
        return -1;
    }
    std::string problem = ParseByTable<Options>(argc, argv, 2, kSplitOptions, opt, TakeRecording);
    // Asked only when parsing found no problem, so its message is not replaced.
    if (problem.empty() && opt->recording.empty()) problem = "no recording given";
    return problem.empty() ? 0 : PrintUsageError("split", problem);
}
}  // namespace

int RunSplitCommand(int argc, char** argv) {
    Options opt;
    // Help's -1 becomes 0 here, a usage error's positive code is returned as it is, and 0 goes on
    // to the split.
    if (const int code = ParseOptions(argc, argv, &opt); code != 0) return code < 0 ? kExitOk : code;
    return SplitRecording(opt);
}
