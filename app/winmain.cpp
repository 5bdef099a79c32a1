// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/winmain.h"

#include <QApplication>
#include <QSessionManager>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "app/hidden_window.h"
#include "app/messages.h"
#include "app/single_instance.h"
#include "transmissions/source_start.h"
#include "app/window_input.h"
#include "capture/device.h"
#include "signal/queue.h"
#include "capture/recorder.h"
#include "signal/recorder_state.h"
#include "platform/prompts_qt.h"
#include "platform/wavein.h"
#include "platform/window.h"
#include "settings/settings.h"
#include "settings/trace.h"
#include "signal/index.h"
#include "signal/buffer.h"
#include "signal/source_clock.h"
#include "ui/dialogs/about.h"
#include "ui/dialogs/format_chooser.h"
#include "ui/dialogs/input_list.h"
#include "ui/dialogs/log_display.h"
#include "ui/dialogs/options.h"
#include "ui/dialogs/version_info.h"
#include "ui/status_window.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

QuitRequest g_programQuit = nullptr;
int g_sessionPipe[2] = {-1, -1};
bool g_sessionEnded = false;

void QuitLoop(int exitCode) { QCoreApplication::exit(exitCode); }

// Posted, so that what is already queued is handled before the loop ends.
void PostQuit(int exitCode) {
    QuitRequest quit = g_programQuit ? g_programQuit : QuitLoop;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [quit, exitCode] { quit(exitCode); }, Qt::QueuedConnection);
}

// On the device's thread: only a post.
void PostInputEnded(uintptr_t, bool failed) { HiddenWindow::Post(kMsgInputEnded, failed ? 1 : 0, 0); }

void OnSessionSignal(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_sessionPipe[1], &byte, 1);
}

// The user's session is ending: keep everything captured in a finished
// file, then end at once: no settings are saved, the device is left as it is.
[[noreturn]] void EndSession() {
    if (!g_sessionEnded) {
        g_sessionEnded = true;
        MainWndProc(WM_ENDSESSION, 1, 0);
    }
    std::fflush(nullptr);
    std::_Exit(kExitOk);
}

struct OsVersion {
    unsigned major = 0, minor = 0, build = 0;
    std::string servicePack;
};

// The kernel's release "6.1.0-18-amd64" gives 6, 1 and 0; its build text
// stands for the service-pack text.
OsVersion ReadOsVersion() {
    OsVersion v;
    utsname u{};
    if (uname(&u) != 0) return v;
    std::sscanf(u.release, "%u.%u.%u", &v.major, &v.minor, &v.build);
    v.servicePack = u.version;
    return v;
}

void TraceOsVersion() {
    const OsVersion v = ReadOsVersion();
    TraceLine("\n");
    TraceLine("OS Version Information\n");
    TraceLine("dwMajorVersion:\t%08X\n", v.major);
    TraceLine("dwMinorVersion:\t%08X\n", v.minor);
    TraceLine("dwBuildNumber:\t%08X\n", v.build);
    TraceLine("szCSDVersion:\t%sX\n", v.servicePack.c_str());
}

void PrintUsage() {
    std::fprintf(stderr,
                 "Usage: tessaly [--input SRC]   (SRC: default, device:INDEX, device:NAME, demo or file:PATH;\n"
                 "                                none: the input chosen in Options)\n");
}

}  // namespace

void SetProgramQuit(QuitRequest quit) { g_programQuit = quit; }

void ConnectInputEnd(HiddenWindow& hidden) {
    // The end of a file or of the demo feed stops the recording as Stop
    // would; a failed input says why first.
    hidden.SetObserver([](uint32_t message, uintptr_t wParam, uintptr_t) {
        if (message == kMsgInputEnded) InputEndedInWindow(wParam != 0);
    });
    SetWaveInEndCallback(PostInputEnded, 0);
}

void InputEndedInWindow(bool failed) {
    // Stopped first, so the recording is whole on disk while the box waits.
    if (Recorder().state == kRecorderRecording)
        if (StatusWindowPort* window = StatusWindow()) window->SendCommand(IDC_STOP);
    if (failed) ReportWaveInErrorText(WaveInInputFailure().c_str());
}

void ExitProgram() {
    TraceLine("Program Termination Started\n");
    if (auto* window = dynamic_cast<RecorderStatusWindow*>(StatusWindow())) window->Destroy();
    PostQuit(kExitOk);
}

void FinishOpenRecording() {
    if (!RecordingIsOpen()) return;
    StopRecorder();
    // The close handles the buffer the stop gave back first.
    CloseRecorder(FreeBufferQueue());
}

namespace {

// The command line: at most "--input SRC". Returns the exit code for a
// command line that must end the program, nothing to go on.
std::optional<int> ReadCommandLine(int argc, char** argv, std::optional<std::string>* commandLineInput) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--input") == 0 && i + 1 < argc) {
            *commandLineInput = argv[++i];
        } else {
            PrintUsage();
            return kExitUsage;
        }
    }
    return std::nullopt;
}

