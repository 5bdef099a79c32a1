// SPDX-License-Identifier: GPL-3.0-or-later
// The options of `tessaly record`: one table, their checks with it.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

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
    bool realtime = false;
    bool quiet = false;
    bool overwrite = false;
    RotatePeriod rotate = RotatePeriod::None;
    std::optional<KeepFree> keepFree;
    double keepDays = 0;  // 0: no age limit
    std::string splitFolder;
    std::optional<SplitFormat> splitFormat;
    std::optional<bool> splitSeparate;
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
