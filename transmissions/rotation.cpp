// SPDX-License-Identifier: GPL-3.0-or-later
#include "transmissions/rotation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/fileio.h"
#include "platform/numbers.h"
#include "output/disk_guard.h"
#include "transmissions/health_events.h"
#include "transmissions/transmission_file.h"

namespace {

constexpr size_t kExtensionChars = 4;  // ".WAV", any case
constexpr time_t kSecondsPerMinute = 60;
constexpr time_t kSecondsPerHour = 3600;

struct SplitPath {
    std::string folder;  // "" for the current folder, else ending in '/'
    std::string name;
};

SplitPath Split(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

std::string WithExtension(const std::string& wavPath, const char* extension) {
    return wavPath.substr(0, wavPath.size() - kExtensionChars) + extension;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The pattern's file name as a regular expression: conversions become the
// digits they print, everything else stands for itself, and the numbered
// suffix of a name that was taken may follow.
std::regex NameRegex(const std::string& name) {
    std::string rx = "^";
    const std::string stem = name.substr(0, name.size() - kExtensionChars);
    for (size_t i = 0; i < stem.size(); ++i) {
        const char c = stem[i];
        if (c == '%' && i + 1 < stem.size()) {
            switch (stem[++i]) {
            case 'Y': rx += "[0-9]{4}"; break;
            case 'j': rx += "[0-9]{3}"; break;
            case '%': rx += "%"; break;
            default: rx += "[0-9]{2}"; break;  // y m d H M S
            }
            continue;
        }
        if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr) rx += '\\';
        rx += c;
    }
    rx += "(-[0-9]+)?";
    rx += "\\" + name.substr(name.size() - kExtensionChars) + "$";
    return std::regex(rx);
}

// The list's copy while it is written, beside it: a name of its own length,
// so that a long pattern does not make it longer than the list's name.
constexpr const char* kListTemporaryName = ".tessaly-list-XXXXXX";

std::tm AsTm(const LocalTime& t) {
    std::tm fields{};
    fields.tm_year = t.year - 1900;
    fields.tm_mon = t.month - 1;
    fields.tm_mday = t.day;
    fields.tm_hour = t.hour;
    fields.tm_min = t.minute;
    fields.tm_sec = t.second;
    fields.tm_isdst = -1;
    std::tm normalised = fields;
    std::mktime(&normalised);  // fills in the day of the year and of the week
    fields.tm_yday = normalised.tm_yday;
    fields.tm_wday = normalised.tm_wday;
    return fields;
}

// The pattern filled in; each conversion prints a fixed number of digits,
// so every moment's name is as long as any other's.
std::string FilledIn(const std::string& pattern, const LocalTime& t) {
    const std::tm fields = AsTm(t);
    std::string text(pattern.size() * 2 + 1, '\0');
    const size_t n = std::strftime(text.data(), text.size(), pattern.c_str(), &fields);
    if (n == 0) return pattern;
    text.resize(n);
    return text;
}

// "-N" before the extension; the name itself for 0.
std::string WithSuffix(const std::string& wav, int n) {
    if (n == 0) return wav;
    const std::string stem = wav.substr(0, wav.size() - kExtensionChars);
    return stem + "-" + std::to_string(n) + wav.substr(wav.size() - kExtensionChars);
}

}  // namespace

std::string CheckRotationPattern(const std::string& pattern) {
    const SplitPath parts = Split(pattern);
    if (parts.folder.find('%') != std::string::npos)
        return "the time conversions of a --rotate pattern must be in the file name, not the folder";
    bool converts = false;
    for (size_t i = 0; i < parts.name.size(); ++i) {
        if (parts.name[i] != '%') continue;
        if (i + 1 >= parts.name.size() || std::strchr("YymdHMSj%", parts.name[i + 1]) == nullptr)
            return "a --rotate pattern may use %Y %y %m %d %H %M %S %j and %%, not '" + parts.name.substr(i, 2) + "'";
        if (parts.name[i + 1] != '%') converts = true;
        ++i;
    }
    if (!converts) return "a --rotate pattern needs the time in its name, as scanner-%Y%m%d.WAV";
    return {};
}

std::string RotatedPath(const std::string& pattern, const LocalTime& t) {
    const std::string base = FilledIn(pattern, t);
    const auto taken = [](const std::string& wav) {
        return Exists(wav) || Exists(WithExtension(wav, ".LOG")) || Exists(WithExtension(wav, ".jsonl")) ||
            Exists(EventsPathFor(wav));
    };
    for (int n = 0; n <= kLargestRotationSuffix; ++n) {
        std::string candidate = WithSuffix(base, n);
        if (!taken(candidate)) return candidate;
    }
    return {};
}

std::vector<std::string> RotationPaths(const std::string& pattern) {
    const std::string longest = WithSuffix(FilledIn(pattern, GetLocalTime()), kLargestRotationSuffix);
    return {longest,
            WithExtension(longest, ".LOG"),
            WithExtension(longest, ".jsonl"),
            EventsPathFor(longest),
            FinishedListPath(pattern),
            SplitListPath(pattern),
            Split(pattern).folder + kListTemporaryName};
}

double NextBoundaryAfter(double epochSeconds, RotatePeriod period) {
    const auto seconds = static_cast<time_t>(std::floor(epochSeconds));
    std::tm fields{};
    localtime_r(&seconds, &fields);
    if (period == RotatePeriod::Hourly) {
        // Counted on the epoch, not on the clock face: when the clock goes
        // back, the hour it repeats is an hour of its own.
        const time_t intoHour = fields.tm_min * kSecondsPerMinute + fields.tm_sec;
        time_t next = seconds - intoHour + kSecondsPerHour;
        // A zone whose clock moves by half an hour lands between hours.
        std::tm there{};
        localtime_r(&next, &there);
        next -= there.tm_min * kSecondsPerMinute + there.tm_sec;
        return static_cast<double>(next > seconds ? next : next + kSecondsPerHour);
    }
    fields.tm_min = 0;
    fields.tm_sec = 0;
    fields.tm_hour = 0;
    ++fields.tm_mday;
    fields.tm_isdst = -1;  // the boundary's own daylight saving, not the moment's
    return static_cast<double>(std::mktime(&fields));
}

bool ParseKeepFree(const std::string& text, KeepFree* keepFree) {
    double value = 0;
    std::string_view rest;
    if (!ParseDecimalPrefix(text, &value, &rest) || !(value >= 0)) return false;
    const std::string suffix(rest);
    if (suffix == "%") {
        if (value > 100) return false;
        *keepFree = {true, value};
        return true;
    }
    static constexpr struct {
        const char* suffix;
        double bytes;
    } kUnits[] = {{"", 1}, {"K", 1024.0}, {"M", 1048576.0}, {"G", 1073741824.0}, {"T", 1099511627776.0}};
    for (const auto& unit : kUnits) {
        if (suffix == unit.suffix) {
            *keepFree = {false, value * unit.bytes};
            return true;
        }
    }
    return false;
}

namespace {

constexpr double kSecondsPerDay = 86400.0;
constexpr double kBytesPerStatBlock = 512.0;  // st_blocks counts these
constexpr double kBytesPerMebibyte = 1048576.0;
constexpr double kNanosecondsPerSecond = 1e9;
constexpr double kAgeCheckIntervalSeconds = 60;
// Retention keeps this share of the disk free above the disk-nearly-full
// stop, so that a recording growing between two checks does not reach it.
constexpr double kRetentionMarginFraction = 0.01;

// One line of a list: a file as this program left it.
struct MarkedFile {
    std::string name;  // in the pattern's folder; in the split list, the whole path
    uint64_t inode = 0;
    int64_t sizeBytes = 0;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;
    std::string recording;  // in the split list, the name of the recording it was cut from
};

// The two lists differ only in what follows the numbers of a line.
enum class ListKind { Finished, Split };

std::string FolderOf(const std::string& pattern) {
    const std::string folder = Split(pattern).folder;
    return folder.empty() ? "." : folder;
}

// Files this user made: in a folder others may write in (a sticky /tmp), a
// list or a file of someone else's never leads to a deletion.
bool Matches(const MarkedFile& mark, const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && mark.inode == static_cast<uint64_t>(st.st_ino) &&
        mark.sizeBytes == static_cast<int64_t>(st.st_size) &&
        mark.modifiedSeconds == static_cast<int64_t>(st.st_mtim.tv_sec) &&
        mark.modifiedNanoseconds == static_cast<int64_t>(st.st_mtim.tv_nsec);
}

// The file at the path as it is now, when it is a regular file (never a
// link) that a line can name.
std::optional<MarkedFile> MarkOf(const std::string& path, std::string name) {
    if (name.empty() || name.find_first_of("\t\n") != std::string::npos) return std::nullopt;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return MarkedFile{std::move(name),
                      static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec),
                      static_cast<int64_t>(st.st_mtim.tv_nsec),
                      {}};
}

// Whether the file at the path is still the one the line describes.
bool StillMarked(const std::string& path, const MarkedFile& mark) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && Matches(mark, st);
}

