// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the program's icon as PNG files of the sizes an icon theme wants,
// from the same drawing the window uses: make_icons FOLDER.
#include <QGuiApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <string>

#include "ui/icons.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icons FOLDER\n");
        return 2;
    }
    // Drawing needs no screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // A build step has no session: a private runtime folder of its own
    // keeps Qt from warning that there is none (QTemporaryDir makes it 0700).
    std::unique_ptr<QTemporaryDir> runtime;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        runtime = std::make_unique<QTemporaryDir>();
        if (runtime->isValid()) qputenv("XDG_RUNTIME_DIR", runtime->path().toLocal8Bit());
    }
    QGuiApplication app(argc, argv);
    for (int size : {16, 32, 48, 128, 256}) {
        const std::string path = std::string(argv[1]) + "/tessaly-" + std::to_string(size) + ".png";
        if (!DrawProgramIcon(size, false).save(QString::fromStdString(path), "PNG")) {
            std::fprintf(stderr, "make_icons: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
