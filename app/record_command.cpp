// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/record_command.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cctype>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transmissions/health_events.h"
#include "app/hidden_window.h"
#include "app/messages.h"
#include "transmissions/live_split.h"
#include "app/command_options.h"
#include "app/record_options.h"
#include "transmissions/record_progress.h"
#include "transmissions/rotation.h"
#include "transmissions/source_start.h"
#include "transmissions/split_folder.h"
#include "app/transmission_hook.h"
#include "signal/queue.h"
#include "capture/recbuff.h"
#include "capture/recorder.h"
#include "capture/session.h"
#include "signal/recorder_state.h"
#include "output/open.h"
#include "output/recording.h"
#include "platform/acm.h"
#include "platform/ffmpeg.h"
#include "platform/fileio.h"
#include "platform/profile.h"
#include "platform/prompts.h"
#include "platform/system.h"
#include "platform/wavein.h"
#include "platform/window.h"
#include "settings/settings.h"
#include "settings/trace.h"
#include "signal/buffer.h"
#include "signal/index.h"
#include "signal/source_clock.h"
#include "capture/gating.h"
#include "ui/freespace.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kStatusLineIntervalMs = 100;  // at most ten redraws a second
// How long the user's programs may go on once the recording has ended: then
// they are ended, so a stop or a restart is never held up for long.
constexpr int kHookGraceMs = 30 * 1000;
constexpr const char* kEventEnvironmentName = "TESSALY_EVENT";
constexpr const char* kEventJsonEnvironmentName = "TESSALY_EVENT_JSON";

int UsageError(const std::string& problem) { return PrintUsageError("record", problem); }

bool EndsWithWav(const std::string& path) {
    if (path.size() < 4) return false;
    std::string suffix = path.substr(path.size() - 4);
    for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return suffix == ".wav";
}

// The log's name replaces the output's last four characters, so the output
// always ends in ".wav" (any case): otherwise the log could be the output
// itself (x.LOG), a hidden file (ab -> .LOG) or a file in the folder above
// (dir/mon -> dir.LOG).
std::string RecordingPathFor(const std::string& output) {
    // A name ending in a slash is a folder: left as it is, to be refused.
    return EndsWithWav(output) || output.back() == '/' ? output : output + ".WAV";
}

// What stops the recording before anything is opened or created; empty when
// it may go ahead. Each answer names the file and what to do.
std::string RefuseOutput(const std::string& recordingPath, const std::string& logPath, const std::string& indexPath,
                         const std::string& input, bool overwrite) {
    if (recordingPath.back() == '/') return "'" + recordingPath + "' names a folder, not a file";
    if (recordingPath.size() >= PATH_MAX)
        return "the output path is too long (" + std::to_string(recordingPath.size()) + " characters, at most " +
            std::to_string(PATH_MAX - 1) + ")";
    for (const std::string& path : {recordingPath, logPath, indexPath}) {
        const PathKind kind = KindOfPath(path);
        // A link that leads nowhere is a name taken all the same: replacing
        // it is the user's to ask for.
        if (kind == PathKind::Missing && IsSymbolicLink(path) && !overwrite)
            return "'" + path + "' exists (a link to nothing); --overwrite replaces it";
        if (kind == PathKind::Missing) continue;
        if (kind == PathKind::Other) return "'" + path + "' exists and is not a regular file";
        if (!input.empty() && IsSameFile(path, input)) return "'" + path + "' is the input file";
        if (IsLockedByWriter(path)) return "'" + path + "' is held by a recording that is running";
        if (!overwrite) return "'" + path + "' exists; --overwrite replaces it";
    }
    return {};
}

// The longest name a live split makes in its folder: the hidden name that a
// transmission's file is written under before it is linked into place
// (".tessaly-PID-COUNT-" before the name) around the longest name it gets.
constexpr const char* kLongestSplitName = ".tessaly-4194304-4294967295-99991231-235959_9999.flac";

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The longest file name the folder's file system takes; the usual limit
// where the folder can't be asked (yet).
size_t NameLimitIn(const std::string& folder) {
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
}

// Every file the recording makes must get its whole name: a log, index or
// events file whose name the system refuses once the recording runs would
// be lost while the recording reports success, and a finished list that
// can't be made would turn retention off. Said before anything is made;
// empty when all names fit.
std::string RefuseLongNames(const std::string& recordingPath, const std::string& pattern,
                            const std::string& splitFolder) {
    const size_t nameLimit = NameLimitIn(FolderOf(recordingPath));
    std::vector<std::string> paths = {recordingPath, LogPathFor(recordingPath), IndexPathFor(recordingPath),
                                      EventsPathFor(recordingPath)};
    if (!pattern.empty())
        for (std::string& path : RotationPaths(pattern)) paths.push_back(std::move(path));
    for (const std::string& path : paths) {
        const size_t slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name.size() > nameLimit)
            return "the name '" + name + "' is too long (" + std::to_string(name.size()) + " bytes, at most " +
                std::to_string(nameLimit) + "); shorten OUT";
        if (path.size() >= PATH_MAX)
            return "the path '" + path + "' is too long (" + std::to_string(path.size()) + " characters, at most " +
                std::to_string(PATH_MAX - 1) + ")";
    }
    if (splitFolder.empty()) return {};
    // A folder named by the time is as long at every moment as now.
    const std::string folder = SplitFolderAt(splitFolder, static_cast<int64_t>(std::time(nullptr)) * 1000);
    const std::string longest = folder + "/" + kLongestSplitName;
    if (longest.size() >= PATH_MAX)
        return "--split folder '" + folder + "' is too long for the files made in it (" +
            std::to_string(longest.size()) + " characters with their names, at most " + std::to_string(PATH_MAX - 1) +
            ")";
    for (size_t start = 0; start < folder.size();) {
        const size_t end = std::min(folder.find('/', start), folder.size());
        const std::string name = folder.substr(start, end - start);
        if (name.size() > NameLimitIn(start > 0 ? folder.substr(0, start) : "."))
            return "--split folder '" + folder + "' has a name too long for its file system: '" + name + "'";
        start = end + 1;
    }
    if (std::strlen(kLongestSplitName) > NameLimitIn(folder))
        return "--split folder '" + folder + "' takes names of at most " + std::to_string(NameLimitIn(folder)) +
            " bytes, too short for the files made in it";
    return {};
}