// Checks the input's kind and, for a file, that it can be read and where its
// transmission times begin. Returns the exit code when it cannot be used.
std::optional<int> CheckInput(const std::string& input) {
    const auto takesArgument = [&](const std::string& prefix) {
        return input.size() > prefix.size() && input.compare(0, prefix.size(), prefix) == 0;
    };
    if (input != "default" && input != "demo" && !takesArgument("file:") && !takesArgument("device:")) {
        std::fprintf(stderr, "tessaly: unknown input '%s' (default, device:INDEX, device:NAME, demo or file:PATH)\n",
                     input.c_str());
        return kExitUsage;
    }
    // A file that cannot be read is said at once, with its reason, rather
    // than as a refused format when the user first presses Open.
    if (!takesArgument("file:")) return std::nullopt;
    const Result<WaveInFileInfo> probed = WaveInProbeFile(input.substr(5));
    if (probed.failed()) {
        std::fprintf(stderr, "tessaly: %s\n", probed.error().message.c_str());
        return kExitFailure;
    }
    const WaveInFileInfo& info = probed.value();
    const WAVEFORMATEX& format = info.format;
    std::string error;
    // Transmission times follow the recording, as in `record`.
    SourceStart start;
    if (!FindSourceStart(input.substr(5), info, format.nSamplesPerSec, std::nullopt, &start, &error)) {
        std::fprintf(stderr, "tessaly: %s\n", error.c_str());
        return kExitFailure;
    }
    SetSourceStart(start.epochSeconds, format.nSamplesPerSec);
    return std::nullopt;
}

// The recorder's state at start and the input it records from.
void PrepareRecorder(const std::optional<std::string>& commandLineInput) {
    Calibration() = CalibrationRecord{};
    Calibration().mode = kDcModeOff;
    TraceOsVersion();
    const std::string chosenInput = WindowInput(commandLineInput);
    TraceLine("Input: %s\n", chosenInput.c_str());
    SetWaveInSource(chosenInput);
    SetIndexSource(chosenInput);
    // In the window every source stands in for a sound card: it runs at the
    // capture rate, so the displays show the audio as it would arrive.
    SetWaveInRealtime(true);
}

// The status window, wired to the prompts, the dialogs it opens and the
// program's exit, shown; a second start raises it.
std::unique_ptr<RecorderStatusWindow> ShowStatusWindow(QtPrompts& prompts, SingleInstance& instance,
                                                       const std::optional<std::string>& commandLineInput) {
    auto window = std::make_unique<RecorderStatusWindow>();
    SetStatusWindow(window.get());
    prompts.SetOwner(window.get());
    prompts.SetFormatChooser(ChooseFormatInWindow);
    window->openLogWindow = [] { ShowLogDisplay(); };
    window->runOptions = [w = window.get(), commandLineInput] {
        RunOptions(w);
        ShowWindowInput(commandLineInput, w);
    };
    window->beforeOpen = [w = window.get(), commandLineInput] { return UseWindowInput(commandLineInput, w); };
    ShowWindowInput(commandLineInput, window.get());
    window->runAbout = [w = window.get()] { RunAbout(w); };
    // The paced input's buffers wait a little to be handled two at a time;
    // the graph's column takes the newest due.
    window->serveDueBuffers = [] { HiddenWindow::ServePacedNow(); };
    window->exitProgram = ExitProgram;
    window->show();
    instance.onRaise = [w = window.get()] {
        if (w->IsDestroyed()) return;
        w->showNormal();
        w->raise();
        w->activateWindow();
    };
    return window;
}

// The end of the user's session: SIGTERM and SIGHUP, or the session manager
// saying so. The notifier watches the signals' pipe while the loop runs.
std::unique_ptr<QSocketNotifier> WatchSessionEnd(QApplication& app) {
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_sessionPipe);
    auto notifier = std::make_unique<QSocketNotifier>(g_sessionPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [] { EndSession(); });
    struct sigaction sa {};
    sa.sa_handler = OnSessionSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    QObject::connect(&app, &QGuiApplication::commitDataRequest, [](QSessionManager&) { EndSession(); });
    return notifier;
}

}  // namespace

int WinMain(int argc, char** argv) {
    // None given: the input chosen in Options, asked for at every Open.
    std::optional<std::string> commandLineInput;
    if (const std::optional<int> exitCode = ReadCommandLine(argc, argv, &commandLineInput)) return *exitCode;
    if (const std::optional<int> exitCode = CheckInput(commandLineInput.value_or(kDefaultInput))) return *exitCode;

    ProgramVersionInfo();  // read once, before any window exists
    QApplication app(argc, argv);
    // The desktop entry's name: how a desktop matches the window to its
    // entry, icon and metainfo.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tessaly.tessaly"));
    QApplication::setQuitOnLastWindowClosed(false);  // only Exit ends the program

    StartTrace();
    SingleInstance instance;
    if (instance.FindOrListen() == SingleInstance::Outcome::OtherRaised) return kExitOk;

    LoadSettings();
    auto hidden = std::make_unique<HiddenWindow>();
    ConnectInputEnd(*hidden);
    SetQuitRequest(PostQuit);
    SetProgramQuit(QuitLoop);
    PrepareRecorder(commandLineInput);

    QtPrompts prompts;
    SetPrompts(&prompts);
    std::unique_ptr<RecorderStatusWindow> window = ShowStatusWindow(prompts, instance, commandLineInput);
    auto accelerators = std::make_unique<StatusAccelerators>(window.get());
    app.installEventFilter(accelerators.get());
    const std::unique_ptr<QSocketNotifier> sessionNotifier = WatchSessionEnd(app);

    const int exitCode = app.exec();

    // A loop ended from outside (FILTER_CLOSED) may leave a recording open.
    FinishOpenRecording();
    QCoreApplication::processEvents();  // frees the buffers the device gave back

    app.removeEventFilter(accelerators.get());
    accelerators.reset();
    CloseLogDisplay();  // its box's state goes into the settings saved below
    window.reset();
    SetPrompts(nullptr);
    SetWaveInEndCallback(nullptr, 0);
    hidden.reset();
    SaveSettings();
    TraceLine("Program Termination Complete\n");
    return exitCode;
}
