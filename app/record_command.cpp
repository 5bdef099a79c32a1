// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/record_command.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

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
#include <memory>
#include <optional>
#include <string>

#include "app/health_events.h"
#include "app/hidden_window.h"
#include "app/messages.h"
#include "app/live_split.h"
#include "app/record_progress.h"
#include "app/rotation.h"
#include "app/source_start.h"
#include "app/transmission_hook.h"
#include "capture/queue.h"
#include "capture/recbuff.h"
#include "capture/recorder.h"
#include "capture/recorder_state.h"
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
constexpr int kExitUsage = 2;
constexpr int kStatusLineIntervalMs = 100;  // at most ten redraws a second
constexpr int kMaxSquelchDelayMs = 3600000;
// --duration: a year at most. Beyond it nobody means a number (1e308, inf),
// and S x rate would no longer be a frame count the input can be held to.
constexpr double kMaxDurationSeconds = 366.0 * 24 * 3600;
// How long the user's programs may go on once the recording has ended: then
// they are ended, so a stop or a restart is never held up for long.
constexpr int kHookGraceMs = 30 * 1000;
constexpr int kMaxHookRetries = 100;
constexpr const char* kEventEnvironmentName = "TESSALY_EVENT";
constexpr const char* kEventJsonEnvironmentName = "TESSALY_EVENT_JSON";

struct OptionDef {
    const char* name;
    const char* valueName;  // nullptr: a flag without a value
    const char* help;
};

constexpr OptionDef kRecordOptions[] = {
    {"--input", "SRC", "default, device:INDEX, device:NAME, demo or file:PATH (default: default)"},
    {"--duration", "SECONDS", "stop after this much captured audio (one frame to 366 days)"},
    {"--format", "NAME", "compress with a format from `tessaly formats`"},
    {"--rate", "HZ", "capture sample rate"},
    {"--channels", "1|2", "capture channels"},
    {"--bits", "8|16", "capture bits per sample"},
    {"--squelch", "PERCENT", "squelch threshold, 0-100 (default: the setting)"},
    {"--delay", "MS", "squelch delay (hang time), 30 ms or more (default: the setting)"},
    {"--pip", "0|1", "beep at the start of each transmission (default: the setting)"},
    {"--anticlip", "0|1", "keep 30 ms before each opening (default: the setting)"},
    {"--start", "TIME", "a file's start, ISO 8601 (2026-03-04T05:06:07, Z or +01:00 for a zone)"},
    {"--realtime", nullptr, "pace a file or demo source at the capture rate"},
    {"--rotate", "hourly|daily", "OUT is a strftime pattern; a new file each hour or day, between transmissions"},
    {"--keep-free", "SIZE|PERCENT",
     "with --rotate: delete this pattern's oldest finished recordings to keep that much free"},
    {"--keep-days", "DAYS", "with --rotate: delete this pattern's recordings finished more than DAYS ago"},
    {"--quiet", nullptr, "no status or summary line, only errors and deletions on stderr"},
    {"--split", "DIR", "also write each transmission as a file of its own into DIR"},
    {"--split-format", "F", "wav, flac, mp3 or opus for --split (default: wav)"},
    {"--split-channels", "together|separate",
     "with --split: a stereo transmission as one file, or a mono file _L/_R of each channel that spoke"},
    {"--on-transmission", "PROGRAM", "run PROGRAM with each --split file (its index object in TESSALY_TRANSMISSION)"},
    {"--overwrite", nullptr, "replace an existing OUT.WAV, its log and its index"},
    {"--on-event", "PROGRAM", "run PROGRAM for each health event (its name in TESSALY_EVENT)"},
    {"--alert-silence", "DURATION", "health event when no transmission is heard for this long (90s, 10m, 2h)"},
    {"--alert-open", "DURATION", "health event when one transmission stays open this long (a stuck squelch)"},
    {"--alert-dead", "DURATION", "health event when the input is flat (digital silence or one level) this long"},
    {"--retry", "N", "try a failed --on-transmission or --on-event run again up to N times, waiting longer each time"},
    {"--verbose", nullptr, "let FFmpeg's own messages through"},
};

