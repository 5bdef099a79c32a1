// SPDX-License-Identifier: GPL-3.0-or-later
#include "transmissions/split.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "capture/recorder.h"
#include "platform/ffmpeg.h"
#include "signal/index.h"
#include "signal/squelch.h"
#include "transmissions/health_events.h"
#include "transmissions/record_progress.h"
#include "transmissions/recording_pcm.h"
#include "transmissions/split_leftovers.h"
#include "transmissions/transmission_check.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr uint64_t kTenthsPerSecond = 10;
constexpr uint32_t kCodecSlackPerSecond = 10;  // a tenth of a second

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

int Fail(const std::string& text) {
    std::fprintf(stderr, "tessaly split: %s\n", text.c_str());
    return kExitFailure;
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
std::string PlanFile(const SplitSlice& slice, size_t k, int channel, const SplitOptions& opt, const std::string& path,
                     std::vector<SplitPlan>* plans) {
    SplitPlan p;
    p.slice = k;
    p.channel = channel;
    p.audio = path;
    p.json = JsonPathFor(p.audio);
    const JsonState json = ClassifyJson(p.json, slice.object + "\n");
    struct stat st {};
    const bool audio = ::lstat(p.audio.c_str(), &st) == 0;
    if (opt.overwrite) {
        p.writeJson = json != JsonState::Same;
        p.writeAudio = true;
    } else if (json == JsonState::Other) {
        return "'" + p.json +
            "' exists already and is not this transmission's; split into another --dir, "
            "or add --overwrite";
    } else if (json == JsonState::Missing && audio) {
        return "'" + p.audio + "' exists already; split into another --dir, or add --overwrite";
    } else if (audio && !S_ISREG(st.st_mode)) {
        // A split makes regular files only: a link or anything else there is not its own.
        return "'" + p.audio +
            "' exists already and is not a regular file; split into another --dir, or add "
            "--overwrite";
    } else {
        p.writeJson = json == JsonState::Missing;
        p.writeAudio = !audio;
        p.checkAudio = audio;
    }
    plans->push_back(std::move(p));
    return {};
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The channels that get a file of each slice: all together, or with
// --channels separate each one that spoke.
std::string ChannelsToWrite(const std::vector<SplitSlice>& slices, const SplitOptions& opt, RecordingPcm& pcm,
                            std::vector<std::vector<int>>* channels) {
    for (const SplitSlice& s : slices) {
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

// What the recording's index and log say: the index's entries and the
// capture format it names, the log's lines.
struct Listing {
    std::string indexPath, logPath;
    bool haveIndex = false;
    bool haveLog = false;
    std::vector<IndexEntry> indexEntries;
    WAVEFORMATEX capture{};
    std::vector<LogEntry> logEntries;
};

// Reads the index and the log beside the recording; empty or why not.
std::string ReadListing(const std::string& recording, Listing* l) {
    l->indexPath = IndexPathFor(recording);
    l->logPath = LogPathFor(recording);
    l->haveIndex = Exists(l->indexPath);
    l->haveLog = Exists(l->logPath);
    if (!l->haveIndex && !l->haveLog)
        return "no index ('" + l->indexPath + "') or log ('" + l->logPath + "') beside '" + recording + "'";
    if (l->haveIndex) {
        std::ifstream in(l->indexPath);
        if (!in) return "can't read '" + l->indexPath + "'";
        if (std::string error = ReadIndex(in, &l->indexEntries, &l->capture); !error.empty())
            return "'" + l->indexPath + "' " + error;
    }
    if (l->haveLog) {
        std::ifstream in(l->logPath);
        if (!in) return "can't read '" + l->logPath + "'";
        if (std::string error = ReadLog(in, &l->logEntries); !error.empty()) return "'" + l->logPath + "' " + error;
    }
    // The index is written with the log, line for line (a line the log
    // could not take is still indexed): one with fewer lines lost its end.
    if (l->haveIndex && l->haveLog && l->indexEntries.size() < l->logEntries.size())
        return "'" + l->indexPath + "' lists " + std::to_string(l->indexEntries.size()) + " transmissions, its log " +
            std::to_string(l->logEntries.size()) + ": the index is cut short (move it aside to cut by the log)";
    return {};
}

// The slices of the listing in the recording's frames; empty or why not.
std::string SlicesOf(const Listing& l, const std::string& recording, const RecordingPcm& pcm,
                     std::vector<SplitSlice>* slices) {
    if (l.haveIndex) {
        SlicesFromIndex(l.indexEntries, l.capture.nSamplesPerSec, slices);
        const uint64_t end = slices->empty() ? 0 : slices->back().offsetFrames + slices->back().frames;
        // PCM holds the slices exactly; a decoder may give a little less
        // or more than was coded (a resampler's filter at the end).
        const uint64_t codecSlack = pcm.Decoded() ? pcm.Format().nSamplesPerSec / kCodecSlackPerSecond : 0;
        if (end > pcm.Frames() + codecSlack)
            return "the index does not match '" + recording + "': it lists " + std::to_string(end) +
                " frames, the file holds " + std::to_string(pcm.Frames());
        return {};
    }
    if (std::string error = SlicesFromLog(l.logEntries, l.logPath, pcm.Format(), pcm.Frames(), slices); !error.empty())
        return error;
    std::fprintf(stderr,
                 "tessaly split: no index beside '%s'; cutting by its log, whose whole seconds make the cuts "
                 "only as exact as a second\n",
                 recording.c_str());
    return {};
}

// Makes the folder when it is missing; *created says whether it was.
std::string MakeFolder(const std::string& folder, bool* created) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return "'" + folder + "' is not a folder";
    } else if (::mkdir(folder.c_str(), 0755) == 0) {
        *created = true;
    } else {
        return "can't create '" + folder + "': " + std::strerror(errno);
    }
    return {};
}

// What a plan's audio file holds: its frames of the recording, in its
// format, and its tags.
struct PlanAudio {
    WAVEFORMATEX format{};
    uint64_t frames = 0;
    FrameReader read;
    TransmissionTags tags;
};

PlanAudio AudioOf(const SplitPlan& p, const SplitSlice& s, const SplitOptions& opt, const RecordingPcm& pcm) {
    PlanAudio a;
    // A decoded recording may hold a little less than its last slice.
    const uint64_t first = std::min(s.offsetFrames, pcm.Frames());
    a.frames = std::min(s.frames, pcm.Frames() - first);
    a.tags.start = s.start;
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3f", s.durationSeconds);
    a.tags.duration = duration;
    a.tags.log = s.log;
    a.tags.album = RecordingName(opt.recording);
    const int channel = p.channel;
    a.read = [first, channel, &pcm](uint64_t at, uint64_t count, std::vector<uint8_t>* out) -> std::string {
        if (g_stopSignal != 0) return std::string("stopped by ") + SignalName(g_stopSignal);
        std::string why = pcm.Read(first + at, count, out);
        if (why.empty() && channel != kChannelsTogether) TakeChannel(pcm.Format(), channel, out);
        return why;
    };
    a.format = channel != kChannelsTogether ? OneChannelFormat(pcm.Format()) : pcm.Format();
    return a;
}

// Writes one planned pair of files, the audio in `audioPlacement`; empty or why not.
std::string WritePlan(const SplitPlan& p, const SplitSlice& s, const SplitOptions& opt, const RecordingPcm& pcm,
                      bool writeAudio, Placement audioPlacement) {
    const Placement placement = opt.overwrite ? Placement::Replace : Placement::New;
    // The .json goes first: a rerun after a crash finds it and knows
    // the audio beside it, if any, as this transmission's. Each file is on
    // the disk before it takes its name, so that what a rerun finds named
    // is whole.
    std::string error;
    if (p.writeJson) error = WriteTextFile(p.json, s.object + "\n", placement, Durability::Synced);
    if (!error.empty() || !writeAudio) return error;
    const PlanAudio a = AudioOf(p, s, opt, pcm);
    error = WriteTransmissionFile(p.audio, opt.format, a.format, a.frames, a.read, a.tags, audioPlacement,
                                  Durability::Synced);
    // The .json of a file that is not there would stand for nothing.
    if (!error.empty() && p.writeJson) ::unlink(p.json.c_str());
    return error;
}

// Whether the audio an earlier split left beside this transmission's .json
// is whole; empty, or why it could not be told (a signal, the recording
// unread). *damage says what is wrong with a file that is not.
std::string CheckPlanAudio(const SplitPlan& p, const SplitSlice& s, const SplitOptions& opt, const RecordingPcm& pcm,
                           std::string* damage) {
    const PlanAudio a = AudioOf(p, s, opt, pcm);
    return CheckTransmissionFile(p.audio, opt.format, a.format, a.frames, a.read, a.tags, damage);
}

// Writes what the plans leave to be done, saying each file as it is done,
// then the tally. Returns the exit code.
int WritePlans(const std::vector<SplitPlan>& plans, const std::vector<SplitSlice>& slices, const SplitOptions& opt,
               const RecordingPcm& pcm, bool created) {
    CatchStopSignals();
    size_t done = 0;
    size_t already = 0;
    std::string error;
    for (const SplitPlan& p : plans) {
        bool writeAudio = p.writeAudio;
        Placement audioPlacement = opt.overwrite ? Placement::Replace : Placement::New;
        if (p.checkAudio) {
            std::string damage;
            error = CheckPlanAudio(p, slices[p.slice], opt, pcm, &damage);
            if (!error.empty() || g_stopSignal != 0) break;
            if (damage.empty()) {
                ++done;
                ++already;
                continue;
            }
            // Its .json, this transmission's, shows it as a file of ours:
            // replacing it takes nothing of the user's.
            std::fprintf(stderr, "tessaly split: '%s' is damaged (%s); writing it again\n", p.audio.c_str(),
                         damage.c_str());
            writeAudio = true;
            audioPlacement = Placement::Replace;
        } else if (!p.writeJson && !p.writeAudio) {
            ++done;
            ++already;
            continue;
        }
        error = WritePlan(p, slices[p.slice], opt, pcm, writeAudio, audioPlacement);
        if (!error.empty()) break;
        // Said as each one is done, so that what an interruption leaves is
        // known: one finished just as a signal came counts as finished.
        std::printf("%s\n", p.audio.c_str());
        std::fflush(stdout);
        ++done;
        if (g_stopSignal != 0) break;
    }
    std::fflush(stdout);
    // Once for all the names made, not after each: the files are whole on
    // the disk before they are named, and a name a crash takes away is
    // only a file the next run writes again.
    if (done > already) SyncFolder(opt.folder);
    if (created && done == 0) ::rmdir(opt.folder.c_str());
    const std::string tally = std::to_string(done) + " of " + std::to_string(plans.size()) +
        (plans.size() == 1 ? " file in " : " files in ") + opt.folder;
    if (g_stopSignal != 0)
        return Fail(std::string("stopped by ") + SignalName(g_stopSignal) + "; " + tally + " (run it again to go on)");
    if (!error.empty()) return Fail(error + "; " + tally + " (run it again to go on)");
    std::fprintf(stderr, "%zu %s in %s", done, done == 1 ? "file" : "files", opt.folder.c_str());
    if (already > 0) std::fprintf(stderr, " (%zu there already)", already);
    std::fprintf(stderr, "\n");
    return kExitOk;
}

}  // namespace

void SlicesFromIndex(const std::vector<IndexEntry>& entries, uint32_t rate, std::vector<SplitSlice>* slices) {
    for (const IndexEntry& e : entries) {
        SplitSlice s;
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

// The pip and any rounding make these cuts approximate; a line that begins
// past the file's end is not.
std::string SlicesFromLog(const std::vector<LogEntry>& entries, const std::string& logPath, const WAVEFORMATEX& format,
                          uint64_t fileFrames, std::vector<SplitSlice>* slices) {
    for (size_t k = 0; k < entries.size(); ++k) {
        const LogEntry& e = entries[k];
        SplitSlice s;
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

std::string DefaultSplitFolder(const std::string& recording) {
    const size_t slash = recording.rfind('/');
    const size_t dot = recording.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) return recording.substr(0, dot);
    return recording + ".split";
}

bool IsRecordingsOwnFile(const std::string& recording, const std::string& path) {
    if (recording.empty()) return false;
    struct stat folder {};
    struct stat recordingFolder {};
    const bool sameFolder =
        ::stat(FolderOf(path).c_str(), &folder) == 0 && ::stat(FolderOf(recording).c_str(), &recordingFolder) == 0
        ? SameFile(folder, recordingFolder)
        : FolderOf(path) == FolderOf(recording);
    struct stat file {};
    const bool exists = ::stat(path.c_str(), &file) == 0;
    for (const std::string& own :
         {recording, LogPathFor(recording), IndexPathFor(recording), EventsPathFor(recording)}) {
        if (sameFolder && NameOf(own) == NameOf(path)) return true;
        struct stat ownFile {};
        if (exists && ::stat(own.c_str(), &ownFile) == 0 && SameFile(file, ownFile)) return true;
    }
    return false;
}

// Named by each transmission's local start time (a second one in the same
// second gets _02, and so on). A file that is there already is gone on from
// when it is this transmission's (its .json is the same); anything else
// there is refused unless --overwrite.
std::string PlanSplitFiles(const std::vector<SplitSlice>& slices, const std::vector<std::vector<int>>& channels,
                           const SplitOptions& opt, std::vector<SplitPlan>* plans) {
    const char* extension = SplitExtension(opt.format);
    std::map<std::string, int> perSecond;
    for (size_t k = 0; k < slices.size(); ++k) {
        if (slices[k].durationSeconds < opt.minDurationSeconds) continue;
        const std::string base = TransmissionBaseName(slices[k].startEpochMs);
        // A recording named by time may hold the name of one of its own
        // transmissions: that number is passed over for all its channels
        // alike, the same on every run.
        std::vector<std::string> paths;
        const auto ownFile = [&](const std::string& p) {
            return IsRecordingsOwnFile(opt.recording, p) || IsRecordingsOwnFile(opt.recording, JsonPathFor(p));
        };
        do {
            const int n = ++perSecond[base];
            char suffix[16] = "";
            if (n > 1) std::snprintf(suffix, sizeof suffix, "_%02d", n);
            paths.clear();
            for (const int channel : channels[k])
                paths.push_back(opt.folder + "/" + base + suffix + ChannelSuffix(channel) + extension);
        } while (std::any_of(paths.begin(), paths.end(), ownFile));
        for (size_t c = 0; c < paths.size(); ++c) {
            if (std::string error = PlanFile(slices[k], k, channels[k][c], opt, paths[c], plans); !error.empty())
                return error;
        }
    }
    return {};
}

int SplitRecording(SplitOptions opt) {
    const std::string& recording = opt.recording;
    if (!Exists(recording)) return Fail("'" + recording + "' does not exist");
    ShowFfmpegMessages(opt.verbose);
    if (std::string why = SplitFormatUnavailable(opt.format); !why.empty()) return Fail(why);
    Listing listing;
    if (std::string error = ReadListing(recording, &listing); !error.empty()) return Fail(error);

    RecordingPcm pcm;
    const std::optional<WAVEFORMATEX> want =
        listing.haveIndex ? std::optional<WAVEFORMATEX>(listing.capture) : std::nullopt;
    if (std::string error = pcm.Open(recording, want); !error.empty()) return Fail(error);
    // A mono recording has no channels to keep apart: refused rather than
    // split together, so that a user expecting _L/_R files is not misled.
    if (opt.separate && pcm.Format().nChannels != 2)
        return Fail("--channels separate needs a stereo recording; '" + recording + "' is mono");
    std::vector<SplitSlice> slices;
    if (std::string error = SlicesOf(listing, recording, pcm, &slices); !error.empty()) return Fail(error);

    if (opt.folder.empty()) opt.folder = DefaultSplitFolder(recording);
    bool created = false;
    if (std::string error = MakeFolder(opt.folder, &created); !error.empty()) return Fail(error);
    if (!created)
        for (const std::string& line : TakeAwayLeftTemporaries(opt.folder))
            std::fprintf(stderr, "tessaly split: %s\n", line.c_str());
    std::vector<std::vector<int>> channels;
    std::string error = ChannelsToWrite(slices, opt, pcm, &channels);
    // Names first: a clash found halfway would leave half a split behind.
    std::vector<SplitPlan> plans;
    if (error.empty()) error = PlanSplitFiles(slices, channels, opt, &plans);
    if (!error.empty()) {
        if (created) ::rmdir(opt.folder.c_str());
        return Fail(error);
    }
    return WritePlans(plans, slices, opt, pcm, created);
}
