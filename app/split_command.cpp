// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/split_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "app/command_options.h"
#include "app/record_progress.h"
#include "app/recording_pcm.h"
#include "app/transmission_file.h"
#include "platform/ffmpeg.h"
#include "capture/recorder.h"
#include "signal/index.h"
#include "signal/index_reader.h"
#include "signal/squelch.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr uint64_t kTenthsPerSecond = 10;
constexpr uint32_t kCodecSlackPerSecond = 10;  // a tenth of a second

struct Options {
    std::string recording, folder;
    SplitFormat format = SplitFormat::Wav;
    double minDurationSeconds = 0;
    bool overwrite = false;
    bool separate = false;
    bool verbose = false;
};

// One transmission to cut.
struct Slice {
    uint64_t offsetFrames = 0;
    uint64_t frames = 0;
    int64_t startEpochMs = 0;
    double durationSeconds = 0;
    std::string object;  // its index object, for the .json beside it
    std::string start, log;
    int channel = kChannelsTogether;  // the channel the squelch opened on, when known
};

// What is to be done for one transmission's pair of files.
struct Plan {
    size_t slice = 0;
    int channel = kChannelsTogether;  // with --channels separate, the one channel of this file
    std::string audio, json;
    bool writeJson = false;
    bool writeAudio = false;
};

volatile std::sig_atomic_t g_stopSignal = 0;

void OnStopSignal(int signalNumber) { g_stopSignal = signalNumber; }

// Once files are being made a signal stops the split between two parts of
// a file, so that it can take away the unfinished one; before that there is
// nothing to take away and the default ending will do.
void CatchStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaction(signalNumber, &sa, nullptr);
}

using Row = OptionRow<Options>;

std::string TakeFolder(const char* value, Options* opt) {
    opt->folder = value;
    return {};
}

std::string TakeFormat(const char* value, Options* opt) {
    if (!ParseSplitFormat(value, &opt->format)) return "--format needs wav, flac, mp3 or opus";
    return {};
}

std::string TakeMinDuration(const char* value, Options* opt) {
    char* end = nullptr;
    opt->minDurationSeconds = std::strtod(value, &end);
    if (end == value || *end != '\0' || !(opt->minDurationSeconds >= 0))
        return "--min-duration needs a number of seconds";
    return {};
}

std::string TakeChannels(const char* value, Options* opt) {
    const std::string v = value;
    if (v != "together" && v != "separate") return "--channels needs together or separate";
    opt->separate = v == "separate";
    return {};
}

std::string TakeOverwrite(const char*, Options* opt) {
    opt->overwrite = true;
    return {};
}

std::string TakeVerbose(const char*, Options* opt) {
    opt->verbose = true;
    return {};
}

std::string TakeRecording(const std::string& arg, Options* opt) {
    if (!opt->recording.empty()) return "more than one recording: '" + arg + "'";
    opt->recording = arg;
    return {};
}

constexpr Row kSplitOptions[] = {
    {{"--dir", "DIR", "a folder named as REC beside it", "where the files go"}, TakeFolder},
    {{"--format", "F", "wav", "wav (the exact samples), flac, mp3 or opus"}, TakeFormat},
    {{"--min-duration", "S", "0", "leave out transmissions shorter than S seconds"}, TakeMinDuration},
    {{"--channels", "C", "together",
      "together or separate: a stereo recording's transmission as a mono file of each channel that spoke, named "
      "..._L / ..._R"},
     TakeChannels},
    {{"--overwrite", nullptr, "off", "replace files of an earlier split instead of going on from it"}, TakeOverwrite},
    {{"--verbose", nullptr, "off", "let FFmpeg's own messages through"}, TakeVerbose},
};

void PrintSplitUsage(FILE* to) {
    static constexpr auto kHelp = HelpOf(kSplitOptions);
    PrintOptionTable(to, "tessaly split REC.WAV [options]", "", kHelp);
}

// 0 when the options are taken, else the exit code (-1: help shown).
int ParseOptions(int argc, char** argv, Options* opt) {
    if (AsksForHelp(argc, argv, 2)) {
        PrintSplitUsage(stdout);
        return -1;
    }
    std::string problem = ParseByTable<Options>(argc, argv, 2, kSplitOptions, opt, TakeRecording);
    if (problem.empty() && opt->recording.empty()) problem = "no recording given";
    return problem.empty() ? 0 : PrintUsageError("split", problem);
}

