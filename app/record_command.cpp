// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/record_command.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "app/hidden_window.h"
#include "app/messages.h"
#include "capture/queue.h"
#include "capture/recbuff.h"
#include "capture/recorder.h"
#include "capture/recorder_state.h"
#include "output/open.h"
#include "platform/acm.h"
#include "platform/profile.h"
#include "platform/prompts.h"
#include "platform/wavein.h"
#include "platform/window.h"
#include "settings/settings.h"
#include "settings/trace.h"
#include "signal/buffer.h"
#include "signal/squelch.h"
#include "ui/freespace.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kStatusLineIntervalMs = 200;

struct OptionDef {
    const char* name;
    const char* valueName;   // nullptr: a flag without a value
    const char* help;
};

constexpr OptionDef kRecordOptions[] = {
    {"--input", "SRC", "default, demo or file:PATH (default: default)"},
    {"--duration", "SECONDS", "stop after this much captured audio"},
    {"--format", "NAME", "compress with a format from `tessaly formats`"},
    {"--rate", "HZ", "capture sample rate"},
    {"--channels", "1|2", "capture channels"},
    {"--bits", "8|16", "capture bits per sample"},
    {"--squelch", "PERCENT", "squelch threshold, 0-100 (default: the setting)"},
    {"--realtime", nullptr, "pace a file or demo source at the capture rate"},
    {"--quiet", nullptr, "no status line"},
};

struct RecordOptions {
    std::string output;
    std::string input = "default";
    std::optional<double> durationSeconds;
    std::string format;
    std::optional<int> rate, channels, bits, squelch;
    bool realtime = false;
    bool quiet = false;
};

void PrintRecordUsage(FILE* to) {
    std::fprintf(to, "Usage: tessaly record OUT.WAV [options]\n");
    for (const OptionDef& o : kRecordOptions) {
        std::string left = o.name;
        if (o.valueName) left += std::string(" ") + o.valueName;
        std::fprintf(to, "  %-20s %s\n", left.c_str(), o.help);
    }
}

bool ParseInt(const char* text, int low, int high, int* out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < low || v > high) return false;
    *out = static_cast<int>(v);
    return true;
}

// Returns an empty text on success, else what is wrong.
std::string ParseRecordOptions(int argc, char** argv, RecordOptions* opt) {
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            if (!opt->output.empty()) return "more than one output file: '" + arg + "'";
            opt->output = arg;
            continue;
        }
        const OptionDef* def = nullptr;
        for (const OptionDef& o : kRecordOptions)
            if (arg == o.name) def = &o;
        if (!def) return "unknown option '" + arg + "'";
        if (!def->valueName) {
            (arg == "--realtime" ? opt->realtime : opt->quiet) = true;
            continue;
        }
        if (i + 1 >= argc) return arg + " needs a value";
        const char* value = argv[++i];
        int n = 0;
        if (arg == "--input") {
            opt->input = value;
        } else if (arg == "--format") {
            opt->format = value;
        } else if (arg == "--duration") {
            char* end = nullptr;
            double d = std::strtod(value, &end);
            if (end == value || *end != '\0' || !(d > 0)) return "--duration needs a positive number of seconds";
            opt->durationSeconds = d;
        } else if (arg == "--rate") {
            if (!ParseInt(value, 1000, 192000, &n)) return "--rate needs a rate from 1000 to 192000";
            opt->rate = n;
        } else if (arg == "--channels") {
            if (!ParseInt(value, 1, 2, &n)) return "--channels needs 1 or 2";
            opt->channels = n;
        } else if (arg == "--bits") {
            if (!ParseInt(value, 8, 16, &n) || (n != 8 && n != 16)) return "--bits needs 8 or 16";
            opt->bits = n;
        } else if (arg == "--squelch") {
            if (!ParseInt(value, 0, 100, &n)) return "--squelch needs a percentage from 0 to 100";
            opt->squelch = n;
        }
    }
    if (opt->output.empty()) return "no output file given";
    const std::string& in = opt->input;
    if (in != "default" && in != "demo" && !(in.rfind("file:", 0) == 0 && in.size() > 5))
        return "unknown input '" + in + "' (default, demo or file:PATH)";
    if (!opt->format.empty()) {
        const std::vector<std::string> names = AcmFormatNames();
        if (std::find(names.begin(), names.end(), opt->format) == names.end()) {
            std::string list;
            for (const std::string& name : names) list += "\n  " + name;
            return "unknown format '" + opt->format + "'; `tessaly formats` lists these:" + list;
        }
    }
    return {};
}

std::string DescribeFormat(uint32_t rate, int channels, int bits) {
    return std::to_string(rate) + " Hz " + (channels == 2 ? "stereo" : "mono") + " " + std::to_string(bits) + "-bit";
}

