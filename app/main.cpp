// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tessaly %s\n", TESSALY_VERSION);
        return 0;
    }
    std::printf("Usage: tessaly [--input SRC] | record OUT.WAV [options] | formats | --help | --version\n");
    return 0;
}