// Message boxes on stderr as the command's other lines, the save dialog
// answered with the OUT argument and the format chooser with --format (the
// source record without it).
class RecordPrompts : public HeadlessPrompts {
public:
    RecordPrompts(std::string output, std::string format)
        : HeadlessPrompts("tessaly record: "), output_(std::move(output)), format_(std::move(format)) {}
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
            return ACMERR_CANCELED;  // names were checked before the recording was opened
        }
        return AcmCopyFormatToBlock(chosen, format);
    }
    BoxAnswer MessageBox(const MessageBoxRequest& request) override {
        // The health event before it said this already, with its name.
        if (request.buttons == BoxButtons::Ok && !saidAsEvent_.empty() && request.text == saidAsEvent_) {
            saidAsEvent_.clear();
            return BoxAnswer::Ok;
        }
        if (clearStatusLine) clearStatusLine();
        BoxAnswer answer = HeadlessPrompts::MessageBox(request);
        if (answer == BoxAnswer::Abort) aborted_ = true;
        return answer;
    }
    bool Aborted() const { return aborted_; }
    // The next box with this text is not said again.
    void SaidAsEvent(const std::string& text) { saidAsEvent_ = text; }
    std::function<void()> clearStatusLine;  // before a box is said, so that the two never run together

private:
    std::string output_;
    std::string format_;
    bool aborted_ = false;
    std::string saidAsEvent_;
};

// The status window's part for the headless command: commands run only while
// their control is enabled, as they would in the window.
class HeadlessStatus : public StatusWindowPort {
public:
    void PostCommand(int commandId) override {
        HiddenWindow::Post(kMsgStatusCommand, static_cast<uintptr_t>(commandId), 0);
    }
    void SendCommand(int commandId) override { Run(commandId); }
    void SetItemInt(int, int, bool) override {}
    void InvalidateControl(int) override {}
    bool ShowsDcOffsets() const override { return false; }
    // Only the status line of a live input shows the level.
    bool ShowsMeter() const override { return showsMeter_; }
    void ShowMeter(bool shown) { showsMeter_ = shown; }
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
    bool showsMeter_ = false;
};

// The status line on a terminal's stderr: drawn in place, and wiped before
// anything else is printed so that the two never run together.
// Set when the terminal's size changes; the next drawing reads it again.
volatile std::sig_atomic_t g_terminalResized = 1;

void OnTerminalResized(int) { g_terminalResized = 1; }

class TerminalLine {
public:
    explicit TerminalLine(bool enabled) : enabled_(enabled) {
        if (!enabled_) return;
        struct sigaction sa {};
        sa.sa_handler = OnTerminalResized;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGWINCH, &sa, nullptr);
    }
    bool Enabled() const { return enabled_; }
    // The terminal's width in columns; 0 when it does not say.
    size_t Columns() {
        if (g_terminalResized != 0) {
            g_terminalResized = 0;
            winsize size{};
            columns_ = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
        }
        return columns_;
    }
    void Draw(const std::string& text) {
        if (!enabled_) return;
        std::fprintf(stderr, "\r%s\033[K", text.c_str());
        std::fflush(stderr);
        drawn_ = true;
    }
    void Clear() {
        if (!drawn_) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn_ = false;
    }

private:
    bool enabled_;
    bool drawn_ = false;
    size_t columns_ = 0;
};

// Each transmission's line on stdout as it is written.
class StdoutLog : public LogWindowPort {
public:
    explicit StdoutLog(TerminalLine& statusLine) : statusLine_(statusLine) {}
    void AddLine(const char* line) override {
        ++lines_;
        // A reader that went away (`| head`) ends the printing, never the
        // recording: the lines are in the log file all the same.
        if (!printing_) return;
        statusLine_.Clear();
        size_t n = std::strlen(line);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
        const bool written =
            std::fwrite(line, 1, n, stdout) == n && std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0;
        if (!written) printing_ = false;
    }
    void Clear() override {}
    int Lines() const { return lines_; }

private:
    TerminalLine& statusLine_;
    int lines_ = 0;
    bool printing_ = true;
};

int g_signalPipe[2] = {-1, -1};

