// SPDX-License-Identifier: GPL-3.0-or-later
// The options of `tessaly record`: one table, their checks with it.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "signal/auto_squelch.h"
#include "transmissions/health_events.h"
#include "transmissions/rotation.h"
#include "transmissions/transmission_file.h"

struct RecordOptions {
    std::string output;
    std::string input = "default";
    std::optional<double> durationSeconds;
    std::string durationText;  // as given, for the closing line
    std::optional<double> startEpochSeconds;
    std::string format;
    std::optional<int> rate, channels, bits, squelch, delayMs, pip, antiClip;
    // --squelch beyond a whole percent: a decimal or a level in dBFS, as a
    // percent of full scale; or the automatic squelch with its margin.
    std::optional<double> squelchPercent;
    bool squelchAuto = false;
    double autoMarginDb = kAutoMarginDbDefault;
    bool realtime = false;
    bool quiet = false;
    bool overwrite = false;
    RotatePeriod rotate = RotatePeriod::None;
    std::optional<KeepFree> keepFree;
    double keepDays = 0;  // 0: no age limit
    std::string splitFolder;
    std::optional<SplitFormat> splitFormat;
    std::optional<bool> splitSeparate;
    std::optional<double> splitMinSeconds;  // --split-min-duration
    bool verbose = false;
    std::string onTransmission;
    std::string onEvent;
    HealthAlerts alerts;
    int retries = 0;
};

void PrintRecordUsage(FILE* to);

// Takes argv[2...] and checks the options against each other. Returns an
// empty text on success, else what is wrong (a usage error).
std::string ParseRecordOptions(int argc, char** argv, RecordOptions* opt);
