// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/devices_command.h"

#include <cstdio>
#include <string>
#include <vector>

#include "app/command_options.h"
#include "platform/wavein.h"

namespace {

// Prints one stdout line for each sound input that ListCaptureDevices reports, and treats a failed
// listing and an empty one alike: exit 1, with a stderr message that ends in the ways to record
// without a device.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr const char* kWithoutADevice =
    "`tessaly record OUT --input demo` (a built-in scanner feed) or `--input file:PATH` (a WAV file) work "
    "without one";

void PrintDevicesUsage(FILE* to) {
    std::fprintf(to,
                 "Usage: tessaly devices\n"
                 "Lists INDEX  NAME  HOST-API  CHANNELS  RATE for every sound input; `*` marks the default.\n"
                 "Record from one with --input device:INDEX or --input device:NAME (a unique part of it).\n");
}

}  // namespace

int RunDevicesCommand(int argc, char** argv) {
    if (AsksForHelp(argc, argv, 2)) {
        PrintDevicesUsage(stdout);
        return kExitOk;
    }
    // Help was looked for among all the arguments first, so `devices x --help` still prints it;
    // otherwise one extra word is enough to be refused, with or without a dash.
    if (argc > 2) return PrintUsageError("devices", std::string("unknown option '") + argv[2] + "'");
    const Result<std::vector<CaptureDevice>> listed = ListCaptureDevices();
    if (listed.failed()) {
        std::fprintf(stderr, "tessaly devices: %s; %s\n", listed.error().message.c_str(), kWithoutADevice);
        return kExitFailure;
    }
    const std::vector<CaptureDevice>& devices = listed.value();
    if (devices.empty()) {
        std::fprintf(stderr, "tessaly devices: no sound input found; %s\n", kWithoutADevice);
        return kExitFailure;
    }
    for (const CaptureDevice& d : devices) {
        // Inputs other than the default get a space for the mark, so the names line up as long as
        // the index has at most three digits.
        std::printf("%3d%s %s  %s  %d ch  %.0f Hz\n", d.index, d.isDefault ? "*" : " ", d.name.c_str(),
                    d.hostApi.c_str(), d.inputChannels, d.defaultRate);
    }
    return kExitOk;
}