void OnTerminationSignal(int signalNumber) {
    const char byte = static_cast<char>(signalNumber);
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

void PostInputEnded(uintptr_t, bool failed) { HiddenWindow::Post(kMsgInputEnded, failed ? 1 : 0, 0); }

// The reason a gsm610 or mp3 format can't be made from this capture
// format, in our words; empty when there is none to add.
std::string FormatRefusalReason(const std::string& name, const WAVEFORMATEX& capture) {
    if (name == "gsm610" && capture.nChannels != 1) return "gsm610 needs a mono source; this one is stereo";
    if (name == "mp3-128k" && capture.nSamplesPerSec < 16000) return "mp3-128k needs 16000 Hz or more";
    return {};
}

// A rotating recorder restarted on a full disk must not leave an empty
// recording behind each time: refused before anything is created. Empty
// when there is room.
std::string DiskTooFullToStart(const std::string& recordingPath) {
    const std::string folder = MonitoredFolder(recordingPath);
    struct statvfs vfs {};
    if (statvfs(folder.c_str(), &vfs) != 0 || vfs.f_blocks == 0) return {};  // the open will say what is wrong
    const double freeFraction = static_cast<double>(vfs.f_bavail) / static_cast<double>(vfs.f_blocks);
    if (freeFraction > kDiskNearlyFullFraction) return {};
    char text[64];
    std::snprintf(text, sizeof text, "%.1f%%", freeFraction * 100.0);
    return "the disk of '" + folder + "' is nearly full (" + text + " free); nothing recorded";
}

double WallClockSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using SteadyClock = std::chrono::steady_clock;

// The headless stand-ins for the window's parts, made once the application is.
struct HeadlessParts {
    explicit HeadlessParts(const RecordOptions& opt)
        : prompts(opt.output, opt.format), statusLine(!opt.quiet && ::isatty(STDERR_FILENO)), log(statusLine) {
        prompts.clearStatusLine = [this] { statusLine.Clear(); };
    }
    RecordPrompts prompts;
    HeadlessStatus status;
    TerminalLine statusLine;
    StdoutLog log;
};

// What one run of the command holds, from the options to the summary; each
// part below takes it. Changed only on the loop's thread.
struct RecordRun {
    RecordOptions opt;
    std::string pattern;  // OUT as named; with --rotate, the pattern of the names
    bool rotating = false;
    bool retaining = false;  // --rotate with --keep-free or --keep-days
    bool liveInput = false;  // a sound card, which ends only when stopped
    std::string inputFile;  // the file input's path; empty for the others
    uint64_t inputFrames = 0;  // the file source's length, for the status line
    uint64_t durationFrames = 0;  // --duration in frames; 0 without it
    std::vector<std::string> notes;  // what the user hears once the input is accepted
    RetentionRule retentionRule;
    RetentionState retention;
    std::string shortAtStart;  // a retention target already out of reach at the start

    HeadlessParts* parts = nullptr;  // while the loop runs
    int exitCode = kExitOk;
    std::string ending;  // how the recording ended, when not by the source's end
    bool finishing = false;
    bool quitPosted = false;
    bool opened = false;
    SteadyClock::time_point started;
    uint64_t keptInEarlierFiles = 0;  // frames of the files already rotated out
    ProgressFigures finalFigures;
    double nextBoundary = 0;  // the audio's time (epoch seconds) of the next rotation
    SteadyClock::time_point lastRoomCheck{};
    uint64_t framesAtRoomCheck = 0;
    std::string openedPath;  // the file this run opened last
    std::unique_ptr<HealthWatch> watch;  // null without an alert
    bool eventsFileFailed = false;
    bool waitingForHooks = false;
    uint32_t rebaselinesSaid = 0;
    // Declared in the order that lets the split go before the hook it tells.
    std::unique_ptr<TransmissionHook> hook;
    std::unique_ptr<LiveSplit> liveSplit;
    std::unique_ptr<TransmissionHook> eventHook;
};

std::string NoFreeName(const std::string& pattern) {
    return "every name of " + pattern + " for this time is taken, up to the suffix -" +
        std::to_string(kLargestRotationSuffix);
}

// Says why the run stops before recording; false, for the caller to return.
bool Refuse(RecordRun& run, const std::string& text, int exitCode = kExitFailure) {
    std::fprintf(stderr, "tessaly record: %s\n", text.c_str());
    run.exitCode = exitCode;
    return false;
}

bool RefuseUsage(RecordRun& run, const std::string& problem) {
    run.exitCode = UsageError(problem);
    return false;
}

// What refuses the run before anything is opened, created or removed: the
// codecs asked for, and the outputs' names. Names the first file.
bool PlanOutputs(RecordRun& run) {
    RecordOptions& opt = run.opt;
    ShowFfmpegMessages(opt.verbose);
    if (!opt.format.empty() && opt.format.rfind("pcm-", 0) != 0) {
        if (const Error ffmpeg = OpenFfmpeg(); ffmpeg.failed())
            return Refuse(run, "format '" + opt.format + "' needs FFmpeg, which can't be loaded: " + ffmpeg.message);
    }
    if (opt.splitFormat) {
        if (const std::string why = SplitFormatUnavailable(*opt.splitFormat); !why.empty())
            return Refuse(run, "--split-format " + why);
    }
    // A name that leads to a device, a FIFO or a folder is refused as given,
    // before ".WAV" would turn it into a new file beside it (/dev/null.WAV).
    if (KindOfPath(opt.output) == PathKind::Other)
        return Refuse(run, "'" + opt.output + "' exists and is not a regular file");
    opt.output = RecordingPathFor(opt.output);
    // With --rotate OUT is a pattern; each file's name comes from the time
    // of the audio it starts with (a fresh name, so nothing is replaced).
    run.pattern = opt.output;
    run.rotating = opt.rotate != RotatePeriod::None;
    if (run.rotating) opt.output = RotatedPath(run.pattern, GetLocalTime());
    if (opt.output.empty()) return Refuse(run, NoFreeName(run.pattern));
    run.inputFile = opt.input.rfind("file:", 0) == 0 ? opt.input.substr(5) : std::string();
    if (const std::string refusal =
            RefuseOutput(opt.output, LogPathFor(opt.output), IndexPathFor(opt.output), run.inputFile, opt.overwrite);
        !refusal.empty())
        return Refuse(run, refusal);
    if (const std::string refusal = RefuseLongNames(opt.output, run.rotating ? run.pattern : "", opt.splitFolder);
        !refusal.empty())
        return Refuse(run, refusal);
    // Whether the folder takes the files is the creation's to say, with the
    // system's reason: no guess made here can disagree with it.
    run.liveInput = opt.input == "default" || opt.input.rfind("device:", 0) == 0;
    if (!run.liveInput) return true;
    const Result<std::vector<CaptureDevice>> devices = ListCaptureDevices();
    if (devices.ok() && !devices.value().empty()) return true;
    return Refuse(run,
                  (devices.ok() ? "no sound input found" : devices.error().message) +
                      "; `--input demo` (a built-in scanner feed) or `--input file:PATH` (a WAV file) work "
                      "without one");
}

// The settings as the window loads them, with the DC offset correction it
// would start with; only the window's mode buttons write that back.
void LoadRecordSettings() {
    StartTrace();
    LoadSettings();
    Calibration() = CalibrationRecord{};
    Calibration().mode = kDcModeOff;
    GetPrivateProfileStruct(kSectionCalibration, kKeyCalibration, &Calibration(), sizeof(CalibrationRecord),
                            kSettingsFile);
    if (const Error why = SettingsFileRefusal(); why.failed())
        std::fprintf(stderr, "tessaly record: %s not read, %s: using the defaults\n",
                     ResolveProfilePath(kSettingsFile).c_str(), why.message.c_str());
}

// A file input: the capture format is the file's unless the command line
// asks for another, which the file cannot deliver; the transmissions' times
// follow the recording, not the clock of this run.
bool TakeFileInput(RecordRun& run, MainGroup& settings) {
    const RecordOptions& opt = run.opt;
    const std::string& path = run.inputFile;
    const Result<WaveInFileInfo> probed = WaveInProbeFile(path);
    if (probed.failed()) return Refuse(run, probed.error().message);
    const WaveInFileInfo& info = probed.value();
    const WAVEFORMATEX& f = info.format;
    std::string error;
    if (!info.conversion.empty()) run.notes.push_back(path + ": " + info.conversion);
    const uint32_t rate = opt.rate ? static_cast<uint32_t>(*opt.rate) : f.nSamplesPerSec;
    const int channels = opt.channels.value_or(f.nChannels);
    const int bits = opt.bits.value_or(f.wBitsPerSample);
    if (rate != f.nSamplesPerSec || channels != f.nChannels || bits != f.wBitsPerSample)
        return Refuse(run,
                      path + " is " + DescribeCaptureFormat(f) + ", not the " +
                          DescribeCaptureFormat(
                              MakePcmFormat(rate, static_cast<uint16_t>(channels), static_cast<uint16_t>(bits))) +
                          " asked for");
    SourceStart start;
    std::optional<uint64_t> framesUsed;  // --duration may end it before the file's end
    if (opt.durationSeconds) framesUsed = static_cast<uint64_t>(std::llround(*opt.durationSeconds * f.nSamplesPerSec));
    if (!FindSourceStart(path, info, f.nSamplesPerSec, opt.startEpochSeconds, &start, &error, framesUsed))
        return Refuse(run, error);
    SetSourceStart(start.epochSeconds, f.nSamplesPerSec);
    run.notes.push_back("start of the recording: " + DescribeLocalTime(start.epochSeconds) + " (" + start.from + ")");
    run.inputFrames = info.frames;
    settings.SampleRate = static_cast<int>(f.nSamplesPerSec);
    settings.AudioChannels = f.nChannels == 2 ? 1 : 0;
    settings.AudioResolution = f.wBitsPerSample == 16 ? 1 : 0;
    return true;
}

// The demo stands for the last minutes of a night at a scanner: its
// transmissions are dated on the feed's own timeline, which ends as this
// run begins, rather than all in the second it takes to read.
void DateTheDemo(RecordRun& run, const MainGroup& settings) {
    const double start = WallClockSeconds() - WaveInDemoSeconds();
    SetSourceStart(start, static_cast<uint32_t>(std::max(0, run.opt.rate.value_or(settings.SampleRate))));
    run.notes.push_back("start of the demo feed: " + DescribeLocalTime(start) +
                        " (this run's start minus the feed's length)");
}

// Retention goes first, so that what it frees counts for the check of the
// room left; then the first file is named after the audio's start.
bool RetainAndNameTheFirstFile(RecordRun& run) {
    RecordOptions& opt = run.opt;
    run.retentionRule = RetentionRule{opt.keepFree, opt.keepDays, {run.inputFile}};
    run.retaining = run.rotating && (opt.keepFree || opt.keepDays > 0);
    // A target out of reach is a health event, raised once the recording
    // (and so its events file) exists; said at once when nothing will be.
    if (run.retaining) {
        const RetentionOutcome outcome =
            ApplyRetention(run.pattern, run.retentionRule, WallClockSeconds(), &run.retention);
        for (const std::string& line : outcome.lines) std::fprintf(stderr, "tessaly record: %s\n", line.c_str());
        run.shortAtStart = outcome.unreachableNow;
    }
    if (!run.rotating) return true;
    opt.output = RotatedPath(run.pattern, SourceTimeOfFrame(0));
    if (opt.output.empty()) return Refuse(run, NoFreeName(run.pattern));
    const std::string full = DiskTooFullToStart(opt.output);
    if (full.empty()) return true;
    if (!run.shortAtStart.empty())
        std::fprintf(stderr, "tessaly record: %s: %s\n", HealthEventName(HealthEvent::RetentionShort),
                     run.shortAtStart.c_str());
    return Refuse(run, full);
}

// The command line's values, in memory only.
void ApplyOverrides(const RecordOptions& opt, MainGroup& settings) {
    if (opt.rate) settings.SampleRate = *opt.rate;
    if (opt.channels) settings.AudioChannels = *opt.channels == 2 ? 1 : 0;
    if (opt.bits) settings.AudioResolution = *opt.bits == 16 ? 1 : 0;
    if (opt.squelch) settings.Squelch = *opt.squelch;
    // A threshold on the command line is the one used, whatever the
    // settings file says of the automatic squelch.
    if (opt.squelch || opt.squelchPercent || opt.squelchAuto) OverrideSetting(kKeySquelchAuto, opt.squelchAuto ? 1 : 0);
    if (opt.squelchPercent) Gate().squelchPercent = *opt.squelchPercent;
    Gate().autoMarginDb = opt.autoMarginDb;
    if (opt.delayMs) OverrideSetting(kKeySquelchDelayTimeMs, *opt.delayMs);
    if (opt.pip) OverrideSetting(kKeyPip.AsRead(), *opt.pip);
    if (opt.antiClip) OverrideSetting(kKeyAntiClip, *opt.antiClip);
}

// What can be checked only once the capture format is known.
bool CheckAgainstCapture(RecordRun& run, const MainGroup& settings) {
    const RecordOptions& opt = run.opt;
    // A duration shorter than one frame would pass nothing, and a limit of
    // no frames is no limit at all.
    run.durationFrames = opt.durationSeconds && settings.SampleRate > 0
        ? static_cast<uint64_t>(std::llround(*opt.durationSeconds * settings.SampleRate))
        : 0;
    if (opt.durationSeconds && run.durationFrames == 0)
        return RefuseUsage(run,
                           "--duration " + opt.durationText + " is less than one frame at " +
                               std::to_string(settings.SampleRate) + " Hz");
    // A mono input has no channels to keep apart: refused rather than split
    // together, so that whoever expects _L/_R files is not misled.
    if (opt.splitSeparate.value_or(false) && CaptureFormatFromSettings(settings).nChannels != 2)
        return RefuseUsage(run, "--split-channels separate needs a stereo capture (--channels 2)");
    if (opt.format.empty()) return true;
    // A format that this capture format can't be converted to is refused
    // before anything is opened or created.
    const WAVEFORMATEX capture = CaptureFormatFromSettings(settings);
    std::vector<uint8_t> chosen;
    if (!AcmFormatByName(opt.format, capture, &chosen)) {
        run.exitCode = kExitUsage;
        return false;
    }
    const MMRESULT result =
        acmStreamOpen(nullptr, nullptr, &capture, reinterpret_cast<const WAVEFORMATEX*>(chosen.data()), nullptr, 0, 0,
                      ACM_STREAMOPENF_QUERY);
    if (result == MMSYSERR_NOERROR) return true;
    std::string reason = StreamOpenMessage(result);
    if (const Error ffmpeg = OpenFfmpeg(); ffmpeg.failed())
        reason = "it needs FFmpeg, which can't be loaded: " + ffmpeg.message;
    if (const std::string ours = FormatRefusalReason(opt.format, capture); !ours.empty()) reason += " (" + ours + ")";
    return Refuse(
        run, "format '" + opt.format + "' can't be made from " + DescribeCaptureFormat(capture) + " audio: " + reason);
}

// From the settings to a source ready to open: the input, the dates, the
// first file, the overrides and the checks they allow.
bool PrepareCapture(RecordRun& run) {
    LoadRecordSettings();
    MainGroup& settings = Settings();
    if (!run.inputFile.empty() && !TakeFileInput(run, settings)) return false;
    if (run.opt.input == "demo") DateTheDemo(run, settings);
    if (!RetainAndNameTheFirstFile(run)) return false;
    ApplyOverrides(run.opt, settings);
    if (!CheckAgainstCapture(run, settings)) return false;
    // As if Compression were on, in memory only: the chooser is answered
    // with the capture format itself when no --format is given.
    CompressionOverride() = 1;
    SetWaveInSource(run.opt.input);
    SetWaveInRealtime(run.opt.realtime);
    // Gating a file flat out needs no second thread: the loop fills each
    // buffer as it hands it back.
    SetWaveInCallerServed(true);
    const bool flatOut = !run.opt.realtime && (!run.inputFile.empty() || run.opt.input == "demo");
    SetSessionSynced(WindowSession(), !flatOut);
    return true;
}

// Stop, let the buffers that the stop gives back pass the gate, then
// close; the loop ends once the buffers given back by the close are freed.
void Finish(RecordRun& run) {
    if (run.finishing) return;
    run.finishing = true;
    run.parts->status.Run(IDC_STOP);
    HiddenWindow::Post(kMsgStatusCommand, IDM_CLOSE, 0);
}

ProgressFigures Figures(const RecordRun& run) {
    ProgressFigures f;
    f.processedFrames = Gate().processedFrames;
    f.writtenFrames = run.keptInEarlierFiles + Gate().writtenFrames;
    f.totalFrames = run.inputFrames;
    f.rate = Recorder().captureFormat.nSamplesPerSec;
    f.wallSeconds = std::chrono::duration<double>(SteadyClock::now() - run.started).count();
    f.levelPercent = (Meter().maximum - Meter().minimum) * 100 / 255;
    f.transmissions = run.parts->log.Lines();
    if (ReadSettingEveryBuffer(kKeySquelchAuto) != 0) {
        const AutoSquelchReading reading = Gate().AutoReading();
        f.autoSquelch = true;
        f.floorDb = reading.floorDb;
        f.thresholdDb = reading.thresholdDb;
        f.open = reading.open;
    }
    return f;
}

// A line on stderr, clear of the status line; `always` for what is never
// chatter (a deletion of the user's file, an error), said with --quiet too.
void SayLine(RecordRun& run, const std::string& text, bool always) {
    if (run.opt.quiet && !always) return;
    run.parts->statusLine.Clear();
    std::fprintf(stderr, "tessaly record: %s\n", text.c_str());
}

void Say(RecordRun& run, const std::string& text, bool always = false) {
    TraceLine("%s\n", text.c_str());
    SayLine(run, text, always);
}

// Only a file this run opened and closed without a fault is marked as
// finished, and so may later be deleted by retention.
void MarkFileFinished(RecordRun& run, const std::string& path) {
    if (!Recording().lastCloseClean) return;
    if (const std::string problem = MarkFinished(run.pattern, path); !problem.empty())
        Say(run, "not marked as finished, so never deleted by --keep-free or --keep-days: " + problem, true);
}

void ApplyRetentionNow(RecordRun& run) {
    run.retentionRule.spare = {run.inputFile, Recorder().recordingPath};
    const RetentionOutcome outcome = ApplyRetention(run.pattern, run.retentionRule, WallClockSeconds(), &run.retention);
    for (const std::string& line : outcome.lines) Say(run, line, true);
    if (!outcome.unreachableNow.empty()) RaiseHealthEvent(HealthEvent::RetentionShort, outcome.unreachableNow);
}

// Between transmissions, once the audio's time has passed into the next
// hour or day, the recording moves on to that period's file. False when
// the next file could not be opened.
bool RotateIfDue(RecordRun& run) {
    const double now = SourceEpochOfFrame(Gate().processedFrames);
    if (now < run.nextBoundary || Gate().squelchState != kSquelchClosed) return true;
    const std::string next = RotatedPath(run.pattern, LocalTimeAt(now));
    if (next.empty()) {
        // The file in hand goes on: nothing is lost, and retention or the
        // user may free a name by the next boundary.
        Say(run, NoFreeName(run.pattern) + "; recording on into " + run.openedPath, true);
        run.nextBoundary = NextBoundaryAfter(now, run.opt.rotate);
        return true;
    }
    run.keptInEarlierFiles += Gate().writtenFrames;
    run.ending = "stopped: the next file could not be opened";
    const std::string finished = run.openedPath;
    const Error rotated = RotateRecording(next, FreeBufferQueue());
    // The old file was closed once the recorder names another.
    if (Recorder().recordingPath != finished) MarkFileFinished(run, finished);
    if (rotated.failed()) return false;
    run.openedPath = next;
    if (run.liveSplit) run.liveSplit->NewFile();
    run.ending.clear();
    run.nextBoundary = NextBoundaryAfter(now, run.opt.rotate);
    Say(run, "now recording into " + next);
    run.lastRoomCheck = {};
    return true;
}

// Retention at most once a second, or sooner when a megabyte has been kept.
void RetainIfDue(RecordRun& run) {
    constexpr auto kRoomCheckInterval = std::chrono::seconds(1);
    constexpr uint64_t kRoomCheckBytes = 1 << 20;
    const uint64_t kept = run.keptInEarlierFiles + Gate().writtenFrames;
    const uint64_t bytesSince = (kept - run.framesAtRoomCheck) * Recorder().captureFormat.nBlockAlign;
    const auto wallNow = SteadyClock::now();
    if (wallNow - run.lastRoomCheck < kRoomCheckInterval && bytesSince < kRoomCheckBytes) return;
    run.lastRoomCheck = wallNow;
    run.framesAtRoomCheck = kept;
    ApplyRetentionNow(run);
}

void AfterBuffer(RecordRun& run) {
    if (!run.rotating || run.finishing || Recorder().state != kRecorderRecording) return;
    if (!RotateIfDue(run)) return;
    if (run.retaining) RetainIfDue(run);
}

// The alerts, buffer by buffer, after the gate has seen the buffer. The
// gate holds on to the buffer until the next one comes (or it waits its
// turn behind one in hand), so it is not at the device while read here.
void WatchBuffer(RecordRun& run, const WAVEHDR* hdr) {
    if (!run.watch || run.finishing || Recorder().state != kRecorderRecording || hdr == nullptr) return;
    HealthWatch::BufferFacts facts;
    facts.processedFrames = Gate().processedFrames;
    facts.transmissions = run.parts->log.Lines();
    facts.transmissionOpen = Gate().squelchState != kSquelchClosed;
    facts.constant = FramesAreConstant(reinterpret_cast<const uint8_t*>(hdr->lpData), hdr->dwBytesRecorded,
                                       Recorder().captureFormat.nBlockAlign, &facts.constantFrame);
    for (const HealthWatch::Alarm& alarm : run.watch->AfterBuffer(facts)) RaiseHealthEvent(alarm.event, alarm.detail);
}

// The automatic squelch took a signal that did not move as the new floor,
// which closed its transmission: said here as the index says it, so that
// whoever watches the terminal knows why the transmission was cut.
void SayRebaselines(RecordRun& run) {
    const AutoSquelchReading reading = Gate().AutoReading();
    if (reading.rebaselines == run.rebaselinesSaid) return;
    run.rebaselinesSaid = reading.rebaselines;
    char text[160];
    std::snprintf(text, sizeof text,
                  "auto squelch: a signal that did not move for %u s is the new floor (%.1f dBFS); its transmission "
                  "is closed",
                  AutoSquelchConfig{}.rebaselineMs / 1000, reading.floorDb);
    Say(run, text);
}

bool DurationReached(const RecordRun& run) {
    return run.opt.durationSeconds && !run.finishing && Gate().processedFrames >= run.durationFrames;
}

// The input's end; every buffer of it was posted before.
void OnInputEnded(RecordRun& run, bool failed) {
    if (failed) {
        // A failure is not an end: a service manager must see it to
        // restart the recorder.
        const std::string why = WaveInInputFailure();
        RaiseHealthEvent(HealthEvent::InputFailed, why);
        run.exitCode = kExitFailure;
        if (!run.finishing) run.ending = "stopped: the input failed: " + why;
    } else if (DurationReached(run)) {
        run.ending = "stopped after --duration " + run.opt.durationText;
    }
    Finish(run);
}

// Each message of the loop, after the window's procedure has had it.
void OnLoopMessage(RecordRun& run, uint32_t message, uintptr_t wParam, uintptr_t lParam) {
    switch (message) {
    case MM_WIM_DATA:
        if (run.liveInput && DurationReached(run)) {
            run.ending = "stopped after --duration " + run.opt.durationText;
            Finish(run);
        }
        AfterBuffer(run);
        WatchBuffer(run, reinterpret_cast<const WAVEHDR*>(lParam));
        SayRebaselines(run);
        break;
    case kMsgInputEnded: OnInputEnded(run, wParam != 0); break;
    case kMsgStatusCommand:
        // The close starts the gate's counts over: the summary's figures
        // are taken before it.
        if (wParam == IDM_CLOSE && Recorder().state != kRecorderIdle) run.finalFigures = Figures(run);
        run.parts->status.Run(static_cast<int>(wParam));
        break;
    case kMsgQuit: QCoreApplication::exit(run.exitCode); return;
    }
    // Recording stopped by something else (the disk-full guard, an
    // aborted write): keep what was recorded and end.
    if (!run.finishing && Recorder().state != kRecorderRecording) {
        run.exitCode = kExitFailure;
        if (run.ending.empty()) run.ending = "stopped early by the error above";
        Finish(run);
    }
    // Everything the close gave back was posted before this.
    if (run.finishing && !run.quitPosted && Recorder().state == kRecorderIdle) {
        run.quitPosted = true;
        HiddenWindow::Post(kMsgQuit, 0, 0);
    }
}

// Health is not chatter: its lines are printed with --quiet too.
void OnHealthEvent(RecordRun& run, HealthEvent event, const std::string& detail) {
    const char* name = HealthEventName(event);
    TraceLine("Health event %s: %s\n", name, detail.c_str());
    SayLine(run, std::string(name) + ": " + detail, true);
    if (event == HealthEvent::DiskPaused) {
        // Its box says the same: once is enough. The audio that had no room
        // is missing, also when the stop came as the recording ended.
        run.parts->prompts.SaidAsEvent(detail);
        run.exitCode = kExitFailure;
    }
    // The audio's time, as the index's: for a file input, where in it.
    const auto epochMs = static_cast<int64_t>(std::llround(SourceEpochOfFrame(Gate().processedFrames) * 1000));
    const std::string& recording = Recorder().recordingPath.empty() ? run.opt.output : Recorder().recordingPath;
    const std::string json = HealthEventJson(IsoLocalTime(epochMs), event, detail, {recording, run.opt.input});
    const std::string eventsPath = EventsPathFor(recording);
    if (const std::string problem = AppendEventLine(eventsPath, json); !problem.empty() && !run.eventsFileFailed) {
        run.eventsFileFailed = true;
        std::fprintf(stderr, "tessaly record: can't write '%s': %s\n", eventsPath.c_str(), problem.c_str());
    }
    if (run.eventHook)
        run.eventHook->EnqueueRun(name, {{kEventEnvironmentName, name}, {kEventJsonEnvironmentName, json}});
}

// Per-transmission files and the user's programs, beside the recording.
void MakeSideWork(RecordRun& run) {
    const RecordOptions& opt = run.opt;
    RecordRun* self = &run;
    const auto report = [self](const std::string& line, bool isError) { SayLine(*self, line, isError); };
    // The spool outlives each day's folder: it is kept where the folders
    // named by the time begin.
    if (!opt.onTransmission.empty())
        run.hook = std::make_unique<TransmissionHook>(opt.onTransmission, report, opt.retries,
                                                      SplitFolderRoot(opt.splitFolder));
    if (!opt.onEvent.empty()) run.eventHook = std::make_unique<TransmissionHook>(opt.onEvent, report, opt.retries);
    SetHealthEventHandler(
        [self](HealthEvent event, const std::string& detail) { OnHealthEvent(*self, event, detail); });
    if (opt.splitFolder.empty()) return;
    run.liveSplit = std::make_unique<LiveSplit>(
        opt.splitFolder, opt.splitFormat.value_or(SplitFormat::Wav), run.hook.get(),
        [self](const std::string& line) { SayLine(*self, line, true); }, opt.splitSeparate.value_or(false));
    run.liveSplit->LeaveOutShorterThan(opt.splitMinSeconds.value_or(0));
    // Listed for retention whenever the files rotate, so that a later run
    // with --keep-free or --keep-days can delete them with their recording.
    if (run.rotating) run.liveSplit->ListFilesFor(run.pattern);
}

void OnSignal(RecordRun& run, char signalNumber) {
    // The recording is closed already: a signal now ends the user's programs.
    if (run.waitingForHooks) {
        for (TransmissionHook* runner : {run.hook.get(), run.eventHook.get()})
            if (runner) runner->EndAll();
        return;
    }
    if (!run.finishing) run.ending = std::string("stopped by ") + SignalName(signalNumber);
    Finish(run);
}

// A signal is handed to the loop as a byte on a socket pair, which the
// loop watches.
void CatchTerminationSignals() {
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe);
    struct sigaction sa {};
    sa.sa_handler = OnTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

// Opens the recording and runs the loop until it has been closed.
void OpenAndRecord(RecordRun& run) {
    SetIndexSource(run.opt.input);
    const std::string splitProblem = run.liveSplit ? run.liveSplit->Start() : std::string();
    if (!splitProblem.empty()) std::fprintf(stderr, "tessaly record: %s\n", splitProblem.c_str());
    // What an earlier recorder left undone (a crash, a reboot, the grace
    // running out) is taken up again first.
    if (splitProblem.empty() && run.hook) run.hook->ResumeSpooled();
    if (splitProblem.empty()) OpenRecorder(FreeBufferQueue());
    run.opened = splitProblem.empty() && Recorder().state == kRecorderReady;
    if (!run.opened) {
        run.exitCode = kExitFailure;
        return;
    }
    // Said once nothing more can refuse the input or the output, so that a
    // refusal stays one line.
    if (!run.opt.quiet)
        for (const std::string& note : run.notes) std::fprintf(stderr, "%s\n", note.c_str());
    if (!run.shortAtStart.empty()) RaiseHealthEvent(HealthEvent::RetentionShort, run.shortAtStart);
    run.parts->status.Run(IDC_RECORD);
    if (Recorder().state != kRecorderRecording) {
        run.exitCode = kExitFailure;
        Finish(run);
    }
    QCoreApplication::exec();
}

// The recording is complete on disk; what the user's programs still do is
// waited for, for a short grace or until a signal. Runs owed for
// transmission files stay in the spool for the next start.
void WaitForHooks(RecordRun& run) {
    const auto graceEnd = SteadyClock::now() + std::chrono::milliseconds(kHookGraceMs);
    for (auto [runner, program] :
         {std::pair{run.hook.get(), &run.opt.onTransmission}, std::pair{run.eventHook.get(), &run.opt.onEvent}}) {
        if (!runner || runner->Pending() == 0) continue;
        SayLine(run,
                "waiting for " + std::to_string(runner->Pending()) + " run(s) of " + *program + ", up to " +
                    std::to_string(kHookGraceMs / 1000) + " s",
                false);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(graceEnd - SteadyClock::now());
        run.waitingForHooks = true;
        runner->WaitForAll(static_cast<int>(std::max<int64_t>(0, left.count())));
        run.waitingForHooks = false;
    }
}

// After the loop: the last file marked, the user's programs given their
// grace, the summary, and the window's parts let go.
void Conclude(RecordRun& run) {
    run.parts->statusLine.Clear();
    FreeSpace().makeRoom = nullptr;
    if (run.rotating && run.opened && Recorder().recordingPath == run.openedPath) MarkFileFinished(run, run.openedPath);
    if (run.liveSplit) run.liveSplit->Stop();
    SetHealthEventHandler(nullptr);
    WaitForHooks(run);
    if (run.parts->prompts.Aborted()) run.exitCode = kExitFailure;
    if (run.opened && !run.opt.quiet) std::fprintf(stderr, "%s\n", SummaryLine(run.finalFigures, run.ending).c_str());
    SetWaveInEndCallback(nullptr, 0);
    SetWaveInCallerServed(false);
    SetLogWindow(nullptr);
    SetStatusWindow(nullptr);
    SetPrompts(nullptr);
    TraceLine("Program Termination Complete\n");
    // Ended while what they report to is still there.
    run.eventHook.reset();
    run.liveSplit.reset();
    run.hook.reset();
}

// The loop's handlers, the recording from open to close, and what follows it.
void RecordWithLoop(RecordRun& run) {
    HeadlessParts parts(run.opt);
    run.parts = &parts;
    SetPrompts(&parts.prompts);
    SetStatusWindow(&parts.status);
    parts.status.ShowMeter(parts.statusLine.Enabled() && ProgressShowsLevel(run.inputFrames));
    SetLogWindow(&parts.log);
    HiddenWindow hidden;
    SetWaveInEndCallback(PostInputEnded, 0);
    run.started = SteadyClock::now();
    // A file or the demo feed delivers exactly the frames asked for and then
    // ends, the same on every run; a sound card stops at the first buffer
    // boundary past them.
    if (!run.liveInput) SetWaveInFrameLimit(run.durationFrames);
    if (run.rotating) run.nextBoundary = NextBoundaryAfter(SourceEpochOfFrame(0), run.opt.rotate);
    run.openedPath = run.opt.output;
    const HealthAlerts& alerts = run.opt.alerts;
    if (alerts.silenceSeconds > 0 || alerts.openSeconds > 0 || alerts.deadSeconds > 0)
        run.watch = std::make_unique<HealthWatch>(alerts, static_cast<uint32_t>(Settings().SampleRate));
    RecordRun* self = &run;
    hidden.SetObserver([self](uint32_t message, uintptr_t wParam, uintptr_t lParam) {
        OnLoopMessage(*self, message, wParam, lParam);
    });
    MakeSideWork(run);
    CatchTerminationSignals();
    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [self] {
        char byte = 0;
        [[maybe_unused]] ssize_t n = ::read(g_signalPipe[0], &byte, 1);
        OnSignal(*self, byte);
    });
    // No display timer here: the disk-full guard measures as buffers arrive,
    // so nothing wakes the process between them.
    FreeSpace().measuredOnBuffers = true;
    // Retention frees what it may before the disk-nearly-full stop decides.
    if (run.retaining) FreeSpace().makeRoom = [self] { ApplyRetentionNow(*self); };
    QTimer statusTimer;
    if (parts.statusLine.Enabled()) {
        QObject::connect(&statusTimer, &QTimer::timeout, [self] {
            TerminalLine& line = self->parts->statusLine;
            line.Draw(ProgressLine(Figures(*self), line.Columns()));
        });
        statusTimer.start(kStatusLineIntervalMs);
    }
    OpenAndRecord(run);
    statusTimer.stop();
    Conclude(run);
}

}  // namespace

int RunRecordCommand(int argc, char** argv) {
    RecordRun run;
    if (AsksForHelp(argc, argv, 2)) {
        PrintRecordUsage(stdout);
        return kExitOk;
    }
    if (const std::string problem = ParseRecordOptions(argc, argv, &run.opt); !problem.empty())
        return UsageError(problem);
    if (!PlanOutputs(run)) return run.exitCode;
    // A closed stdout or stderr (a reader that went away) must not end the
    // recording: writes to it fail with EPIPE instead, and printing stops.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    if (!PrepareCapture(run)) return run.exitCode;
    RecordWithLoop(run);
    return run.exitCode;
}
