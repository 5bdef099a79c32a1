// SPDX-License-Identifier: GPL-3.0-or-later
// The commands' options as tables: each row carries the option's name, its
// argument, its default and its help, and the check that takes its value,
// so that what an option accepts is written in one place. The conventions
// every command shares live here too: `-h` is `--help`, the help goes to
// stdout with its columns aligned, and a usage error is one line and a
// pointer to the help, exit 2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <span>
#include <string>

constexpr int kExitUsage = 2;

// The capture rates a command line may ask for.
constexpr int kMinCaptureRateHz = 1000;
constexpr int kMaxCaptureRateHz = 192000;

// An option's help as the help shows it.
struct OptionHelp {
    const char* name;  // "--rate", or the name of an argument ("DIR")
    const char* valueName;  // "HZ"; nullptr for a flag
    const char* defaultValue;  // said as "(default: ...)"; nullptr: nothing to say
    const char* help;
};

// One row of a command's table. `take` checks the value (nullptr for a flag)
// and stores it in the options; it returns what is wrong, empty when taken.
template <class Options>
struct OptionRow {
    OptionHelp text;
    std::string (*take)(const char* value, Options* options);
};

// What a command line came to.
enum class ParseOutcome { Run, Help, UsageError };

// "Usage: ..." and the options, aligned, on `to`. `intro` (may be empty)
// follows the usage line.
void PrintOptionTable(FILE* to, const std::string& usageLine, const std::string& intro,
                      std::span<const OptionHelp> rows);

// The error line and the pointer to the help on stderr; returns kExitUsage.
int PrintUsageError(const std::string& command, const std::string& problem);

// Whether argv from `first` on asks for the help.
bool AsksForHelp(int argc, char** argv, int first);

// Integer parsing shared by the tables: the whole text, within the range.
bool ParseIntIn(const char* text, int low, int high, int* out);

// "--NAME needs a rate from 1000 to 192000", the rate range said once.
std::string RateProblem(const char* optionName);

// Takes argv from `first` on by the table. Arguments not starting with
// "--" go to `positional` (which returns what is wrong with one, or empty).
// Returns the problem, empty when every argument was taken.
template <class Options>
std::string ParseByTable(int argc, char** argv, int first, std::span<const OptionRow<Options>> rows, Options* options,
                         std::string (*positional)(const std::string& arg, Options* options)) {
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            if (std::string problem = positional(arg, options); !problem.empty()) return problem;
            continue;
        }
        const OptionRow<Options>* row = nullptr;
        for (const OptionRow<Options>& r : rows)
            if (arg == r.text.name) row = &r;
        if (row == nullptr) return "unknown option '" + arg + "'";
        const char* value = nullptr;
        if (row->text.valueName != nullptr) {
            if (i + 1 >= argc) return arg + " needs a value";
            value = argv[++i];
        }
        if (std::string problem = row->take(value, options); !problem.empty()) return problem;
    }
    return {};
}

// The help lines of a table, in its order.
template <class Options, size_t N>
constexpr std::array<OptionHelp, N> HelpOf(const OptionRow<Options> (&rows)[N]) {
    std::array<OptionHelp, N> help{};
    for (size_t k = 0; k < N; ++k) help[k] = rows[k].text;
    return help;
}
