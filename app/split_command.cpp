// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/split_command.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "transmissions/split.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;

void PrintSplitUsage(FILE* to) {
    std::fprintf(to,
                 "Usage: tessaly split REC.WAV [options]\n"
                 "  --dir DIR            where the files go (default: a folder named as REC beside it)\n"
                 "  --format F           wav (the exact samples), flac, mp3 or opus (default: wav)\n"
                 "  --min-duration S     leave out transmissions shorter than S seconds\n"
                 "  --channels C         together (default) or separate: a stereo recording's transmission\n"
                 "                       as a mono file of each channel that spoke, named ..._L / ..._R\n"
                 "  --overwrite          replace files of an earlier split instead of going on from it\n"
                 "  --verbose            let FFmpeg's own messages through\n");
}

using Options = SplitOptions;

// 0 when the options are taken, else the exit code (usage printed).
int ParseOptions(int argc, char** argv, Options* opt) {
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            PrintSplitUsage(stdout);
            return -1;
        }
        const bool takesValue = arg == "--dir" || arg == "--format" || arg == "--min-duration" || arg == "--channels";
        if (takesValue && i + 1 >= argc) {
            std::fprintf(stderr, "tessaly split: %s needs a value\n", arg.c_str());
            return kExitUsage;
        }
        if (arg == "--dir") {
            opt->folder = argv[++i];
        } else if (arg == "--format") {
            if (!ParseSplitFormat(argv[++i], &opt->format)) {
                std::fprintf(stderr, "tessaly split: --format needs wav, flac, mp3 or opus\n");
                return kExitUsage;
            }
        } else if (arg == "--min-duration") {
            char* end = nullptr;
            const char* value = argv[++i];
            opt->minDurationSeconds = std::strtod(value, &end);
            if (end == value || *end != '\0' || !(opt->minDurationSeconds >= 0)) {
                std::fprintf(stderr, "tessaly split: --min-duration needs a number of seconds\n");
                return kExitUsage;
            }
        } else if (arg == "--channels") {
            const std::string value = argv[++i];
            if (value != "together" && value != "separate") {
                std::fprintf(stderr, "tessaly split: --channels needs together or separate\n");
                return kExitUsage;
            }
            opt->separate = value == "separate";
        } else if (arg == "--verbose") {
            opt->verbose = true;
        } else if (arg == "--overwrite") {
            opt->overwrite = true;
        } else if (arg.rfind("--", 0) == 0) {
            std::fprintf(stderr, "tessaly split: unknown option '%s'\n", arg.c_str());
            PrintSplitUsage(stderr);
            return kExitUsage;
        } else if (!opt->recording.empty()) {
            std::fprintf(stderr, "tessaly split: more than one recording: '%s'\n", arg.c_str());
            return kExitUsage;
        } else {
            opt->recording = arg;
        }
    }
    if (opt->recording.empty()) {
        std::fprintf(stderr, "tessaly split: no recording given\n");
        PrintSplitUsage(stderr);
        return kExitUsage;
    }
    return 0;
}

}  // namespace

int RunSplitCommand(int argc, char** argv) {
    Options opt;
    if (const int code = ParseOptions(argc, argv, &opt); code != 0) return code < 0 ? kExitOk : code;
    return SplitRecording(opt);
}
