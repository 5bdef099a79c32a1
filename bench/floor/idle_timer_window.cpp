// SPDX-License-Identifier: GPL-3.0-or-later
// The floor for the live CPU figures: what a process pays on this machine
// just to be woken every PERIOD milliseconds, measured beside the program in
// the same run.
//
//   idle_timer_window PERIOD          an empty Qt window woken by a QTimer
//   idle_timer_window PERIOD --bare   a plain sleep loop, no Qt at all
//
// Runs until it is killed.
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// About the size of the status window.
constexpr int kWidth = 600;
constexpr int kHeight = 450;

}  // namespace

int main(int argc, char** argv) {
    const int period = argc > 1 ? std::atoi(argv[1]) : 0;
    if (period <= 0) {
        std::fprintf(stderr, "usage: idle_timer_window PERIOD_MS [--bare]\n");
        return 2;
    }
    if (argc > 2 && std::strcmp(argv[2], "--bare") == 0) {
        const timespec step{period / 1000, (period % 1000) * 1000000L};
        for (;;) nanosleep(&step, nullptr);
    }
    QApplication app(argc, argv);
    QWidget window;
    window.resize(kWidth, kHeight);
    window.show();
    QTimer timer;
    int ticks = 0;
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start(period);
    return app.exec();
}
