// SPDX-License-Identifier: GPL-3.0-or-later
// The commands without a window. The window is a program of its own
// (app/window_main.cpp), which the `tessaly` command starts without a
// command or with --input.
#include <cstdio>
#include <cstring>

#include "app/command_options.h"
#include "app/devices_command.h"
#include "app/formats_command.h"
#include "app/record_command.h"
#include "app/split_command.h"
#include "capture/engine_state.h"

namespace {

void PrintUsage(FILE* to) {
    std::fprintf(to,
                 "Usage:\n"
                 "  tessaly [--input SRC]              the Recorder Status window\n"
                 "  tessaly record OUT.WAV [options]   record without a window\n"
                 "  tessaly formats                    list the compression formats on offer\n"
                 "  tessaly devices                    list the sound inputs\n"
                 "  tessaly split REC.WAV [options]    one file per transmission of a recording\n"
                 "  tessaly serve [DIR...] [options]   a page to browse, hear and follow the recordings\n"
                 "  tessaly --help | --version\n"
                 "SRC is default, device:INDEX, device:NAME, demo or file:PATH; without --input the window\n"
                 "records from the input chosen in its Options window.\n"
                 "`tessaly record --help` lists the record options.\n");
}

}  // namespace

int main(int argc, char** argv) {
    // The engine's state for the whole run, made before any thread starts.
    // Static, so that it outlives what runs after main returns (exit
    // handlers, the statics' destructors), as the engine's objects always have.
    static EngineState engine;
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tessaly %s\n", TESSALY_VERSION);
        return 0;
    }
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        PrintUsage(stdout);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "record") == 0) return RunRecordCommand(argc, argv);
    if (argc == 1 || std::strcmp(argv[1], "--input") == 0) {
        // Reached only when this program is started by its own path.
        std::fprintf(stderr, "tessaly: the window is started by the `tessaly` command\n");
        return kExitUsage;
    }
    if (std::strcmp(argv[1], "formats") == 0) return RunFormatsCommand(argc, argv);
    if (std::strcmp(argv[1], "devices") == 0) return RunDevicesCommand(argc, argv);
    if (std::strcmp(argv[1], "split") == 0) return RunSplitCommand(argc, argv);
    // `serve` is a program of its own, which the `tessaly` command starts.
    std::fprintf(stderr,
                 argv[1][0] == '-' ? "tessaly: unknown option '%s'\nTry 'tessaly --help'.\n"
                                   : "tessaly: unknown command '%s'\nTry 'tessaly --help'.\n",
                 argv[1]);
    return kExitUsage;
}
