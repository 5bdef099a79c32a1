// SPDX-License-Identifier: GPL-3.0-or-later
#include "transmissions/rotation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <regex>
#include <string_view>
#include <utility>

#include "platform/fileio.h"
#include "platform/numbers.h"
#include "output/disk_guard.h"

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
    const std::tm fields = AsTm(t);
    char text[4096];
    if (std::strftime(text, sizeof text, pattern.c_str(), &fields) == 0) return pattern;
    std::string base = text;
    const auto taken = [](const std::string& wav) {
        return Exists(wav) || Exists(WithExtension(wav, ".LOG")) || Exists(WithExtension(wav, ".jsonl"));
    };
    if (!taken(base)) return base;
    const std::string stem = base.substr(0, base.size() - kExtensionChars);
    const std::string extension = base.substr(base.size() - kExtensionChars);
    for (int n = 1;; ++n) {
        std::string candidate = stem;
        candidate += "-" + std::to_string(n) + extension;
        if (!taken(candidate)) return candidate;
    }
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

// One line of the finished list: a file as this program left it.
struct MarkedFile {
    std::string name;  // in the pattern's folder
    uint64_t inode = 0;
    int64_t sizeBytes = 0;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;
};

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

// The file as it is now, when it is a regular file with a name a line can hold.
std::optional<MarkedFile> MarkOf(const std::string& folderPrefix, const std::string& name) {
    if (name.empty() || name.find('\n') != std::string::npos) return std::nullopt;
    struct stat st {};
    if (lstat((folderPrefix + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return MarkedFile{name, static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

// Whether the file at the path is still the one the line describes.
bool StillMarked(const std::string& path, const MarkedFile& mark) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && Matches(mark, st);
}

// Held while the list is read and written, so that two recorders in one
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

// Lines that can't be read are left out: a file without its line is never
// deleted, which is the safe side.
std::vector<MarkedFile> ReadList(const std::string& listPath) {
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
    char line[8192];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long long inode = 0;
        long long size = 0, seconds = 0, nanoseconds = 0;
        int nameAt = 0;
        if (std::sscanf(line, "%llu %lld %lld %lld %n", &inode, &size, &seconds, &nanoseconds, &nameAt) != 4 ||
            nameAt == 0)
            continue;
        std::string name = line + nameAt;
        if (name.empty() || name.back() != '\n') continue;  // cut short
        name.pop_back();
        if (name.empty() || name.find('/') != std::string::npos) continue;
        marks.push_back({name, inode, size, seconds, nanoseconds});
    }
    std::fclose(f);
    return marks;
}

// Written whole beside the list and renamed over it: a reader finds the old
// list or the new one, never a part.
std::string WriteList(const std::string& listPath, const std::vector<MarkedFile>& marks) {
    std::string text;
    for (const MarkedFile& m : marks) {
        char numbers[128];
        std::snprintf(numbers, sizeof numbers, "%llu %lld %lld %lld ", static_cast<unsigned long long>(m.inode),
                      static_cast<long long>(m.sizeBytes), static_cast<long long>(m.modifiedSeconds),
                      static_cast<long long>(m.modifiedNanoseconds));
        text += numbers + m.name + "\n";
    }
    std::string temporary = listPath + ".XXXXXX";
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

// A finished recording of the pattern, as its lines describe it.
struct Finished {
    std::string wavPath;
    std::vector<std::pair<std::string, MarkedFile>> files;  // path and line; the WAV last
    int64_t finishedSeconds = 0;  // the WAV's modification time
    int64_t finishedNanoseconds = 0;
    double bytesOnDisk = 0;  // what deleting it gives back
};

bool IsSpared(const std::string& path, const std::vector<std::string>& spare) {
    for (const std::string& s : spare)
        if (!s.empty() && (s == path || IsSameFile(s, path))) return true;
    return false;
}

// The recordings the list still vouches for, oldest first. Lines of files
// that are gone or changed are dropped from `marks`.
std::vector<Finished> Vouched(const std::string& pattern, std::vector<MarkedFile>* marks,
                              const std::vector<std::string>& spare) {
    const SplitPath parts = Split(pattern);
    const std::regex wavName = NameRegex(parts.name);
    std::vector<MarkedFile> kept;
    for (MarkedFile& m : *marks)
        if (StillMarked(parts.folder + m.name, m)) kept.push_back(std::move(m));
    *marks = std::move(kept);
    const auto lineFor = [&](const std::string& name) -> const MarkedFile* {
        for (const MarkedFile& m : *marks)
            if (m.name == name) return &m;
        return nullptr;
    };
    std::vector<Finished> found;
    for (const MarkedFile& m : *marks) {
        if (!std::regex_match(m.name, wavName)) continue;
        Finished f;
        f.wavPath = parts.folder + m.name;
        f.finishedSeconds = m.modifiedSeconds;
        f.finishedNanoseconds = m.modifiedNanoseconds;
        bool leftAlone = false;
        for (const char* extension : {".LOG", ".jsonl"}) {
            const std::string name = WithExtension(m.name, extension);
            if (const MarkedFile* line = lineFor(name)) f.files.emplace_back(parts.folder + name, *line);
        }
        f.files.emplace_back(f.wavPath, m);
        for (const auto& [path, line] : f.files) {
            // Another program writing it, or one this run must keep.
            if (IsLockedByWriter(path) || IsSpared(path, spare)) leftAlone = true;
            struct stat st {};
            if (lstat(path.c_str(), &st) == 0) f.bytesOnDisk += static_cast<double>(st.st_blocks) * kBytesPerStatBlock;
        }
        if (!leftAlone) found.push_back(std::move(f));
    }
    std::sort(found.begin(), found.end(), [](const Finished& a, const Finished& b) {
        if (a.finishedSeconds != b.finishedSeconds) return a.finishedSeconds < b.finishedSeconds;
        if (a.finishedNanoseconds != b.finishedNanoseconds) return a.finishedNanoseconds < b.finishedNanoseconds;
        return a.wavPath < b.wavPath;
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

// Deletes the recording's files, the WAV last, each only while it is still
// the file its line describes; the lines of deleted files leave `marks`.
void Delete(const Finished& f, const std::string& why, std::vector<MarkedFile>* marks,
            std::vector<std::string>* lines) {
    for (const auto& [path, line] : f.files) {
        if (!StillMarked(path, line)) continue;
        if (::unlink(path.c_str()) != 0) {
            lines->push_back("could not delete " + path + ": " + std::strerror(errno));
            continue;
        }
        lines->push_back("deleted " + path + " " + why);
        const std::string& name = line.name;
        std::erase_if(*marks, [&name](const MarkedFile& m) { return m.name == name; });
    }
}

}  // namespace

std::string FinishedListPath(const std::string& pattern) {
    const SplitPath parts = Split(pattern);
    return parts.folder + "." + parts.name + ".finished";
}

std::string MarkFinished(const std::string& pattern, const std::string& wavPath) {
    const SplitPath parts = Split(pattern);
    const std::string wavName = Split(wavPath).name;
    if (Split(wavPath).folder != parts.folder) return "'" + wavPath + "' is not in the folder of " + pattern;
    const FolderLock lock(FolderOf(pattern));
    const std::string listPath = FinishedListPath(pattern);
    std::vector<MarkedFile> marks = ReadList(listPath);
    // Lines of files gone or changed since vouch for nothing: dropped here,
    // so the list does not grow with every file ever finished.
    std::erase_if(marks, [&](const MarkedFile& m) { return !StillMarked(parts.folder + m.name, m); });
    bool any = false;
    for (const char* extension : {".LOG", ".jsonl", static_cast<const char*>(nullptr)}) {
        const std::string name = extension ? WithExtension(wavName, extension) : wavName;
        std::erase_if(marks, [&](const MarkedFile& m) { return m.name == name; });
        if (std::optional<MarkedFile> mark = MarkOf(parts.folder, name)) {
            marks.push_back(*mark);
            any = true;
        }
    }
    if (!any) return "'" + wavPath + "' is missing";
    return WriteList(listPath, marks);
}

double FreeBytesWanted(const KeepFree& keepFree, double totalBytes) {
    const double asked = keepFree.percent ? totalBytes * keepFree.value / 100.0 : keepFree.value;
    return std::max(asked, (kDiskNearlyFullFraction + kRetentionMarginFraction) * totalBytes);
}

RetentionOutcome ApplyRetention(const std::string& pattern, const RetentionRule& rule, double nowEpochSeconds,
                                RetentionState* state) {
    RetentionOutcome outcome;
    const std::string folder = FolderOf(pattern);
    // Called every second while recording: the list and its files are
    // looked at only when there is something to do.
    const bool ageDue = rule.keepDays > 0 && nowEpochSeconds >= state->nextAgeCheckSeconds;
    const std::optional<DiskSpace> before = rule.keepFree ? MeasureDisk(folder) : std::nullopt;
    if (!ageDue && !(before && before->freeBytes < FreeBytesWanted(*rule.keepFree, before->totalBytes))) {
        if (before) state->unreachableSaid = false;
        return outcome;
    }
    if (ageDue) state->nextAgeCheckSeconds = nowEpochSeconds + kAgeCheckIntervalSeconds;
    const std::string listPath = FinishedListPath(pattern);
    const FolderLock lock(folder);
    std::vector<MarkedFile> marks = ReadList(listPath);
    const size_t linesRead = marks.size();
    std::vector<Finished> finished = Vouched(pattern, &marks, rule.spare);
    bool deleted = false;
    if (ageDue) {
        const double cutoff = nowEpochSeconds - rule.keepDays * kSecondsPerDay;
        char why[64];
        std::snprintf(why, sizeof why, "(finished more than %g days ago)", rule.keepDays);
        std::erase_if(finished, [&](const Finished& f) {
            const double finishedAt = static_cast<double>(f.finishedSeconds) +
                static_cast<double>(f.finishedNanoseconds) / kNanosecondsPerSecond;
            if (finishedAt >= cutoff) return false;
            Delete(f, why, &marks, &outcome.lines);
            deleted = true;
            return true;
        });
    }
    const std::optional<DiskSpace> disk = rule.keepFree ? MeasureDisk(folder) : std::nullopt;
    if (disk) {
        const double wanted = FreeBytesWanted(*rule.keepFree, disk->totalBytes);
        double freeBytes = disk->freeBytes;
        double freeable = 0;
        for (const Finished& f : finished) freeable += f.bytesOnDisk;
        if (freeBytes >= wanted) {
            state->unreachableSaid = false;
        } else if (freeBytes + freeable < wanted) {
            outcome.unreachable = true;
            if (!state->unreachableSaid)
                outcome.unreachableNow = ("--keep-free can't be met in " + folder + ": " + DescribeBytes(wanted) +
                                          " wanted, " + DescribeBytes(freeBytes) + " free, and the " +
                                          std::to_string(finished.size()) + " finished recording(s) of " + pattern +
                                          " hold " + DescribeBytes(freeable) + "; none deleted for it");
            state->unreachableSaid = true;
        } else {
            state->unreachableSaid = false;
            const std::string why = "to keep " + DescribeBytes(wanted) + " free";
            for (const Finished& f : finished) {
                if (freeBytes >= wanted) break;
                Delete(f, why, &marks, &outcome.lines);
                deleted = true;
                // Measured again: what a deletion gives back is the file
                // system's to say (another program may hold the file open).
                if (const std::optional<DiskSpace> now = MeasureDisk(folder)) freeBytes = now->freeBytes;
            }
        }
    }
    if (deleted || marks.size() != linesRead)
        if (std::string problem = WriteList(listPath, marks); !problem.empty()) outcome.lines.push_back(problem);
    return outcome;
}
