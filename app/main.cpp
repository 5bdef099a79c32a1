// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstdio>
#include <cstring>

#include "app/formats_command.h"
#include "app/record_command.h"
#include "app/winmain.h"

namespace {

void PrintUsage(FILE* to) {
    std::fprintf(to,
                 "Usage:\n"
                 "  tessaly [--input SRC]              the Recorder Status window\n"
                 "  tessaly record OUT.WAV [options]   record without a window\n"
                 "  tessaly formats                    list the compression formats on offer\n"
                 "  tessaly --help | --version\n"
                 "SRC is default, demo or file:PATH. `tessaly record --help` lists the record options.\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tessaly %s\n", TESSALY_VERSION);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        PrintUsage(stdout);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "record") == 0) return RunRecordCommand(argc, argv);
    if (argc == 1 || std::strcmp(argv[1], "--input") == 0) return WinMain(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "formats") == 0) return RunFormatsCommand(argc, argv);
    PrintUsage(stderr);
    return 2;
}
