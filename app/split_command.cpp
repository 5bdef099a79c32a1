// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/split_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <set>
#include <vector>

#include "app/recording_pcm.h"
#include "app/transmission_file.h"
#include "capture/recorder.h"
#include "platform/system.h"
#include "signal/index.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr double kMillisecondsPerSecond = 1000.0;
constexpr int kTmYearBase = 1900;
constexpr int kMinutesPerHour = 60;
constexpr int kSecondsPerMinute = 60;
constexpr unsigned kUnicodeOneByteEnd = 0x80;
constexpr unsigned kUnicodeTwoByteEnd = 0x800;
constexpr uint32_t kCodecSlackPerSecond = 10;  // a tenth of a second

void PrintSplitUsage(FILE* to) {
    std::fprintf(to,
                 "Usage: tessaly split REC.WAV [options]\n"
                 "  --dir DIR            where the files go (default: a folder named as REC beside it)\n"
                 "  --format F           wav (the exact samples), flac, mp3 or opus (default: wav)\n"
                 "  --min-duration S     leave out transmissions shorter than S seconds\n");
}

// One transmission to cut.
struct Slice {
    uint64_t offsetFrames = 0;
    uint64_t frames = 0;
    int64_t startEpochMs = 0;
    double durationSeconds = 0;
    std::string object;  // its index object, for the .json beside it
    std::string start, log;
};

void AppendUtf8(std::string& out, unsigned code) {
    if (code < kUnicodeOneByteEnd) {
        out += static_cast<char>(code);
    } else if (code < kUnicodeTwoByteEnd) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool ParseUint(const std::string& text, uint64_t* value) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (*end != '\0' || errno != 0) return false;
    *value = v;
    return true;
}

// "8000 Hz mono 16-bit", as the index names the capture format.
bool ParseCaptureFormat(const std::string& text, WAVEFORMATEX* format) {
    unsigned rate = 0;
    unsigned bits = 0;
    char layout[16] = {};
    if (std::sscanf(text.c_str(), "%u Hz %15s %u-bit", &rate, layout, &bits) != 3) return false;
    const int channels = std::strcmp(layout, "mono") == 0 ? 1 : std::strcmp(layout, "stereo") == 0 ? 2 : 0;
    if (channels == 0 || rate == 0 || (bits != 8 && bits != 16)) return false;
    *format = MakePcmFormat(rate, static_cast<uint16_t>(channels), static_cast<uint16_t>(bits));
    return DescribeCaptureFormat(*format) == text;
}

// The index's transmissions, which must follow each other without gap or
// overlap in one capture format. Empty on success.
std::string ReadIndex(const std::string& indexPath, std::vector<Slice>* slices, WAVEFORMATEX* format) {
    std::ifstream in(indexPath);
    if (!in) return "can't read '" + indexPath + "'";
    std::string line;
    int number = 0;
    uint64_t next = 0;
    std::string formatText;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty()) continue;
        const std::string where = indexPath + " line " + std::to_string(number);
        std::map<std::string, std::string> m;
        Slice s;
        double startSeconds = 0;
        if (!ParseFlatJsonObject(line, &m) || !ParseUint(m["offset_frames"], &s.offsetFrames) ||
            !ParseUint(m["frames"], &s.frames) || !ParseIsoTime(m["start"], &startSeconds))
            return where + " is not an index object";
        if (formatText.empty()) {
            formatText = m["format"];
            if (!ParseCaptureFormat(formatText, format)) return where + " names no capture format";
        } else if (m["format"] != formatText) {
            return where + " changes the capture format";
        }
        if (s.offsetFrames != next)
            return "the index does not match: " + where + " starts at frame " + std::to_string(s.offsetFrames) +
                ", not " + std::to_string(next);
        next = s.offsetFrames + s.frames;
        s.startEpochMs = static_cast<int64_t>(std::llround(startSeconds * kMillisecondsPerSecond));
        s.durationSeconds = static_cast<double>(s.frames) / format->nSamplesPerSec;
        s.object = line;
        s.start = m["start"];
        s.log = m["log"];
        slices->push_back(s);
    }
    return {};
}