// Where the line's file is: the split list holds whole paths.
std::string PathOf(const std::string& folderPrefix, const MarkedFile& mark) {
    return mark.recording.empty() ? folderPrefix + mark.name : mark.name;
}

// A name `record --split` gives a file: a line of the split list never
// leads to deleting anything else, whatever it says.
bool IsSplitFileName(const std::string& path) {
    static const std::regex kName("^[0-9]{8}-[0-9]{6}(_[0-9]{2,4})?(_[LR])?\\.(wav|flac|mp3|opus|json)$");
    return std::regex_match(Split(path).name, kName);
}

std::string AbsolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
    return std::string(cwd) + "/" + path;
}

// Held while the lists are read and written, so that two recorders in one
// folder never lose each other's lines; let go when closed.
class FolderLock {
public:
    explicit FolderLock(const std::string& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0) return;
        int rc;
        do rc = flock(fd_, LOCK_EX);
        while (rc != 0 && errno == EINTR);
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

// A list's line: the numbers, then the name (finished list) or a tab, the
// recording's name, a tab and the path (split list).
std::optional<MarkedFile> ParseLine(const std::string& line, ListKind kind) {
    unsigned long long inode = 0;
    long long size = 0, seconds = 0, nanoseconds = 0;
    int nameAt = 0;
    const char* format = kind == ListKind::Finished ? "%llu %lld %lld %lld %n" : "%llu %lld %lld %lld%n";
    if (std::sscanf(line.c_str(), format, &inode, &size, &seconds, &nanoseconds, &nameAt) != 4 || nameAt == 0)
        return std::nullopt;
    MarkedFile m{{}, inode, size, seconds, nanoseconds, {}};
    const std::string rest = line.substr(static_cast<size_t>(nameAt));
    if (kind == ListKind::Finished) {
        if (rest.empty() || rest.find('/') != std::string::npos) return std::nullopt;
        m.name = rest;
        return m;
    }
    const size_t between = rest.find('\t', 1);
    if (rest.empty() || rest[0] != '\t' || between == std::string::npos) return std::nullopt;
    m.recording = rest.substr(1, between - 1);
    m.name = rest.substr(between + 1);
    if (m.recording.empty() || m.recording.find('/') != std::string::npos || m.name.empty() || m.name[0] != '/' ||
        m.name.find('\t') != std::string::npos || !IsSplitFileName(m.name))
        return std::nullopt;
    return m;
}

std::string LineOf(const MarkedFile& m) {
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, "%llu %lld %lld %lld", static_cast<unsigned long long>(m.inode),
                  static_cast<long long>(m.sizeBytes), static_cast<long long>(m.modifiedSeconds),
                  static_cast<long long>(m.modifiedNanoseconds));
    return m.recording.empty() ? numbers + (" " + m.name) + "\n"
                               : numbers + ("\t" + m.recording + "\t" + m.name) + "\n";
}

