// SPDX-License-Identifier: GPL-3.0-or-later
// The Recorder Status window, a program of its own beside the commands
// (app/main.cpp): it alone loads the toolkit's display and widget libraries.
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "app/winmain.h"
#include "capture/engine_state.h"

namespace {

// The window needs a display server, or a platform chosen outright (the
// tests' offscreen one); without either the toolkit would abort.
bool HasDisplay() {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // The engine's state for the whole run, made before any thread starts.
    // Static, so that it outlives what runs after main returns (exit
    // handlers, the statics' destructors), as the engine's objects always have.
    static EngineState engine;
    if (!HasDisplay()) {
        std::fprintf(stderr,
                     "tessaly: no display to show the window on; `tessaly record OUT.WAV` records "
                     "without one\n");
        return 1;
    }
    // The shared-memory backing store makes the toolkit wait on the X
    // server after each paint: a round trip, and two threads woken, for
    // every clock tick. The few small areas this window repaints cost less
    // sent over the connection. A user's own choice stands.
    setenv("QT_XCB_NO_MITSHM", "1", 0);
    return WinMain(argc, argv);
}