// Without an index: the log's lines, whose start is a whole second of the
// file and whose length is a tenth of one. The pip and any rounding make
// these cuts approximate.
std::string ReadLog(const std::string& logPath, const WAVEFORMATEX& format, uint64_t fileFrames,
                    std::vector<Slice>* slices) {
    std::ifstream in(logPath);
    if (!in) return "can't read '" + logPath + "'";
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        tm t{};
        double duration = 0;
        int rh = 0, rm = 0, rs = 0;
        if (std::sscanf(line.c_str(), "%d/%d/%d, %d:%d:%d, %lf, %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday,
                        &t.tm_hour, &t.tm_min, &t.tm_sec, &duration, &rh, &rm, &rs) != 10)
            continue;  // the header
        t.tm_year -= kTmYearBase;
        t.tm_mon -= 1;
        t.tm_isdst = -1;
        Slice s;
        s.startEpochMs = static_cast<int64_t>(std::mktime(&t)) * static_cast<int64_t>(kMillisecondsPerSecond);
        const uint64_t relative = (uint64_t(rh) * kMinutesPerHour + uint64_t(rm)) * kSecondsPerMinute + uint64_t(rs);
        s.offsetFrames = std::min<uint64_t>(relative * format.nSamplesPerSec, fileFrames);
        const auto frames = static_cast<uint64_t>(std::llround(duration * format.nSamplesPerSec));
        s.frames = std::min<uint64_t>(frames, fileFrames - s.offsetFrames);
        s.durationSeconds = static_cast<double>(s.frames) / format.nSamplesPerSec;
        Transmission tx;
        tx.startEpochMs = s.startEpochMs;
        tx.startPosition = s.offsetFrames;
        tx.endPosition = s.offsetFrames + s.frames;
        const char* suffix = line.find("Right") != std::string::npos ? "   Right"
            : line.find("Left") != std::string::npos                 ? "   Left"
                                                                     : "";
        IndexContext context;
        context.capture = format;
        s.object = FormatIndexObject(tx, suffix, line, context);
        s.start = IsoLocalTime(s.startEpochMs);
        s.log = line;
        slices->push_back(s);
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

// What this run has put in the folder, taken away again if it cannot finish.
class Written {
public:
    explicit Written(std::string folder, bool created) : folder_(std::move(folder)), created_(created) {}
    void Add(const std::string& path) { paths_.push_back(path); }
    void Undo() {
        for (const std::string& path : paths_) ::unlink(path.c_str());
        if (created_) ::rmdir(folder_.c_str());
    }

private:
    std::string folder_;
    bool created_;
    std::vector<std::string> paths_;
};

}  // namespace

bool ParseFlatJsonObject(const std::string& text, std::map<std::string, std::string>* members) {
    size_t i = 0;
    const auto skipSpace = [&] {
        while (i < text.size() && std::strchr(" \t\r\n", text[i]) != nullptr && text[i] != '\0') ++i;
    };
    const auto readString = [&](std::string* out) {
        if (i >= text.size() || text[i] != '"') return false;
        ++i;
        while (i < text.size() && text[i] != '"') {
            char c = text[i++];
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (i >= text.size()) return false;
            c = text[i++];
            switch (c) {
            case 'n': *out += '\n'; break;
            case 't': *out += '\t'; break;
            case 'r': *out += '\r'; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'u': {
                if (i + 4 > text.size()) return false;
                char* end = nullptr;
                const std::string hex = text.substr(i, 4);
                const unsigned long code = std::strtoul(hex.c_str(), &end, 16);
                if (*end != '\0') return false;
                AppendUtf8(*out, static_cast<unsigned>(code));
                i += 4;
                break;
            }
            default: *out += c;
            }
        }
        if (i >= text.size()) return false;
        ++i;
        return true;
    };
    skipSpace();
    if (i >= text.size() || text[i++] != '{') return false;
    skipSpace();
    if (i < text.size() && text[i] == '}') return true;
    for (;;) {
        skipSpace();
        std::string key;
        if (!readString(&key)) return false;
        skipSpace();
        if (i >= text.size() || text[i++] != ':') return false;
        skipSpace();
        std::string value;
        if (i < text.size() && text[i] == '"') {
            if (!readString(&value)) return false;
        } else {
            while (i < text.size() && std::strchr(",} \t", text[i]) == nullptr) value += text[i++];
            if (value.empty() || value[0] == '{' || value[0] == '[') return false;
        }
        (*members)[key] = value;
        skipSpace();
        if (i >= text.size()) return false;
        if (text[i] == ',') {
            ++i;
            continue;
        }
        if (text[i++] != '}') return false;
        skipSpace();
        return i == text.size();
    }
}