// Lines that can't be read are left out: a file without its line is never
// deleted, which is the safe side.
std::vector<MarkedFile> ReadList(const std::string& listPath, ListKind kind) {
    std::vector<MarkedFile> marks;
    // Never waits on a FIFO or follows a link put in its place.
    const int fd = ::open(listPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return marks;
    struct stat st {};
    FILE* f = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() ? ::fdopen(fd, "r") : nullptr;
    if (f == nullptr) {
        ::close(fd);
        return marks;
    }
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t n;
    while ((n = ::getline(&line, &capacity, f)) > 0) {
        if (line[n - 1] != '\n') continue;  // cut short
        if (std::optional<MarkedFile> m = ParseLine(std::string(line, static_cast<size_t>(n - 1)), kind))
            marks.push_back(std::move(*m));
    }
    std::free(line);
    std::fclose(f);
    return marks;
}

// Written whole beside the list and renamed over it: a reader finds the old
// list or the new one, never a part.
std::string WriteList(const std::string& listPath, const std::vector<MarkedFile>& marks) {
    std::string text;
    for (const MarkedFile& m : marks) text += LineOf(m);
    std::string temporary = Split(listPath).folder + kListTemporaryName;
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return "can't write '" + listPath + "': " + std::strerror(errno);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool written = done == text.size() && ::fsync(fd) == 0;
    const int savedErrno = errno;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), listPath.c_str()) != 0) {
        const std::string why = std::strerror(written ? errno : savedErrno);
        ::unlink(temporary.c_str());
        return "can't write '" + listPath + "': " + why;
    }
    return {};
}