// Message boxes on stderr, the save dialog answered with the OUT argument
// and the format chooser with --format (the source record without it).
class RecordPrompts : public HeadlessPrompts {
public:
    RecordPrompts(std::string output, std::string format) : output_(std::move(output)), format_(std::move(format)) {}
    bool ChooseSaveFile(const SaveFileRequest&, std::string* path) override {
        *path = output_;
        return true;
    }
    MMRESULT ChooseFormat(const FormatChooseRequest& request, std::vector<uint8_t>* format) override {
        std::vector<uint8_t> chosen;
        if (format_.empty()) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(&request.source);
            chosen.assign(bytes, bytes + sizeof request.source);
        } else if (!AcmFormatByName(format_, request.source, &chosen)) {
            return ACMERR_CANCELED;   // names were checked before the recording was opened
        }
        return AcmCopyFormatToBlock(chosen, format);
    }
    BoxAnswer MessageBox(const MessageBoxRequest& request) override {
        BoxAnswer answer = HeadlessPrompts::MessageBox(request);
        if (answer == BoxAnswer::Abort) aborted_ = true;
        return answer;
    }
    bool Aborted() const { return aborted_; }

private:
    std::string output_;
    std::string format_;
    bool aborted_ = false;
};

// The status window's part for the headless command: commands run only while
// their control is enabled, as they would in the window.
class HeadlessStatus : public StatusWindowPort {
public:
    void PostCommand(int commandId) override { HiddenWindow::Post(kMsgStatusCommand, static_cast<uintptr_t>(commandId), 0); }
    void SendCommand(int commandId) override { Run(commandId); }
    void SetItemInt(int, int, bool) override {}
    void InvalidateControl(int) override {}
    void SetTitle(const std::string& title) override { TraceLine("Title: %s\n", title.c_str()); }
    void EnableControl(int controlId, bool enabled) override {
        if (controlId == IDC_RECORD) recordEnabled_ = enabled;
        if (controlId == IDC_STOP) stopEnabled_ = enabled;
    }
    void EnableMenuItem(int commandId, bool enabled) override {
        if (commandId == IDM_CLOSE) closeEnabled_ = enabled;
    }

    void Run(int commandId) {
        if (commandId == IDC_RECORD && recordEnabled_) StartRecorder();
        if (commandId == IDC_STOP && stopEnabled_) StopRecorder();
        if (commandId == IDM_CLOSE && closeEnabled_) CloseRecorder(FreeBufferQueue());
    }

private:
    bool recordEnabled_ = false;
    bool stopEnabled_ = false;
    bool closeEnabled_ = false;
};

// Each transmission's line on stdout as it is written.
class StdoutLog : public LogWindowPort {
public:
    void AddLine(const char* line) override {
        size_t n = std::strlen(line);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
        std::fwrite(line, 1, n, stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        ++lines_;
    }
    void Clear() override {}
    int Lines() const { return lines_; }

private:
    int lines_ = 0;
};

int g_signalPipe[2] = {-1, -1};

void OnTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

void PostInputEnded(uintptr_t) { HiddenWindow::Post(kMsgInputEnded, 0, 0); }

std::string Clock(uint64_t frames, uint32_t rate) {
    const uint64_t s = rate ? frames / rate : 0;
    char text[32];
    std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    return text;
}

}  // namespace