struct RecordOptions {
    std::string output;
    std::string input = "default";
    std::optional<double> durationSeconds;
    std::string durationText;  // as given, for the closing line
    std::optional<double> startEpochSeconds;
    std::string format;
    std::optional<int> rate, channels, bits, squelch, delayMs, pip, antiClip;
    bool realtime = false;
    bool quiet = false;
    bool overwrite = false;
    RotatePeriod rotate = RotatePeriod::None;
    std::optional<KeepFree> keepFree;
    double keepDays = 0;  // 0: no age limit
    std::string splitFolder;
    std::optional<SplitFormat> splitFormat;
    std::optional<bool> splitSeparate;
    bool verbose = false;
    std::string onTransmission;
    std::string onEvent;
    HealthAlerts alerts;
    int retries = 0;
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

int UsageError(const std::string& problem) {
    std::fprintf(stderr, "tessaly record: %s\n", problem.c_str());
    PrintRecordUsage(stderr);
    return kExitUsage;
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
            bool& flag = arg == "--realtime" ? opt->realtime
                : arg == "--quiet"           ? opt->quiet
                : arg == "--verbose"         ? opt->verbose
                                             : opt->overwrite;
            flag = true;
            continue;
        }
        if (i + 1 >= argc) return arg + " needs a value";
        const char* value = argv[++i];
        int n = 0;
        if (arg == "--input") {
            opt->input = value;
        } else if (arg == "--format") {
            opt->format = value;
        } else if (arg == "--split") {
            opt->splitFolder = value;
        } else if (arg == "--split-format") {
            SplitFormat format = SplitFormat::Wav;
            if (!ParseSplitFormat(value, &format)) return "--split-format needs wav, flac, mp3 or opus";
            opt->splitFormat = format;
        } else if (arg == "--split-channels") {
            if (std::strcmp(value, "together") != 0 && std::strcmp(value, "separate") != 0)
                return "--split-channels needs together or separate";
            opt->splitSeparate = std::strcmp(value, "separate") == 0;
        } else if (arg == "--on-transmission") {
            opt->onTransmission = value;
        } else if (arg == "--on-event") {
            opt->onEvent = value;
        } else if (arg == "--alert-silence" || arg == "--alert-open" || arg == "--alert-dead") {
            double seconds = 0;
            if (!ParseAlertDuration(value, &seconds))
                return arg + " needs a duration: seconds, or a number followed by s, m, h or d (90s, 10m, 2h)";
            (arg == "--alert-silence"    ? opt->alerts.silenceSeconds
                 : arg == "--alert-open" ? opt->alerts.openSeconds
                                         : opt->alerts.deadSeconds) = seconds;
        } else if (arg == "--retry") {
            if (!ParseInt(value, 0, kMaxHookRetries, &n)) return "--retry needs a count from 0 to 100";
            opt->retries = n;
        } else if (arg == "--duration") {
            char* end = nullptr;
            const double d = std::strtod(value, &end);
            // Written so that NaN and infinity fail too.
            if (end == value || *end != '\0' || !(d > 0 && d <= kMaxDurationSeconds))
                return "--duration needs seconds above 0, at most " +
                    std::to_string(static_cast<long>(kMaxDurationSeconds)) + " (366 days), not '" + value + "'";
            opt->durationSeconds = d;
            opt->durationText = value;
        } else if (arg == "--start") {
            double epoch = 0;
            if (!ParseIsoTime(value, &epoch))
                return "--start needs an ISO 8601 date and time, as 2026-03-04T05:06:07 (Z or +01:00 for a zone)";
            opt->startEpochSeconds = epoch;
        } else if (arg == "--rotate") {
            if (opt->rotate != RotatePeriod::None) return "--rotate is given twice";
            const std::string v = value;
            if (v != "hourly" && v != "daily") return "--rotate needs hourly or daily";
            opt->rotate = v == "hourly" ? RotatePeriod::Hourly : RotatePeriod::Daily;
        } else if (arg == "--keep-free") {
            KeepFree keep;
            if (!ParseKeepFree(value, &keep)) return "--keep-free needs a size (500M, 2G) or a percentage (10%)";
            opt->keepFree = keep;
        } else if (arg == "--keep-days") {
            char* end = nullptr;
            const double days = std::strtod(value, &end);
            if (end == value || *end != '\0' || !(days > 0) || !std::isfinite(days))
                return "--keep-days needs a positive number of days";
            opt->keepDays = days;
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
        } else if (arg == "--delay") {
            // The Options window's minimum: below it the pre-roll would be
            // written again at nearly every frame.
            if (!ParseInt(value, kSquelchDelayTimeMsMinimum, kMaxSquelchDelayMs, &n))
                return "--delay needs milliseconds from 30 to 3600000";
            opt->delayMs = n;
        } else if (arg == "--pip" || arg == "--anticlip") {
            if (!ParseInt(value, 0, 1, &n)) return arg + " needs 0 or 1";
            (arg == "--pip" ? opt->pip : opt->antiClip) = n;
        }
    }
    if (opt->output.empty()) return "no output file given";
    if (opt->splitFolder.empty() && (opt->splitFormat || opt->splitSeparate || !opt->onTransmission.empty()))
        return std::string(opt->splitFormat         ? "--split-format"
                               : opt->splitSeparate ? "--split-channels"
                                                    : "--on-transmission") +
            " needs --split DIR";
    const std::string& in = opt->input;
    const auto takesArgument = [&](const char* prefix) {
        const size_t n = std::strlen(prefix);
        return in.size() > n && in.compare(0, n, prefix) == 0;
    };
    if (in != "default" && in != "demo" && !takesArgument("file:") && !takesArgument("device:"))
        return "unknown input '" + in + "' (default, device:INDEX, device:NAME, demo or file:PATH)";
    if (opt->startEpochSeconds && in.rfind("file:", 0) != 0) return "--start is for a file input (file:PATH)";
    if (opt->keepFree && opt->rotate == RotatePeriod::None) return "--keep-free works with --rotate";
    if (opt->retries > 0 && opt->onTransmission.empty() && opt->onEvent.empty())
        return "--retry works with --on-transmission or --on-event";
    // A program that can't be run is found out now, not at the first
    // transmission hours later; nothing has been created yet.
    for (const std::string* program : {&opt->onTransmission, &opt->onEvent}) {
        if (program->empty()) continue;
        if (std::string problem = HookProgramProblem(*program); !problem.empty())
            return std::string(program == &opt->onEvent ? "--on-event" : "--on-transmission") + ": " + problem;
    }
    if (opt->keepDays > 0 && opt->rotate == RotatePeriod::None) return "--keep-days works with --rotate";
    if (opt->rotate != RotatePeriod::None) {
        if (std::string problem = CheckRotationPattern(opt->output); !problem.empty()) return problem;
    }
    if (!opt->format.empty()) {
        const std::vector<std::string> names = AcmFormatNames();
        // Without FFmpeg only PCM is on offer; the run says so (see below).
        const bool coded = opt->format.rfind("pcm-", 0) != 0;
        if (std::find(names.begin(), names.end(), opt->format) == names.end() && !(coded && !OpenFfmpeg())) {
            std::string list;
            for (const std::string& name : names) list += "\n  " + name;
            return "unknown format '" + opt->format + "'; `tessaly formats` lists these:" + list;
        }
    }
    return {};
}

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
// be lost while the recording reports success. Said before anything is
// made; empty when all names fit.
std::string RefuseLongNames(const std::string& recordingPath, const std::string& splitFolder) {
    const size_t nameLimit = NameLimitIn(FolderOf(recordingPath));
    for (const std::string& path :
         {recordingPath, LogPathFor(recordingPath), IndexPathFor(recordingPath), EventsPathFor(recordingPath)}) {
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
    const std::string longest = splitFolder + "/" + kLongestSplitName;
    if (longest.size() >= PATH_MAX)
        return "--split folder '" + splitFolder + "' is too long for the files made in it (" +
            std::to_string(longest.size()) + " characters with their names, at most " + std::to_string(PATH_MAX - 1) +
            ")";
    if (std::strlen(kLongestSplitName) > NameLimitIn(splitFolder))
        return "--split folder '" + splitFolder + "' takes names of at most " +
            std::to_string(NameLimitIn(splitFolder)) + " bytes, too short for the files made in it";
    return {};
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
            return ACMERR_CANCELED;  // names were checked before the recording was opened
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
    void PostCommand(int commandId) override {
        HiddenWindow::Post(kMsgStatusCommand, static_cast<uintptr_t>(commandId), 0);
    }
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

// The status line on a terminal's stderr: drawn in place, and wiped before
// anything else is printed so that the two never run together.
class TerminalLine {
public:
    explicit TerminalLine(bool enabled) : enabled_(enabled) {}
    bool Enabled() const { return enabled_; }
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

// The folder that will hold the output must exist and take new files: said
// with the system's reason, before anything is opened.
std::string OutputFolderProblem(const std::string& recordingPath) {
    if (::access(MonitoredFolder(recordingPath).c_str(), W_OK | X_OK) == 0) return {};
    return "can't create '" + recordingPath + "': " + std::strerror(errno);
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

}  // namespace

int RunRecordCommand(int argc, char** argv) {
    RecordOptions opt;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            PrintRecordUsage(stdout);
            return kExitOk;
        }
    }
    if (const std::string problem = ParseRecordOptions(argc, argv, &opt); !problem.empty()) return UsageError(problem);
    ShowFfmpegMessages(opt.verbose);
    // Said before anything is opened, created or removed.
    if (!opt.format.empty() && opt.format.rfind("pcm-", 0) != 0 && !OpenFfmpeg()) {
        std::fprintf(stderr, "tessaly record: format '%s' needs FFmpeg, which can't be loaded: %s\n",
                     opt.format.c_str(), FfmpegFailure().c_str());
        return kExitFailure;
    }
    if (opt.splitFormat) {
        if (const std::string why = SplitFormatUnavailable(*opt.splitFormat); !why.empty()) {
            std::fprintf(stderr, "tessaly record: --split-format %s\n", why.c_str());
            return kExitFailure;
        }
    }

    // A name that leads to a device, a FIFO or a folder is refused as given,
    // before ".WAV" would turn it into a new file beside it (/dev/null.WAV).
    if (KindOfPath(opt.output) == PathKind::Other) {
        std::fprintf(stderr, "tessaly record: '%s' exists and is not a regular file\n", opt.output.c_str());
        return kExitFailure;
    }
    opt.output = RecordingPathFor(opt.output);
    // With --rotate OUT is a pattern; each file's name comes from the time
    // of the audio it starts with (a fresh name, so nothing is replaced).
    const std::string pattern = opt.output;
    const bool rotating = opt.rotate != RotatePeriod::None;
    if (rotating) opt.output = RotatedPath(pattern, GetLocalTime());
    const std::string inputFile = opt.input.rfind("file:", 0) == 0 ? opt.input.substr(5) : std::string();
    uint64_t inputFrames = 0;  // the file source's length, for the status line
    std::vector<std::string> notes;  // what the user hears once the input is accepted
    if (const std::string refusal =
            RefuseOutput(opt.output, LogPathFor(opt.output), IndexPathFor(opt.output), inputFile, opt.overwrite);
        !refusal.empty()) {
        std::fprintf(stderr, "tessaly record: %s\n", refusal.c_str());
        return kExitFailure;
    }
    if (const std::string refusal = RefuseLongNames(opt.output, opt.splitFolder); !refusal.empty()) {
        std::fprintf(stderr, "tessaly record: %s\n", refusal.c_str());
        return kExitFailure;
    }
    if (const std::string problem = OutputFolderProblem(opt.output); !problem.empty()) {
        std::fprintf(stderr, "tessaly record: %s\n", problem.c_str());
        return kExitFailure;
    }
    const bool liveInput = opt.input == "default" || opt.input.rfind("device:", 0) == 0;
    if (liveInput) {
        std::vector<CaptureDevice> devices;
        std::string error;
        if (!ListCaptureDevices(&devices, &error) || devices.empty()) {
            std::fprintf(stderr,
                         "tessaly record: %s; `--input demo` (a built-in scanner feed) or `--input file:PATH` "
                         "(a WAV file) work without one\n",
                         error.empty() ? "no sound input found" : error.c_str());
            return kExitFailure;
        }
    }
    // A closed stdout or stderr (a reader that went away) must not end the
    // recording: writes to it fail with EPIPE instead, and printing stops.
    std::signal(SIGPIPE, SIG_IGN);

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
    if (const std::string why = SettingsFileRefusal(); !why.empty())
        std::fprintf(stderr, "tessaly record: %s not read, %s: using the defaults\n",
                     ResolveProfilePath(kSettingsFile).c_str(), why.c_str());

    if (opt.input.rfind("file:", 0) == 0) {
        // The capture format is the file's unless the command line asks for
        // another, which the file cannot deliver.
        const std::string path = opt.input.substr(5);
        WAVEFORMATEX f{};
        std::string error;
        WaveInFileInfo info;
        if (!WaveInProbeFile(path, &f, &error, &info)) {
            std::fprintf(stderr, "tessaly record: %s\n", error.c_str());
            return kExitFailure;
        }
        if (!info.conversion.empty()) notes.push_back(path + ": " + info.conversion);
        const uint32_t rate = opt.rate ? static_cast<uint32_t>(*opt.rate) : f.nSamplesPerSec;
        const int channels = opt.channels.value_or(f.nChannels);
        const int bits = opt.bits.value_or(f.wBitsPerSample);
        if (rate != f.nSamplesPerSec || channels != f.nChannels || bits != f.wBitsPerSample) {
            std::fprintf(
                stderr, "tessaly record: %s is %s, not the %s asked for\n", path.c_str(),
                DescribeCaptureFormat(f).c_str(),
                DescribeCaptureFormat(MakePcmFormat(rate, static_cast<uint16_t>(channels), static_cast<uint16_t>(bits)))
                    .c_str());
            return kExitFailure;
        }
        // Transmission times follow the recording, not the clock of this run.
        SourceStart start;
        std::optional<uint64_t> framesUsed;  // --duration may end it before the file's end
        if (opt.durationSeconds)
            framesUsed = static_cast<uint64_t>(std::llround(*opt.durationSeconds * f.nSamplesPerSec));
        if (!FindSourceStart(path, info, f.nSamplesPerSec, opt.startEpochSeconds, &start, &error, framesUsed)) {
            std::fprintf(stderr, "tessaly record: %s\n", error.c_str());
            return kExitFailure;
        }
        SetSourceStart(start.epochSeconds, f.nSamplesPerSec);
        notes.push_back("start of the recording: " + DescribeLocalTime(start.epochSeconds) + " (" + start.from + ")");
        inputFrames = info.frames;
        settings.SampleRate = static_cast<int>(f.nSamplesPerSec);
        settings.AudioChannels = f.nChannels == 2 ? 1 : 0;
        settings.AudioResolution = f.wBitsPerSample == 16 ? 1 : 0;
    }
    if (opt.input == "demo") {
        // The demo stands for the last minutes of a night at a scanner: its
        // transmissions are dated on the feed's own timeline, which ends as
        // this run begins, rather than all in the second it takes to read.
        const double start = WallClockSeconds() - WaveInDemoSeconds();
        SetSourceStart(start, static_cast<uint32_t>(std::max(0, opt.rate.value_or(settings.SampleRate))));
        notes.push_back("start of the demo feed: " + DescribeLocalTime(start) +
                        " (this run's start minus the feed's length)");
    }
    // Retention goes first, so that what it frees counts for the check below.
    RetentionRule retentionRule{opt.keepFree, opt.keepDays, {inputFile}};
    RetentionState retention;
    const bool retaining = rotating && (opt.keepFree || opt.keepDays > 0);
    // A target out of reach is a health event, raised once the recording
    // (and so its events file) exists; said at once when nothing will be.
    std::string shortAtStart;
    if (retaining) {
        const RetentionOutcome outcome = ApplyRetention(pattern, retentionRule, WallClockSeconds(), &retention);
        for (const std::string& line : outcome.lines) std::fprintf(stderr, "tessaly record: %s\n", line.c_str());
        shortAtStart = outcome.unreachableNow;
    }
    if (rotating) {
        opt.output = RotatedPath(pattern, SourceTimeOfFrame(0));
        if (const std::string full = DiskTooFullToStart(opt.output); !full.empty()) {
            if (!shortAtStart.empty())
                std::fprintf(stderr, "tessaly record: %s: %s\n", HealthEventName(HealthEvent::RetentionShort),
                             shortAtStart.c_str());
            std::fprintf(stderr, "tessaly record: %s\n", full.c_str());
            return kExitFailure;
        }
    }
    if (opt.rate) settings.SampleRate = *opt.rate;
    if (opt.channels) settings.AudioChannels = *opt.channels == 2 ? 1 : 0;
    if (opt.bits) settings.AudioResolution = *opt.bits == 16 ? 1 : 0;
    if (opt.squelch) settings.Squelch = *opt.squelch;
    if (opt.delayMs) OverrideSetting(kKeySquelchDelayTimeMs, *opt.delayMs);
    if (opt.pip) OverrideSetting(kKeyPip.AsRead(), *opt.pip);
    if (opt.antiClip) OverrideSetting(kKeyAntiClip, *opt.antiClip);
    // Known once the rate is: a duration shorter than one frame would pass
    // nothing, and a limit of no frames is no limit at all.
    const uint64_t durationFrames = opt.durationSeconds && settings.SampleRate > 0
        ? static_cast<uint64_t>(std::llround(*opt.durationSeconds * settings.SampleRate))
        : 0;
    if (opt.durationSeconds && durationFrames == 0)
        return UsageError("--duration " + opt.durationText + " is less than one frame at " +
                          std::to_string(settings.SampleRate) + " Hz");

    // A mono input has no channels to keep apart: refused rather than split
    // together, so that whoever expects _L/_R files is not misled.
    if (opt.splitSeparate.value_or(false) && CaptureFormatFromSettings(settings).nChannels != 2)
        return UsageError("--split-channels separate needs a stereo capture (--channels 2)");

    // A format that this capture format can't be converted to is refused
    // before anything is opened or created.
    if (!opt.format.empty()) {
        const WAVEFORMATEX capture = CaptureFormatFromSettings(settings);
        std::vector<uint8_t> chosen;
        if (!AcmFormatByName(opt.format, capture, &chosen)) return kExitUsage;
        const MMRESULT result =
            acmStreamOpen(nullptr, nullptr, &capture, reinterpret_cast<const WAVEFORMATEX*>(chosen.data()), nullptr, 0,
                          0, ACM_STREAMOPENF_QUERY);
        if (result != MMSYSERR_NOERROR) {
            std::string reason = StreamOpenMessage(result);
            if (!OpenFfmpeg()) reason = "it needs FFmpeg, which can't be loaded: " + FfmpegFailure();
            if (const std::string ours = FormatRefusalReason(opt.format, capture); !ours.empty())
                reason += " (" + ours + ")";
            std::fprintf(stderr, "tessaly record: format '%s' can't be made from %s audio: %s\n", opt.format.c_str(),
                         DescribeCaptureFormat(capture).c_str(), reason.c_str());
            return kExitFailure;
        }
    }
    // As if Compression were on, in memory only: the chooser is answered
    // above, with the capture format itself when no --format is given.
    CompressionOverride() = 1;

    SetWaveInSource(opt.input);
    SetWaveInRealtime(opt.realtime);
    // Gating a file flat out needs no second thread: the loop fills each
    // buffer as it hands it back.
    SetWaveInCallerServed(true);

    RecordPrompts prompts(opt.output, opt.format);
    SetPrompts(&prompts);
    HeadlessStatus status;
    SetStatusWindow(&status);
    TerminalLine statusLine(!opt.quiet && ::isatty(STDERR_FILENO));
    StdoutLog log(statusLine);
    SetLogWindow(&log);
    HiddenWindow hidden;
    SetWaveInEndCallback(PostInputEnded, 0);

    int exitCode = kExitOk;
    std::string ending;  // how the recording ended, when not by the source's end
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

    const auto started = std::chrono::steady_clock::now();
    uint64_t keptInEarlierFiles = 0;  // frames of the files already rotated out
    // Made further down, once the loop's handlers exist; rotation tells the split.
    std::unique_ptr<TransmissionHook> hook;
    std::unique_ptr<LiveSplit> liveSplit;
    const auto figures = [&] {
        ProgressFigures f;
        f.processedFrames = Gate().processedFrames;
        f.writtenFrames = keptInEarlierFiles + Gate().writtenFrames;
        f.totalFrames = inputFrames;
        f.rate = Recorder().captureFormat.nSamplesPerSec;
        f.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        f.levelPercent = (Meter().maximum - Meter().minimum) * 100 / 255;
        f.transmissions = log.Lines();
        return f;
    };
    ProgressFigures finalFigures;
    // A file or the demo feed delivers exactly the frames asked for and then
    // ends, the same on every run; a sound card stops at the first buffer
    // boundary past them.
    if (!liveInput) SetWaveInFrameLimit(durationFrames);
    const auto durationEnding = [&] { return "stopped after --duration " + opt.durationText; };
    // Rotation: between transmissions, once the audio's time has passed into
    // the next hour or day, the recording moves on to that period's file.
    double nextBoundary = rotating ? NextBoundaryAfter(SourceEpochOfFrame(0), opt.rotate) : 0;
    std::chrono::steady_clock::time_point lastRoomCheck{};
    uint64_t framesAtRoomCheck = 0;
    constexpr auto kRoomCheckInterval = std::chrono::seconds(1);
    constexpr uint64_t kRoomCheckBytes = 1 << 20;
    const auto say = [&](const std::string& text) {
        TraceLine("%s\n", text.c_str());
        if (opt.quiet) return;
        statusLine.Clear();
        std::fprintf(stderr, "tessaly record: %s\n", text.c_str());
    };
    // Deleting a user's file is never chatter: said even with --quiet.
    const auto tell = [&](const std::string& text) {
        TraceLine("%s\n", text.c_str());
        statusLine.Clear();
        std::fprintf(stderr, "tessaly record: %s\n", text.c_str());
    };
    // Only a file this run opened and closed without a fault is marked as
    // finished, and so may later be deleted by retention.
    std::string openedPath = opt.output;
    const auto markFinished = [&](const std::string& path) {
        if (!Recording().lastCloseClean) return;
        if (const std::string problem = MarkFinished(pattern, path); !problem.empty())
            tell("not marked as finished, so never deleted by --keep-free or --keep-days: " + problem);
    };
    const auto applyRetention = [&] {
        retentionRule.spare = {inputFile, Recorder().recordingPath};
        const RetentionOutcome outcome = ApplyRetention(pattern, retentionRule, WallClockSeconds(), &retention);
        for (const std::string& line : outcome.lines) tell(line);
        if (!outcome.unreachableNow.empty()) RaiseHealthEvent(HealthEvent::RetentionShort, outcome.unreachableNow);
    };
    const auto afterBuffer = [&] {
        if (!rotating || finishing || Recorder().state != kRecorderRecording) return;
        const double now = SourceEpochOfFrame(Gate().processedFrames);
        if (now >= nextBoundary && Gate().squelchState == kSquelchClosed) {
            const std::string next = RotatedPath(pattern, LocalTimeAt(now));
            keptInEarlierFiles += Gate().writtenFrames;
            ending = "stopped: the next file could not be opened";
            const std::string finished = openedPath;
            const int rotated = RotateRecording(next, FreeBufferQueue());
            // The old file was closed once the recorder names another.
            if (Recorder().recordingPath != finished) markFinished(finished);
            if (rotated != 0) return;
            openedPath = next;
            if (liveSplit) liveSplit->NewFile();
            ending.clear();
            nextBoundary = NextBoundaryAfter(now, opt.rotate);
            say("now recording into " + next);
            lastRoomCheck = {};
        }
        if (!retaining) return;
        const uint64_t kept = keptInEarlierFiles + Gate().writtenFrames;
        const uint64_t bytesSince = (kept - framesAtRoomCheck) * Recorder().captureFormat.nBlockAlign;
        const auto wallNow = std::chrono::steady_clock::now();
        if (wallNow - lastRoomCheck < kRoomCheckInterval && bytesSince < kRoomCheckBytes) return;
        lastRoomCheck = wallNow;
        framesAtRoomCheck = kept;
        applyRetention();
    };
    // The alerts, buffer by buffer, after the gate has seen the buffer. The
    // gate holds on to the buffer until the next one comes (or it waits its
    // turn behind one in hand), so it is not at the device while read here.
    HealthWatch watch(opt.alerts, static_cast<uint32_t>(settings.SampleRate));
    const bool watching = opt.alerts.silenceSeconds > 0 || opt.alerts.openSeconds > 0 || opt.alerts.deadSeconds > 0;
    const auto watchBuffer = [&](const WAVEHDR* hdr) {
        if (!watching || finishing || Recorder().state != kRecorderRecording || hdr == nullptr) return;
        HealthWatch::BufferFacts facts;
        facts.processedFrames = Gate().processedFrames;
        facts.transmissions = log.Lines();
        facts.transmissionOpen = Gate().squelchState != kSquelchClosed;
        facts.constant = FramesAreConstant(reinterpret_cast<const uint8_t*>(hdr->lpData), hdr->dwBytesRecorded,
                                           Recorder().captureFormat.nBlockAlign, &facts.constantFrame);
        for (const HealthWatch::Alarm& alarm : watch.AfterBuffer(facts)) RaiseHealthEvent(alarm.event, alarm.detail);
    };
    hidden.SetObserver([&](uint32_t message, uintptr_t wParam, uintptr_t lParam) {
        switch (message) {
        case MM_WIM_DATA:
            if (liveInput && opt.durationSeconds && !finishing && Gate().processedFrames >= durationFrames) {
                ending = durationEnding();
                finish();
            }
            afterBuffer();
            watchBuffer(reinterpret_cast<const WAVEHDR*>(lParam));
            break;
        case kMsgInputEnded:
            // Every buffer of the input was posted before its end.
            if (wParam != 0) {
                // A failure is not an end: a service manager must see it to
                // restart the recorder.
                const std::string why = WaveInInputFailure();
                RaiseHealthEvent(HealthEvent::InputFailed, why);
                exitCode = kExitFailure;
                if (!finishing) ending = "stopped: the input failed: " + why;
            } else if (opt.durationSeconds && !finishing && Gate().processedFrames >= durationFrames) {
                ending = durationEnding();
            }
            finish();
            break;
        case kMsgStatusCommand:
            // The close starts the gate's counts over: the summary's figures
            // are taken before it.
            if (wParam == IDM_CLOSE && Recorder().state != kRecorderIdle) finalFigures = figures();
            status.Run(static_cast<int>(wParam));
            break;
        case kMsgQuit: app.exit(exitCode); return;
        }
        // Recording stopped by something else (the disk-full guard, an
        // aborted write): keep what was recorded and end.
        if (!finishing && Recorder().state != kRecorderRecording) {
            exitCode = kExitFailure;
            if (ending.empty()) ending = "stopped early by the error above";
            finish();
        }
        // Everything the close gave back was posted before this.
        if (finishing && !quitPosted && Recorder().state == kRecorderIdle) {
            quitPosted = true;
            HiddenWindow::Post(kMsgQuit, 0, 0);
        }
    });

    // Per-transmission files and the user's program, beside the recording.
    const auto reportSideLine = [&](const std::string& line, bool isError) {
        if (opt.quiet && !isError) return;
        statusLine.Clear();
        std::fprintf(stderr, "tessaly record: %s\n", line.c_str());
    };
    if (!opt.onTransmission.empty())
        hook = std::make_unique<TransmissionHook>(opt.onTransmission, reportSideLine, opt.retries, opt.splitFolder);
    std::unique_ptr<TransmissionHook> eventHook;
    if (!opt.onEvent.empty()) eventHook = std::make_unique<TransmissionHook>(opt.onEvent, reportSideLine, opt.retries);
    // Health is not chatter: its lines are printed with --quiet too.
    bool eventsFileFailed = false;
    SetHealthEventHandler([&](HealthEvent event, const std::string& detail) {
        const char* name = HealthEventName(event);
        TraceLine("Health event %s: %s\n", name, detail.c_str());
        statusLine.Clear();
        std::fprintf(stderr, "tessaly record: %s: %s\n", name, detail.c_str());
        // The audio's time, as the index's: for a file input, where in it.
        const auto epochMs = static_cast<int64_t>(std::llround(SourceEpochOfFrame(Gate().processedFrames) * 1000));
        const std::string json = HealthEventJson(IsoLocalTime(epochMs), event, detail);
        const std::string& recording = Recorder().recordingPath.empty() ? opt.output : Recorder().recordingPath;
        const std::string eventsPath = EventsPathFor(recording);
        if (const std::string problem = AppendEventLine(eventsPath, json); !problem.empty() && !eventsFileFailed) {
            eventsFileFailed = true;
            std::fprintf(stderr, "tessaly record: can't write %s: %s\n", eventsPath.c_str(), problem.c_str());
        }
        if (eventHook) eventHook->EnqueueRun(name, {{kEventEnvironmentName, name}, {kEventJsonEnvironmentName, json}});
    });
    if (!opt.splitFolder.empty())
        liveSplit = std::make_unique<LiveSplit>(
            opt.splitFolder, opt.splitFormat.value_or(SplitFormat::Wav), hook.get(),
            [&](const std::string& line) { reportSideLine(line, true); }, opt.splitSeparate.value_or(false));
    bool waitingForHooks = false;

    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe);
    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&] {
        char byte = 0;
        [[maybe_unused]] ssize_t n = ::read(g_signalPipe[0], &byte, 1);
        // The recording is closed already: a signal now ends the user's programs.
        if (waitingForHooks) {
            for (TransmissionHook* runner : {hook.get(), eventHook.get()})
                if (runner) runner->EndAll();
            return;
        }
        if (!finishing) ending = std::string("stopped by ") + SignalName(byte);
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
    // Retention frees what it may before the disk-nearly-full stop decides.
    if (retaining) FreeSpace().makeRoom = applyRetention;

    QTimer statusTimer;
    if (statusLine.Enabled()) {
        QObject::connect(&statusTimer, &QTimer::timeout, [&] { statusLine.Draw(ProgressLine(figures())); });
        statusTimer.start(kStatusLineIntervalMs);
    }

    // Said once nothing more can refuse the input, so that a refusal stays one line.
    if (!opt.quiet)
        for (const std::string& note : notes) std::fprintf(stderr, "%s\n", note.c_str());
    SetIndexSource(opt.input);
    std::string splitProblem = liveSplit ? liveSplit->Start() : std::string();
    if (!splitProblem.empty()) std::fprintf(stderr, "tessaly record: %s\n", splitProblem.c_str());
    // What an earlier recorder left undone (a crash, a reboot, the grace
    // running out) is taken up again first.
    if (splitProblem.empty() && hook) hook->ResumeSpooled();
    if (splitProblem.empty()) OpenRecorder(FreeBufferQueue());
    const bool opened = splitProblem.empty() && Recorder().state == kRecorderReady;
    if (!opened) {
        exitCode = kExitFailure;
    } else {
        if (!shortAtStart.empty()) RaiseHealthEvent(HealthEvent::RetentionShort, shortAtStart);
        status.Run(IDC_RECORD);
        if (Recorder().state != kRecorderRecording) {
            exitCode = kExitFailure;
            finish();
        }
        app.exec();
    }
    statusTimer.stop();
    statusLine.Clear();
    FreeSpace().makeRoom = nullptr;
    if (rotating && opened && Recorder().recordingPath == openedPath) markFinished(openedPath);
    if (liveSplit) liveSplit->Stop();
    // The recording is complete on disk; what the user's programs still do
    // is waited for, for a short grace or until a signal. Runs owed for
    // transmission files stay in the spool for the next start.
    SetHealthEventHandler(nullptr);
    const auto graceEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHookGraceMs);
    for (auto [runner, program] :
         {std::pair{hook.get(), &opt.onTransmission}, std::pair{eventHook.get(), &opt.onEvent}}) {
        if (!runner || runner->Pending() == 0) continue;
        reportSideLine("waiting for " + std::to_string(runner->Pending()) + " run(s) of " + *program + ", up to " +
                           std::to_string(kHookGraceMs / 1000) + " s",
                       false);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(graceEnd - std::chrono::steady_clock::now());
        waitingForHooks = true;
        runner->WaitForAll(static_cast<int>(std::max<int64_t>(0, left.count())));
        waitingForHooks = false;
    }
    if (prompts.Aborted()) exitCode = kExitFailure;
    if (opened && !opt.quiet) std::fprintf(stderr, "%s\n", SummaryLine(finalFigures, ending).c_str());

    SetWaveInEndCallback(nullptr, 0);
    SetWaveInCallerServed(false);
    SetLogWindow(nullptr);
    SetStatusWindow(nullptr);
    SetPrompts(nullptr);
    TraceLine("Program Termination Complete\n");
    return exitCode;
}