// Adds the lines at the list's end: a transmission's files are listed as
// they are written, without rewriting the lines of all the others.
std::string AppendToList(const std::string& listPath, const std::vector<MarkedFile>& marks) {
    const int fd = ::open(listPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ELOOP) return "'" + listPath + "' is a symbolic link, never written through";
    if (fd < 0) return "can't write '" + listPath + "': " + std::strerror(errno);
    struct stat st {};
    std::string problem;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        problem = "'" + listPath + "' is not a regular file of this user";
    std::string text;
    // A line cut short by a crash ends here, so that the next is read whole.
    char last = '\n';
    if (problem.empty() && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text = "\n";
    for (const MarkedFile& m : marks) text += LineOf(m);
    size_t done = 0;
    while (problem.empty() && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            problem = "can't write '" + listPath + "': " + (n < 0 ? std::strerror(errno) : "nothing written");
        else
            done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && problem.empty()) problem = "can't write '" + listPath + "': " + std::strerror(errno);
    return problem;
}

// A group of files retention deletes together: a finished recording with
// its own files and the split files cut from it, or split files whose
// recording is gone.
struct Finished {
    std::string wavPath;  // empty for split files whose recording is gone
    std::vector<std::pair<std::string, MarkedFile>> files;  // path and line, in the order they go
    int64_t finishedSeconds = 0;  // the WAV's modification time (the audio file's, for split files alone)
    int64_t finishedNanoseconds = 0;
    double bytesOnDisk = 0;  // what deleting it gives back on the recordings' disk
};

bool IsSpared(const std::string& path, const std::vector<std::string>& spare) {
    for (const std::string& s : spare)
        if (!s.empty() && (s == path || IsSameFile(s, path))) return true;
    return false;
}

bool Older(const MarkedFile& a, const MarkedFile& b) {
    if (a.modifiedSeconds != b.modifiedSeconds) return a.modifiedSeconds < b.modifiedSeconds;
    if (a.modifiedNanoseconds != b.modifiedNanoseconds) return a.modifiedNanoseconds < b.modifiedNanoseconds;
    return a.name < b.name;
}

// The lists as retention reads them; lines of files gone or changed are
// dropped as they are read.
struct Lists {
    std::vector<MarkedFile> finished;
    std::vector<MarkedFile> split;
};

// A transmission's split files: its audio file with the .json beside it,
// or a .json alone whose audio file is not listed.
struct Cut {
    std::vector<const MarkedFile*> files;  // the audio file first
    const MarkedFile* dated = nullptr;  // the first: its time is the cut's
};

// The split files in cuts, oldest first.
std::vector<Cut> Cuts(const std::vector<const MarkedFile*>& split) {
    std::unordered_map<std::string, const MarkedFile*> objects;  // by the audio file's .json name
    for (const MarkedFile* s : split)
        if (s->name.ends_with(".json")) objects.emplace(s->name, s);
    std::vector<Cut> cuts;
    for (const MarkedFile* s : split) {
        if (s->name.ends_with(".json")) continue;
        Cut cut{{s}, s};
        if (auto object = objects.find(JsonPathFor(s->name)); object != objects.end()) {
            cut.files.push_back(object->second);
            objects.erase(object);
        }
        cuts.push_back(std::move(cut));
    }
    for (const MarkedFile* s : split)
        if (objects.contains(s->name)) cuts.push_back(Cut{{s}, s});
    std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return Older(*a.dated, *b.dated); });
    return cuts;
}

