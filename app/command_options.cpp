// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/command_options.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/numbers.h"

namespace {

// The help fits a terminal of 80 columns. A name and argument wider than
// the name column start their help on the next line, so that one long
// option does not push every other row's help to the right.
constexpr size_t kLineWidth = 79;
constexpr size_t kIndent = 2;
constexpr size_t kGap = 2;
constexpr size_t kMaxNameColumn = 24;

std::string LeftColumn(const OptionHelp& row) {
    std::string left = row.name;
    if (row.valueName != nullptr) left += std::string(" ") + row.valueName;
    return left;
}

// The help and the default after it. Formatted rather than joined: a short
// text joined in code can end up cut into the program's instructions, where
// the package check reads its pieces as misspelt words.
std::string HelpWithDefault(const OptionHelp& row) {
    if (row.defaultValue == nullptr) return row.help;
    const int length = std::snprintf(nullptr, 0, "%s (default: %s)", row.help, row.defaultValue);
    std::string text(static_cast<size_t>(std::max(length, 0)), '\0');
    std::snprintf(text.data(), text.size() + 1, "%s (default: %s)", row.help, row.defaultValue);
    return text;
}

// The words of `text`, as lines of at most `width` characters (a longer
// word gets a line of its own).
std::vector<std::string> Wrap(const std::string& text, size_t width) {
    std::vector<std::string> lines(1);
    size_t at = 0;
    while (at < text.size()) {
        const size_t space = text.find(' ', at);
        const size_t end = space == std::string::npos ? text.size() : space;
        const std::string word = text.substr(at, end - at);
        at = end + 1;
        if (word.empty()) continue;
        if (!lines.back().empty() && lines.back().size() + 1 + word.size() > width) lines.emplace_back();
        if (!lines.back().empty()) lines.back() += ' ';
        lines.back() += word;
    }
    return lines;
}

}  // namespace

void PrintOptionTable(FILE* to, const std::string& usageLine, const std::string& intro,
                      std::span<const OptionHelp> rows) {
    std::fprintf(to, "Usage: %s\n", usageLine.c_str());
    if (!intro.empty()) std::fprintf(to, "%s\n", intro.c_str());
    size_t column = 0;
    for (const OptionHelp& row : rows) column = std::max(column, std::min(LeftColumn(row).size(), kMaxNameColumn));
    const size_t helpAt = kIndent + column + kGap;
    const size_t helpWidth = kLineWidth > helpAt ? kLineWidth - helpAt : 1;
    for (const OptionHelp& row : rows) {
        const std::string left = LeftColumn(row);
        const std::vector<std::string> lines = Wrap(HelpWithDefault(row), helpWidth);
        size_t first = 0;
        if (left.size() > column) {
            std::fprintf(to, "%*s%s\n", static_cast<int>(kIndent), "", left.c_str());
        } else {
            std::fprintf(to, "%*s%-*s%*s%s\n", static_cast<int>(kIndent), "", static_cast<int>(column), left.c_str(),
                         static_cast<int>(kGap), "", lines[0].c_str());
            first = 1;
        }
        for (size_t k = first; k < lines.size(); ++k)
            std::fprintf(to, "%*s%s\n", static_cast<int>(helpAt), "", lines[k].c_str());
    }
}

int PrintUsageError(const std::string& command, const std::string& problem) {
    std::fprintf(stderr, "tessaly %s: %s\nTry 'tessaly %s --help'.\n", command.c_str(), problem.c_str(),
                 command.c_str());
    return kExitUsage;
}

bool AsksForHelp(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    return false;
}

bool ParseIntIn(const char* text, int low, int high, int* out) {
    long long v = 0;
    if (!ParseWholeNumber(text, &v) || v < low || v > high) return false;
    *out = static_cast<int>(v);
    return true;
}

std::string RateProblem(const char* optionName) {
    return std::string(optionName) + " needs a rate from " + std::to_string(kMinCaptureRateHz) + " to " +
        std::to_string(kMaxCaptureRateHz);
}
