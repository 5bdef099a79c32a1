// SPDX-License-Identifier: GPL-3.0-or-later
#include "transmissions/record_progress.h"

#include <gtest/gtest.h>

#include <string>

namespace {

ProgressFigures Live(bool autoSquelch) {
    ProgressFigures f;
    f.rate = 48000;
    f.processedFrames = 48000ull * 3723;
    f.writtenFrames = 48000ull * 125;
    f.levelPercent = 42;
    f.transmissions = 1234;
    f.autoSquelch = autoSquelch;
    f.floorDb = -52.25;
    f.thresholdDb = -48.25;
    f.open = true;
    return f;
}

ProgressFigures File(bool autoSquelch) {
    ProgressFigures f = Live(autoSquelch);
    f.totalFrames = 48000ull * 36000;
    f.wallSeconds = 12.5;
    return f;
}

// Every form of the line fits the terminal without wrapping, and the figures
// a user watches for (the count of transmissions, the gate's state, where a
// file is) survive down to a narrow terminal.
TEST(ProgressLine, FitsTheTerminalAndKeepsWhatMatters) {
    struct Case {
        const char* name;
        ProgressFigures figures;
        std::string always;  // found at every width
    };
    const Case cases[] = {
        {"live", Live(false), "1234"},
        {"live, auto", Live(true), "open"},
        {"file", File(false), "1234"},
        {"file, auto", File(true), "open"},
    };
    for (const Case& c : cases) {
        const std::string full = ProgressLine(c.figures);
        EXPECT_EQ(ProgressLine(c.figures, 0), full) << c.name;
        EXPECT_EQ(ProgressLine(c.figures, full.size() + 1), full) << c.name << ": fits, unchanged";
        EXPECT_LT(ProgressLine(c.figures, full.size()).size(), full.size()) << c.name << ": the last column is spare";
        for (size_t columns : {132u, 100u, 80u, 60u, 50u, 40u}) {
            const std::string line = ProgressLine(c.figures, columns);
            EXPECT_LT(line.size(), columns) << c.name << " at " << columns << ": " << line;
            if (columns >= 50) {
                EXPECT_NE(line.find(c.always), std::string::npos) << c.name << ": " << line;
            }
        }
        EXPECT_LT(ProgressLine(c.figures, 10).size(), 10u) << c.name;
    }
    // At 80 columns the automatic squelch's figures are all there, shortened.
    const std::string at80 = ProgressLine(Live(true), 80);
    for (const char* part : {"elapsed 01:02:03", "42%", "1234", "-52.2", "-48.2", "open"})
        EXPECT_NE(at80.find(part), std::string::npos) << part << " in " << at80;
}

TEST(SummaryLine, RoundsTheKeptTimeAsTheLogDoes) {
    ProgressFigures f;
    f.rate = 8000;
    f.transmissions = 1;
    f.writtenFrames = 8000 * 4 + 7680;  // 4.96 s, which the log shows as 000005.0
    f.processedFrames = 8000 * 59 + 7999;
    EXPECT_EQ(SummaryLine(f, ""), "1 transmission, kept 00:00:05 of 00:01:00 (8%)");
    f.writtenFrames = 8000 * 4 + 3999;  // 4.4999 s: 000004.5 in the log, 4 s here
    EXPECT_EQ(SummaryLine(f, "stopped by SIGINT"), "1 transmission, kept 00:00:04 of 00:01:00 (7%), stopped by SIGINT");
}

}  // namespace