// What the lists still vouch for, oldest first.
std::vector<Finished> Vouched(const std::string& pattern, Lists* lists, const std::vector<std::string>& spare) {
    const SplitPath parts = Split(pattern);
    const std::regex wavName = NameRegex(parts.name);
    for (std::vector<MarkedFile>* marks : {&lists->finished, &lists->split})
        std::erase_if(*marks, [&](const MarkedFile& m) { return !StillMarked(PathOf(parts.folder, m), m); });
    const auto lineFor = [&](const std::string& name) -> const MarkedFile* {
        for (const MarkedFile& m : lists->finished)
            if (m.name == name) return &m;
        return nullptr;
    };
    std::unordered_map<std::string, std::vector<const MarkedFile*>> splitOf;  // by the recording's name
    for (const MarkedFile& s : lists->split) splitOf[s.recording].push_back(&s);
    std::vector<Finished> found;
    for (const MarkedFile& m : lists->finished) {
        if (!std::regex_match(m.name, wavName)) continue;
        Finished f;
        f.wavPath = parts.folder + m.name;
        f.finishedSeconds = m.modifiedSeconds;
        f.finishedNanoseconds = m.modifiedNanoseconds;
        if (auto split = splitOf.find(m.name); split != splitOf.end())
            for (const Cut& cut : Cuts(split->second))
                for (const MarkedFile* s : cut.files) f.files.emplace_back(s->name, *s);
        for (const char* extension : {".LOG", ".jsonl", ".events.jsonl"}) {
            const std::string name = WithExtension(m.name, extension);
            if (const MarkedFile* line = lineFor(name)) f.files.emplace_back(parts.folder + name, *line);
        }
        f.files.emplace_back(f.wavPath, m);
        found.push_back(std::move(f));
    }
    // Split files whose recording is no longer there at all: deleted by
    // hand, or by an earlier run that could not delete these with it.
    std::vector<const MarkedFile*> lone;
    for (const auto& [recording, split] : splitOf) {
        struct stat st {};
        if (lstat((parts.folder + recording).c_str(), &st) != 0 && errno == ENOENT)
            lone.insert(lone.end(), split.begin(), split.end());
    }
    for (const Cut& cut : Cuts(lone)) {
        Finished f;
        for (const MarkedFile* s : cut.files) f.files.emplace_back(s->name, *s);
        f.finishedSeconds = cut.dated->modifiedSeconds;
        f.finishedNanoseconds = cut.dated->modifiedNanoseconds;
        found.push_back(std::move(f));
    }

    struct stat folder {};
    const bool folderKnown = ::stat(FolderOf(pattern).c_str(), &folder) == 0;
    std::erase_if(found, [&](Finished& f) {
        for (const auto& [path, line] : f.files) {
            // Another program writing it, or one this run must keep.
            if (IsLockedByWriter(path) || IsSpared(path, spare)) return true;
            struct stat st {};
            if (lstat(path.c_str(), &st) == 0 && folderKnown && st.st_dev == folder.st_dev)
                f.bytesOnDisk += static_cast<double>(st.st_blocks) * kBytesPerStatBlock;
        }
        return false;
    });
    std::sort(found.begin(), found.end(), [](const Finished& a, const Finished& b) {
        if (a.finishedSeconds != b.finishedSeconds) return a.finishedSeconds < b.finishedSeconds;
        if (a.finishedNanoseconds != b.finishedNanoseconds) return a.finishedNanoseconds < b.finishedNanoseconds;
        return a.files.back().first < b.files.back().first;
    });
    return found;
}

struct DiskSpace {
    double freeBytes = 0;
    double totalBytes = 0;
};