int RunRecordCommand(int argc, char** argv) {
    RecordOptions opt;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            PrintRecordUsage(stdout);
            return kExitOk;
        }
    }
    if (const std::string problem = ParseRecordOptions(argc, argv, &opt); !problem.empty()) {
        std::fprintf(stderr, "tessaly record: %s\n", problem.c_str());
        PrintRecordUsage(stderr);
        return kExitUsage;
    }

    QCoreApplication app(argc, argv);
    StartTrace();
    LoadSettings();
    // The DC offset correction the window would start with; only the
    // window's mode buttons write it back.
    Calibration() = CalibrationRecord{};
    Calibration().mode = kDcModeOff;
    GetPrivateProfileStruct(kSectionCalibration, kKeyCalibration, &Calibration(), sizeof(CalibrationRecord),
                            kSettingsFile);
    MainGroup& settings = Settings();

    if (opt.input.rfind("file:", 0) == 0) {
        // The capture format is the file's unless the command line asks for
        // another, which the file cannot deliver.
        const std::string path = opt.input.substr(5);
        WAVEFORMATEX f{};
        std::string error;
        if (!WaveInProbeFile(path, &f, &error)) {
            std::fprintf(stderr, "tessaly record: %s\n", error.c_str());
            return kExitFailure;
        }
        const uint32_t rate = opt.rate ? static_cast<uint32_t>(*opt.rate) : f.nSamplesPerSec;
        const int channels = opt.channels.value_or(f.nChannels);
        const int bits = opt.bits.value_or(f.wBitsPerSample);
        if (rate != f.nSamplesPerSec || channels != f.nChannels || bits != f.wBitsPerSample) {
            std::fprintf(stderr, "tessaly record: %s is %s, not the %s asked for\n", path.c_str(),
                         DescribeFormat(f.nSamplesPerSec, f.nChannels, f.wBitsPerSample).c_str(),
                         DescribeFormat(rate, channels, bits).c_str());
            return kExitFailure;
        }
        settings.SampleRate = static_cast<int>(f.nSamplesPerSec);
        settings.AudioChannels = f.nChannels == 2 ? 1 : 0;
        settings.AudioResolution = f.wBitsPerSample == 16 ? 1 : 0;
    }
    if (opt.rate) settings.SampleRate = *opt.rate;
    if (opt.channels) settings.AudioChannels = *opt.channels == 2 ? 1 : 0;
    if (opt.bits) settings.AudioResolution = *opt.bits == 16 ? 1 : 0;
    if (opt.squelch) settings.Squelch = *opt.squelch;

    // A format that this capture format can't be converted to is refused
    // before anything is opened or created.
    if (!opt.format.empty()) {
        const WAVEFORMATEX capture = CaptureFormatFromSettings(settings);
        std::vector<uint8_t> chosen;
        if (!AcmFormatByName(opt.format, capture, &chosen)) return kExitUsage;
        const MMRESULT result = acmStreamOpen(nullptr, nullptr, &capture, reinterpret_cast<const WAVEFORMATEX*>(chosen.data()),
                                              nullptr, 0, 0, ACM_STREAMOPENF_QUERY);
        if (result != MMSYSERR_NOERROR) {
            std::fprintf(stderr, "tessaly record: format '%s' can't be made from %s audio: %s\n", opt.format.c_str(),
                         DescribeFormat(capture.nSamplesPerSec, capture.nChannels, capture.wBitsPerSample).c_str(),
                         StreamOpenMessage(result));
            return kExitFailure;
        }
    }
    // As if Compression were on, in memory only: the chooser is answered
    // above, with the capture format itself when no --format is given.
    CompressionOverride() = 1;

    SetWaveInSource(opt.input);
    SetWaveInRealtime(opt.realtime);

    RecordPrompts prompts(opt.output, opt.format);
    SetPrompts(&prompts);
    HeadlessStatus status;
    SetStatusWindow(&status);
    StdoutLog log;
    SetLogWindow(&log);
    HiddenWindow hidden;
    SetWaveInEndCallback(PostInputEnded, 0);

    int exitCode = kExitOk;
    bool finishing = false;
    bool quitPosted = false;
    // Stop, let the buffers that the stop gives back pass the gate, then
    // close; the loop ends once the buffers given back by the close are freed.
    auto finish = [&] {
        if (finishing) return;
        finishing = true;
        status.Run(IDC_STOP);
        HiddenWindow::Post(kMsgStatusCommand, IDM_CLOSE, 0);
    };

    const double durationFrames =
        opt.durationSeconds ? *opt.durationSeconds * settings.SampleRate : 0.0;
    hidden.SetObserver([&](uint32_t message, uintptr_t wParam, uintptr_t) {
        switch (message) {
        case MM_WIM_DATA:
            if (opt.durationSeconds && Gate().processedFrames >= durationFrames) finish();
            break;
        case kMsgInputEnded:
            finish();
            break;
        case kMsgStatusCommand:
            status.Run(static_cast<int>(wParam));
            break;
        case kMsgQuit:
            app.exit(exitCode);
            return;
        }
        // Recording stopped by something else (the disk-full guard, an
        // aborted write): keep what was recorded and end.
        if (!finishing && Recorder().state != kRecorderRecording) {
            exitCode = kExitFailure;
            finish();
        }
        // Everything the close gave back was posted before this.
        if (finishing && !quitPosted && Recorder().state == kRecorderIdle) {
            quitPosted = true;
            HiddenWindow::Post(kMsgQuit, 0, 0);
        }
    });

    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe);
    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&] {
        char byte;
        [[maybe_unused]] ssize_t n = ::read(g_signalPipe[0], &byte, 1);
        finish();
    });
    struct sigaction sa {};
    sa.sa_handler = OnTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    // No display timer here: the disk-full guard measures as buffers arrive,
    // so nothing wakes the process between them.
    FreeSpace().measuredOnBuffers = true;

    QTimer statusTimer;
    const bool showStatus = !opt.quiet && ::isatty(STDERR_FILENO);
    if (showStatus) {
        QObject::connect(&statusTimer, &QTimer::timeout, [&] {
            const uint32_t rate = Recorder().captureFormat.nSamplesPerSec;
            const int levelPercent = (Meter().maximum - Meter().minimum) * 100 / 255;
            std::fprintf(stderr, "\relapsed %s  recorded %s  level %3d%%  transmissions %d ",
                         Clock(Gate().processedFrames, rate).c_str(), Clock(Gate().writtenFrames, rate).c_str(),
                         levelPercent, log.Lines());
        });
        statusTimer.start(kStatusLineIntervalMs);
    }

    OpenRecorder(FreeBufferQueue());
    if (Recorder().state != kRecorderReady) {
        exitCode = kExitFailure;
    } else {
        status.Run(IDC_RECORD);
        if (Recorder().state != kRecorderRecording) {
            exitCode = kExitFailure;
            finish();
        }
        app.exec();
    }
    if (showStatus) std::fputc('\n', stderr);
    if (prompts.Aborted()) exitCode = kExitFailure;

    SetWaveInEndCallback(nullptr, 0);
    SetLogWindow(nullptr);
    SetStatusWindow(nullptr);
    SetPrompts(nullptr);
    TraceLine("Program Termination Complete\n");
    return exitCode;
}