void SlicesFromIndex(const std::vector<IndexEntry>& entries, uint32_t rate, std::vector<Slice>* slices) {
    for (const IndexEntry& e : entries) {
        Slice s;
        s.offsetFrames = e.offsetFrames;
        s.frames = e.frames;
        s.startEpochMs = e.startEpochMs;
        s.durationSeconds = static_cast<double>(e.frames) / rate;
        s.object = e.object;
        s.start = e.start;
        s.log = e.log;
        s.channel = ChannelNamed(e.channel);
        slices->push_back(std::move(s));
    }
}

// Without an index: the log's lines, whose start is a whole second of the
// file and whose length is a tenth of one. The pip and any rounding make
// these cuts approximate; a line that begins past the file's end is not.
std::string SlicesFromLog(const std::vector<LogEntry>& entries, const std::string& logPath, const WAVEFORMATEX& format,
                          uint64_t fileFrames, std::vector<Slice>* slices) {
    for (size_t k = 0; k < entries.size(); ++k) {
        const LogEntry& e = entries[k];
        Slice s;
        s.startEpochMs = LogEntryStartEpochMs(e);
        s.offsetFrames = e.relativeSeconds * format.nSamplesPerSec;
        if (s.offsetFrames >= fileFrames)
            return "'" + logPath + "': transmission " + std::to_string(k + 1) + " (" + e.line +
                ") begins past the end of the recording";
        const uint64_t frames = e.durationTenths * format.nSamplesPerSec / kTenthsPerSecond;
        s.frames = std::min<uint64_t>(frames, fileFrames - std::min(s.offsetFrames, fileFrames));
        s.durationSeconds = static_cast<double>(s.frames) / format.nSamplesPerSec;
        Transmission tx;
        tx.startEpochMs = s.startEpochMs;
        tx.startPosition = s.offsetFrames;
        tx.endPosition = s.offsetFrames + s.frames;
        IndexContext context;
        context.capture = format;
        s.object = FormatIndexObject(tx, e.suffix.c_str(), e.line, context);
        s.start = IsoLocalTime(s.startEpochMs);
        s.log = e.line;
        s.channel = e.suffix == kLabelLeft ? kLeftChannel : e.suffix == kLabelRight ? kRightChannel : kChannelsTogether;
        slices->push_back(std::move(s));
    }
    return {};
}

std::string DefaultFolder(const std::string& recording) {
    const size_t slash = recording.rfind('/');
    const size_t dot = recording.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) return recording.substr(0, dot);
    return recording + ".split";
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

enum class JsonState { Missing, Same, Other };

// Whether the .json at `path` is the one this transmission would get. Only
// a regular file is opened: a FIFO there would hold the split up.
JsonState ClassifyJson(const std::string& path, const std::string& text) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? JsonState::Missing : JsonState::Other;
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != text.size()) return JsonState::Other;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return JsonState::Other;
    std::string got(text.size(), '\0');
    size_t have = 0;
    while (have < got.size()) {
        const ssize_t n = ::read(fd, got.data() + have, got.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    ::close(fd);
    return have == got.size() && got == text ? JsonState::Same : JsonState::Other;
}

// What is still to be done for one file of a transmission, or why it is refused.
std::string PlanFile(const Slice& slice, size_t k, int channel, const Options& opt, const std::string& name,
                     std::vector<Plan>* plans) {
    Plan p;
    p.slice = k;
    p.channel = channel;
    p.audio = opt.folder + "/" + name;
    p.json = JsonPathFor(p.audio);
    const JsonState json = ClassifyJson(p.json, slice.object + "\n");
    const bool audio = Exists(p.audio);
    if (opt.overwrite) {
        p.writeJson = json != JsonState::Same;
        p.writeAudio = true;
    } else if (json == JsonState::Other) {
        return "'" + p.json +
            "' exists already and is not this transmission's; split into another --dir, "
            "or add --overwrite";
    } else if (json == JsonState::Missing && audio) {
        return "'" + p.audio + "' exists already; split into another --dir, or add --overwrite";
    } else {
        p.writeJson = json == JsonState::Missing;
        p.writeAudio = !audio;
    }
    plans->push_back(std::move(p));
    return {};
}

// The channels that get a file of each slice: all together, or with
// --channels separate each one that spoke.
std::string ChannelsToWrite(const std::vector<Slice>& slices, const Options& opt, RecordingPcm& pcm,
                            std::vector<std::vector<int>>* channels) {
    for (const Slice& s : slices) {
        std::vector<int> which{kChannelsTogether};
        if (opt.separate && s.durationSeconds >= opt.minDurationSeconds) {
            const uint64_t first = std::min(s.offsetFrames, pcm.Frames());
            const auto read = [&](uint64_t at, uint64_t count, std::vector<uint8_t>* out) {
                return pcm.Read(first + at, count, out);
            };
            if (std::string error =
                    SpeakingChannels(pcm.Format(), std::min(s.frames, pcm.Frames() - first), read, s.channel, &which);
                !error.empty())
                return error;
        }
        channels->push_back(std::move(which));
    }
    return {};
}

// The files for each kept transmission, named by its local start time
// (a second one in the same second gets _02, and so on), and what of them
// is still to be written. A file that is there already is gone on from
// when it is this transmission's (its .json is the same); anything else
// there is refused unless --overwrite, and the refusal names that file.
std::string PlanFiles(const std::vector<Slice>& slices, const std::vector<std::vector<int>>& channels,
                      const Options& opt, std::vector<Plan>* plans) {
    const char* extension = SplitExtension(opt.format);
    std::map<std::string, int> perSecond;
    for (size_t k = 0; k < slices.size(); ++k) {
        if (slices[k].durationSeconds < opt.minDurationSeconds) continue;
        const std::string base = TransmissionBaseName(slices[k].startEpochMs);
        const int n = ++perSecond[base];
        char suffix[16] = "";
        if (n > 1) std::snprintf(suffix, sizeof suffix, "_%02d", n);
        for (const int channel : channels[k]) {
            if (std::string error =
                    PlanFile(slices[k], k, channel, opt, base + suffix + ChannelSuffix(channel) + extension, plans);
                !error.empty())
                return error;
        }
    }
    return {};
}

}  // namespace

