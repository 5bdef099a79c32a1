// SPDX-License-Identifier: GPL-3.0-or-later
// The `tessaly` command itself: answers --version alone and hands every
// other command to the program proper, which lies beside it in the build
// tree (libexec/tessaly/tessaly) or, installed, in the libexec folder; the
// window (no command, or --input) to its own program (tessaly-window); and
// `serve` to the page server (tessaly-serve). The commands link Qt's core
// (twenty libraries), the window its display and widgets too (fifty);
// loading them costs milliseconds that a version query need not pay, and a
// command the widgets' tens of milliseconds. The server's HTTP library pulls
// in OpenSSL and more, which a recording need not carry.
// Only paths next to this executable's own file are tried, never one taken
// from the environment, so nothing outside can choose what runs.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

// Plain C library calls only: the C++ library is one more to load.
namespace {

// The build tree's place first, then the installed one (from the install
// layout: "/../libexec/tessaly" for bin and libexec side by side).
constexpr const char* kProgramFolders[] = {"/libexec/tessaly", TESSALY_INSTALLED_FOLDER};

// The folder this executable was started from, through any link to it;
// false when it can't be found.
bool OwnFolder(char* folder, size_t size) {
    const ssize_t n = ::readlink("/proc/self/exe", folder, size - 1);
    if (n <= 0) return false;
    folder[n] = '\0';
    char* slash = std::strrchr(folder, '/');
    if (slash == nullptr) return false;
    *slash = '\0';
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tessaly %s\n", TESSALY_VERSION);
        return 0;
    }
    char folder[PATH_MAX];
    if (!OwnFolder(folder, sizeof folder)) {
        std::fprintf(stderr, "tessaly: cannot find where the program lies: %s\n", std::strerror(errno));
        return 1;
    }
    const bool window = argc == 1 || std::strcmp(argv[1], "--input") == 0;
    const char* name = window ? "tessaly-window" : std::strcmp(argv[1], "serve") == 0 ? "tessaly-serve" : "tessaly";
    int error = ENOENT;
    for (const char* relative : kProgramFolders) {
        char program[PATH_MAX + 64];
        std::snprintf(program, sizeof program, "%s%s/%s", folder, relative, name);
        ::execv(program, argv);
        if (errno != ENOENT) error = errno;
    }
    std::fprintf(stderr, "tessaly: cannot start %s from %s/libexec/tessaly or %s%s: %s\n", name, folder, folder,
                 TESSALY_INSTALLED_FOLDER, std::strerror(error));
    return 1;
}