int RunSplitCommand(int argc, char** argv) {
    std::string recording, folder;
    SplitFormat format = SplitFormat::Wav;
    double minDurationSeconds = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            PrintSplitUsage(stdout);
            return kExitOk;
        }
        const bool takesValue = arg == "--dir" || arg == "--format" || arg == "--min-duration";
        if (takesValue && i + 1 >= argc) {
            std::fprintf(stderr, "tessaly split: %s needs a value\n", arg.c_str());
            return kExitUsage;
        }
        if (arg == "--dir") {
            folder = argv[++i];
        } else if (arg == "--format") {
            if (!ParseSplitFormat(argv[++i], &format)) {
                std::fprintf(stderr, "tessaly split: --format needs wav, flac, mp3 or opus\n");
                return kExitUsage;
            }
        } else if (arg == "--min-duration") {
            char* end = nullptr;
            const char* value = argv[++i];
            minDurationSeconds = std::strtod(value, &end);
            if (end == value || *end != '\0' || !(minDurationSeconds >= 0)) {
                std::fprintf(stderr, "tessaly split: --min-duration needs a number of seconds\n");
                return kExitUsage;
            }
        } else if (arg.rfind("--", 0) == 0) {
            std::fprintf(stderr, "tessaly split: unknown option '%s'\n", arg.c_str());
            PrintSplitUsage(stderr);
            return kExitUsage;
        } else if (!recording.empty()) {
            std::fprintf(stderr, "tessaly split: more than one recording: '%s'\n", arg.c_str());
            return kExitUsage;
        } else {
            recording = arg;
        }
    }
    if (recording.empty()) {
        std::fprintf(stderr, "tessaly split: no recording given\n");
        PrintSplitUsage(stderr);
        return kExitUsage;
    }
    const auto fail = [](const std::string& text) {
        std::fprintf(stderr, "tessaly split: %s\n", text.c_str());
        return kExitFailure;
    };
    if (!Exists(recording)) return fail("'" + recording + "' does not exist");

    const std::string indexPath = IndexPathFor(recording);
    const std::string logPath = LogPathFor(recording);
    const bool haveIndex = Exists(indexPath);
    std::vector<Slice> slices;
    WAVEFORMATEX capture{};
    if (haveIndex) {
        if (std::string error = ReadIndex(indexPath, &slices, &capture); !error.empty()) return fail(error);
    } else if (!Exists(logPath)) {
        return fail("no index ('" + indexPath + "') or log ('" + logPath + "') beside '" + recording + "'");
    }

    RecordingPcm pcm;
    const std::optional<WAVEFORMATEX> want = haveIndex ? std::optional<WAVEFORMATEX>(capture) : std::nullopt;
    if (std::string error = pcm.Open(recording, want); !error.empty()) return fail(error);
    if (haveIndex) {
        const uint64_t end = slices.empty() ? 0 : slices.back().offsetFrames + slices.back().frames;
        // PCM holds the slices exactly; a decoder may give a little less
        // or more than was coded (its delay, a padded block).
        const uint64_t codecSlack = pcm.Decoded() ? pcm.Format().nSamplesPerSec / kCodecSlackPerSecond : 0;
        if (end > pcm.Frames() + codecSlack)
            return fail("the index does not match '" + recording + "': it lists " + std::to_string(end) +
                        " frames, the file holds " + std::to_string(pcm.Frames()));
    } else {
        std::fprintf(stderr,
                     "tessaly split: no index beside '%s'; cutting by its log, whose whole seconds make the cuts "
                     "only as exact as a second\n",
                     recording.c_str());
        if (std::string error = ReadLog(logPath, pcm.Format(), pcm.Frames(), &slices); !error.empty())
            return fail(error);
    }

    if (folder.empty()) folder = DefaultFolder(recording);
    bool created = false;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return fail("'" + folder + "' is not a folder");
    } else if (::mkdir(folder.c_str(), 0755) == 0) {
        created = true;
    } else {
        return fail("can't create '" + folder + "': " + std::strerror(errno));
    }

    // Names first: files of an earlier split are never replaced, and a
    // clash found halfway would leave half a split behind.
    const char* extension = SplitExtension(format);
    std::vector<std::string> names(slices.size());
    std::map<std::string, int> perSecond;
    for (size_t k = 0; k < slices.size(); ++k) {
        if (slices[k].durationSeconds < minDurationSeconds) continue;
        const std::string base = TransmissionBaseName(slices[k].startEpochMs);
        const int n = ++perSecond[base];
        char suffix[16] = "";
        if (n > 1) std::snprintf(suffix, sizeof suffix, "_%02d", n);
        names[k] = folder + "/" + base + suffix + extension;
        if (Exists(names[k]) || Exists(JsonPathFor(names[k]))) {
            if (created) ::rmdir(folder.c_str());
            return fail("'" + names[k] + "' exists already; split into another --dir");
        }
    }

    Written written(folder, created);
    int files = 0;
    for (size_t k = 0; k < slices.size(); ++k) {
        if (names[k].empty()) continue;
        const Slice& s = slices[k];
        // A decoded recording may hold a little less than its last slice.
        const uint64_t first = std::min(s.offsetFrames, pcm.Frames());
        const uint64_t frames = std::min(s.frames, pcm.Frames() - first);
        TransmissionTags tags;
        tags.start = s.start;
        char duration[32];
        std::snprintf(duration, sizeof duration, "%.3f", s.durationSeconds);
        tags.duration = duration;
        tags.log = s.log;
        const auto read = [&](uint64_t at, uint64_t count, std::vector<uint8_t>* out) {
            return pcm.Read(first + at, count, out);
        };
        std::string error = WriteTransmissionFile(names[k], format, pcm.Format(), frames, read, tags);
        if (error.empty()) {
            written.Add(names[k]);
            error = WriteTextFileNew(JsonPathFor(names[k]), s.object + "\n");
        }
        if (!error.empty()) {
            written.Undo();
            return fail(error + "; nothing written");
        }
        written.Add(JsonPathFor(names[k]));
        std::printf("%s\n", names[k].c_str());
        ++files;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "%d files in %s\n", files, folder.c_str());
    return kExitOk;
}