int RunSplitCommand(int argc, char** argv) {
    Options opt;
    if (const int code = ParseOptions(argc, argv, &opt); code != 0) return code < 0 ? kExitOk : code;
    const auto fail = [](const std::string& text) {
        std::fprintf(stderr, "tessaly split: %s\n", text.c_str());
        return kExitFailure;
    };
    const std::string& recording = opt.recording;
    if (!Exists(recording)) return fail("'" + recording + "' does not exist");
    ShowFfmpegMessages(opt.verbose);
    if (std::string why = SplitFormatUnavailable(opt.format); !why.empty()) return fail(why);

    const std::string indexPath = IndexPathFor(recording);
    const std::string logPath = LogPathFor(recording);
    const bool haveIndex = Exists(indexPath);
    const bool haveLog = Exists(logPath);
    if (!haveIndex && !haveLog)
        return fail("no index ('" + indexPath + "') or log ('" + logPath + "') beside '" + recording + "'");
    std::vector<IndexEntry> indexEntries;
    WAVEFORMATEX capture{};
    if (haveIndex) {
        std::ifstream in(indexPath);
        if (!in) return fail("can't read '" + indexPath + "'");
        if (std::string error = ReadIndex(in, &indexEntries, &capture); !error.empty())
            return fail("'" + indexPath + "' " + error);
    }
    std::vector<LogEntry> logEntries;
    if (haveLog) {
        std::ifstream in(logPath);
        if (!in) return fail("can't read '" + logPath + "'");
        if (std::string error = ReadLog(in, &logEntries); !error.empty()) return fail("'" + logPath + "' " + error);
    }
    // The index is written with the log, line for line (a line the log
    // could not take is still indexed): one with fewer lines lost its end.
    if (haveIndex && haveLog && indexEntries.size() < logEntries.size())
        return fail("'" + indexPath + "' lists " + std::to_string(indexEntries.size()) + " transmissions, its log " +
                    std::to_string(logEntries.size()) + ": the index is cut short (move it aside to cut by the log)");

    RecordingPcm pcm;
    const std::optional<WAVEFORMATEX> want = haveIndex ? std::optional<WAVEFORMATEX>(capture) : std::nullopt;
    if (std::string error = pcm.Open(recording, want); !error.empty()) return fail(error);
    // A mono recording has no channels to keep apart: refused rather than
    // split together, so that a user expecting _L/_R files is not misled.
    if (opt.separate && pcm.Format().nChannels != 2)
        return fail("--channels separate needs a stereo recording; '" + recording + "' is mono");
    std::vector<Slice> slices;
    if (haveIndex) {
        SlicesFromIndex(indexEntries, capture.nSamplesPerSec, &slices);
        const uint64_t end = slices.empty() ? 0 : slices.back().offsetFrames + slices.back().frames;
        // PCM holds the slices exactly; a decoder may give a little less
        // or more than was coded (a resampler's filter at the end).
        const uint64_t codecSlack = pcm.Decoded() ? pcm.Format().nSamplesPerSec / kCodecSlackPerSecond : 0;
        if (end > pcm.Frames() + codecSlack)
            return fail("the index does not match '" + recording + "': it lists " + std::to_string(end) +
                        " frames, the file holds " + std::to_string(pcm.Frames()));
    } else {
        if (std::string error = SlicesFromLog(logEntries, logPath, pcm.Format(), pcm.Frames(), &slices); !error.empty())
            return fail(error);
        std::fprintf(stderr,
                     "tessaly split: no index beside '%s'; cutting by its log, whose whole seconds make the cuts "
                     "only as exact as a second\n",
                     recording.c_str());
    }

    if (opt.folder.empty()) opt.folder = DefaultFolder(recording);
    bool created = false;
    struct stat st {};
    if (::stat(opt.folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return fail("'" + opt.folder + "' is not a folder");
    } else if (::mkdir(opt.folder.c_str(), 0755) == 0) {
        created = true;
    } else {
        return fail("can't create '" + opt.folder + "': " + std::strerror(errno));
    }

    std::vector<std::vector<int>> channels;
    if (std::string error = ChannelsToWrite(slices, opt, pcm, &channels); !error.empty()) {
        if (created) ::rmdir(opt.folder.c_str());
        return fail(error);
    }
    // Names first: a clash found halfway would leave half a split behind.
    std::vector<Plan> plans;
    if (std::string error = PlanFiles(slices, channels, opt, &plans); !error.empty()) {
        if (created) ::rmdir(opt.folder.c_str());
        return fail(error);
    }

    CatchStopSignals();
    const Placement placement = opt.overwrite ? Placement::Replace : Placement::New;
    size_t done = 0;
    size_t already = 0;
    std::string error;
    for (const Plan& p : plans) {
        if (!p.writeJson && !p.writeAudio) {
            ++done;
            ++already;
            continue;
        }
        const Slice& s = slices[p.slice];
        // The .json goes first: a rerun after a crash finds it and knows
        // the audio beside it, if any, as this transmission's.
        if (p.writeJson) error = WriteTextFile(p.json, s.object + "\n", placement);
        if (error.empty() && p.writeAudio) {
            // A decoded recording may hold a little less than its last slice.
            const uint64_t first = std::min(s.offsetFrames, pcm.Frames());
            const uint64_t frames = std::min(s.frames, pcm.Frames() - first);
            TransmissionTags tags;
            tags.start = s.start;
            char duration[32];
            std::snprintf(duration, sizeof duration, "%.3f", s.durationSeconds);
            tags.duration = duration;
            tags.log = s.log;
            tags.album = RecordingName(recording);
            const auto read = [&](uint64_t at, uint64_t count, std::vector<uint8_t>* out) -> std::string {
                if (g_stopSignal != 0) return std::string("stopped by ") + SignalName(g_stopSignal);
                std::string why = pcm.Read(first + at, count, out);
                if (why.empty() && p.channel != kChannelsTogether) TakeChannel(pcm.Format(), p.channel, out);
                return why;
            };
            WAVEFORMATEX format = pcm.Format();
            if (p.channel != kChannelsTogether) format = OneChannelFormat(format);
            error = WriteTransmissionFile(p.audio, opt.format, format, frames, read, tags, placement);
            // The .json of a file that is not there would stand for nothing.
            if (!error.empty() && p.writeJson) ::unlink(p.json.c_str());
        }
        if (!error.empty()) break;
        // Said as each one is done, so that what an interruption leaves is
        // known: one finished just as a signal came counts as finished.
        std::printf("%s\n", p.audio.c_str());
        std::fflush(stdout);
        ++done;
        if (g_stopSignal != 0) break;
    }
    std::fflush(stdout);
    if (created && done == 0) ::rmdir(opt.folder.c_str());
    const std::string tally = std::to_string(done) + " of " + std::to_string(plans.size()) + " files in " + opt.folder;
    if (g_stopSignal != 0)
        return fail(std::string("stopped by ") + SignalName(g_stopSignal) + "; " + tally + " (run it again to go on)");
    if (!error.empty()) return fail(error + "; " + tally + " (run it again to go on)");
    std::fprintf(stderr, "%zu files in %s", done, opt.folder.c_str());
    if (already > 0) std::fprintf(stderr, " (%zu there already)", already);
    std::fprintf(stderr, "\n");
    return kExitOk;
}