std::optional<DiskSpace> MeasureDisk(const std::string& folder) {
    struct statvfs vfs {};
    if (statvfs(folder.c_str(), &vfs) != 0 || vfs.f_blocks == 0) return std::nullopt;
    return DiskSpace{static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize),
                     static_cast<double>(vfs.f_blocks) * static_cast<double>(vfs.f_frsize)};
}

std::string DescribeBytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / kBytesPerMebibyte);
    return text;
}

// Deletes the group's files in their order, each only while it is still
// the file its line describes; the lines of deleted files leave the lists.
void Delete(const Finished& f, const std::string& why, Lists* lists, std::vector<std::string>* lines) {
    for (const auto& [path, line] : f.files) {
        if (!StillMarked(path, line)) continue;
        if (::unlink(path.c_str()) != 0) {
            lines->push_back("could not delete " + path + ": " + std::strerror(errno));
            continue;
        }
        lines->push_back("deleted " + path + " " + why);
        const std::string& name = line.name;
        std::erase_if(line.recording.empty() ? lists->finished : lists->split,
                      [&name](const MarkedFile& m) { return m.name == name; });
    }
}

}  // namespace

std::string FinishedListPath(const std::string& pattern) {
    const SplitPath parts = Split(pattern);
    return parts.folder + "." + parts.name + ".finished";
}

std::string SplitListPath(const std::string& pattern) {
    const SplitPath parts = Split(pattern);
    return parts.folder + "." + parts.name + ".split";
}

std::string MarkFinished(const std::string& pattern, const std::string& wavPath) {
    const SplitPath parts = Split(pattern);
    const std::string wavName = Split(wavPath).name;
    if (Split(wavPath).folder != parts.folder) return "'" + wavPath + "' is not in the folder of " + pattern;
    const FolderLock lock(FolderOf(pattern));
    const std::string listPath = FinishedListPath(pattern);
    std::vector<MarkedFile> marks = ReadList(listPath, ListKind::Finished);
    // Lines of files gone or changed since vouch for nothing: dropped here,
    // so the list does not grow with every file ever finished.
    std::erase_if(marks, [&](const MarkedFile& m) { return !StillMarked(parts.folder + m.name, m); });
    bool any = false;
    for (const char* extension : {".LOG", ".jsonl", ".events.jsonl", static_cast<const char*>(nullptr)}) {
        const std::string name = extension ? WithExtension(wavName, extension) : wavName;
        std::erase_if(marks, [&](const MarkedFile& m) { return m.name == name; });
        if (std::optional<MarkedFile> mark = MarkOf(parts.folder + name, name)) {
            marks.push_back(*mark);
            any = true;
        }
    }
    if (!any) return "'" + wavPath + "' is missing";
    if (std::string problem = WriteList(listPath, marks); !problem.empty()) return problem;
    // The split list likewise, once a recording: without retention it
    // would otherwise keep the lines of files deleted by hand for ever.
    std::vector<MarkedFile> split = ReadList(SplitListPath(pattern), ListKind::Split);
    const size_t before = split.size();
    std::erase_if(split, [](const MarkedFile& m) { return !StillMarked(m.name, m); });
    if (split.size() != before) return WriteList(SplitListPath(pattern), split);
    return {};
}

std::string MarkSplitFiles(const std::string& pattern, const std::string& wavPath,
                           const std::vector<std::string>& files) {
    const std::string wavName = Split(wavPath).name;
    if (Split(wavPath).folder != Split(pattern).folder) return "'" + wavPath + "' is not in the folder of " + pattern;
    std::vector<MarkedFile> marks;
    for (const std::string& file : files) {
        const std::string path = AbsolutePath(file);
        std::optional<MarkedFile> mark = MarkOf(path, path);
        if (!mark || !IsSplitFileName(path) || wavName.empty() || wavName.find_first_of("\t\n") != std::string::npos)
            return "'" + file + "' can't be listed";
        mark->recording = wavName;
        marks.push_back(std::move(*mark));
    }
    const FolderLock lock(FolderOf(pattern));
    return AppendToList(SplitListPath(pattern), marks);
}

double FreeBytesWanted(const KeepFree& keepFree, double totalBytes) {
    const double asked = keepFree.percent ? totalBytes * keepFree.value / 100.0 : keepFree.value;
    return std::max(asked, (kDiskNearlyFullFraction + kRetentionMarginFraction) * totalBytes);
}

RetentionOutcome ApplyRetention(const std::string& pattern, const RetentionRule& rule, double nowEpochSeconds,
                                RetentionState* state) {
    RetentionOutcome outcome;
    const std::string folder = FolderOf(pattern);
    // Called every second while recording: the lists and their files are
    // looked at only when there is something to do.
    const bool ageDue = rule.keepDays > 0 && nowEpochSeconds >= state->nextAgeCheckSeconds;
    const std::optional<DiskSpace> before = rule.keepFree ? MeasureDisk(folder) : std::nullopt;
    if (!ageDue && !(before && before->freeBytes < FreeBytesWanted(*rule.keepFree, before->totalBytes))) {
        if (before) state->unreachableSaid = false;
        return outcome;
    }
    if (ageDue) state->nextAgeCheckSeconds = nowEpochSeconds + kAgeCheckIntervalSeconds;
    const std::string listPath = FinishedListPath(pattern);
    const std::string splitListPath = SplitListPath(pattern);
    const FolderLock lock(folder);
    Lists lists{ReadList(listPath, ListKind::Finished), ReadList(splitListPath, ListKind::Split)};
    const size_t linesRead = lists.finished.size();
    const size_t splitLinesRead = lists.split.size();
    std::vector<Finished> finished = Vouched(pattern, &lists, rule.spare);
    if (ageDue) {
        const double cutoff = nowEpochSeconds - rule.keepDays * kSecondsPerDay;
        char why[64];
        std::snprintf(why, sizeof why, "(finished more than %g days ago)", rule.keepDays);
        std::erase_if(finished, [&](const Finished& f) {
            const double finishedAt = static_cast<double>(f.finishedSeconds) +
                static_cast<double>(f.finishedNanoseconds) / kNanosecondsPerSecond;
            if (finishedAt >= cutoff) return false;
            Delete(f, why, &lists, &outcome.lines);
            return true;
        });
    }
    // Files on another disk give nothing back here: never deleted for the space.
    std::erase_if(finished, [](const Finished& f) { return f.bytesOnDisk <= 0; });
    const std::optional<DiskSpace> disk = rule.keepFree ? MeasureDisk(folder) : std::nullopt;
    if (disk) {
        const double wanted = FreeBytesWanted(*rule.keepFree, disk->totalBytes);
        double freeBytes = disk->freeBytes;
        double freeable = 0;
        size_t recordings = 0;
        for (const Finished& f : finished) {
            freeable += f.bytesOnDisk;
            if (!f.wavPath.empty()) ++recordings;
        }
        if (freeBytes >= wanted) {
            state->unreachableSaid = false;
        } else if (freeBytes + freeable < wanted) {
            outcome.unreachable = true;
            if (!state->unreachableSaid)
                outcome.unreachableNow = ("--keep-free can't be met in " + folder + ": " + DescribeBytes(wanted) +
                                          " wanted, " + DescribeBytes(freeBytes) + " free, and the " +
                                          std::to_string(recordings) + " finished recording(s) of " + pattern +
                                          " hold " + DescribeBytes(freeable) + "; none deleted for it");
            state->unreachableSaid = true;
        } else {
            state->unreachableSaid = false;
            const std::string why = "to keep " + DescribeBytes(wanted) + " free";
            for (const Finished& f : finished) {
                if (freeBytes >= wanted) break;
                Delete(f, why, &lists, &outcome.lines);
                // Measured again: what a deletion gives back is the file
                // system's to say (another program may hold the file open).
                if (const std::optional<DiskSpace> now = MeasureDisk(folder)) freeBytes = now->freeBytes;
            }
        }
    }
    if (lists.finished.size() != linesRead)
        if (std::string problem = WriteList(listPath, lists.finished); !problem.empty())
            outcome.lines.push_back(problem);
    if (lists.split.size() != splitLinesRead)
        if (std::string problem = WriteList(splitListPath, lists.split); !problem.empty())
            outcome.lines.push_back(problem);
    return outcome;
}
