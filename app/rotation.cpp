// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/rotation.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <regex>
#include <utility>

namespace {

// The path helpers cut exactly this many characters off the end, so a name passed to them must be
// at least this long and end in an extension of this length.
constexpr size_t kExtensionChars = 4;  // ".WAV", any case

struct SplitPath {
    std::string folder;  // "" for the current folder, else ending in '/'
    std::string name;
};

// Cuts after the last slash, so folder + name is the path again: "/rec/a.WAV" gives "/rec/" and
// "a.WAV", while "a.WAV" gives "" and "a.WAV".
SplitPath Split(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The extension is replaced by position, not looked for: "a.WAV" with ".jsonl" becomes "a.jsonl".
std::string WithExtension(const std::string& wavPath, const char* extension) {
    return wavPath.substr(0, wavPath.size() - kExtensionChars) + extension;
}

// lstat looks at the name itself, so a symbolic link whose target is gone still counts as taken.
// Any failure of lstat counts as absent.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The pattern's file name as a regular expression: conversions become the
// digits they print, everything else stands for itself, and the numbered
// suffix of a name that was taken may follow.
std::regex NameRegex(const std::string& name) {
    // "scan-%Y%m.WAV" becomes "^scan-[0-9]{4}[0-9]{2}(-[0-9]+)?\.WAV$", which matches both
    // scan-202401.WAV and scan-202401-2.WAV.
    std::string rx = "^";
    const std::string stem = name.substr(0, name.size() - kExtensionChars);
    for (size_t i = 0; i < stem.size(); ++i) {
        const char c = stem[i];
        if (c == '%' && i + 1 < stem.size()) {
            switch (stem[++i]) {
            case 'Y': rx += "[0-9]{4}"; break;
            case 'j': rx += "[0-9]{3}"; break;
            case '%': rx += "%"; break;
            // Relies on CheckRotationPattern having refused other conversions: whatever arrives
            // here is taken to print two digits.
            default: rx += "[0-9]{2}"; break;  // y m d H M S
            }
            continue;
        }
        // Without the backslash, a dot or bracket in the user's name would act as regex syntax and
        // could match files of another pattern.
        if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr) rx += '\\';
        rx += c;
    }
    rx += "(-[0-9]+)?";
    // The backslash goes before the extension's dot. The extension is compared in the case the
    // pattern gives it.
    rx += "\\" + name.substr(name.size() - kExtensionChars) + "$";
    return std::regex(rx);
}

// strftime needs tm_yday for %j, and LocalTime supplies no such field here, so mktime works it
// out.
std::tm AsTm(const LocalTime& t) {
    std::tm fields{};
    fields.tm_year = t.year - 1900;
    fields.tm_mon = t.month - 1;
    fields.tm_mday = t.day;
    fields.tm_hour = t.hour;
    fields.tm_min = t.minute;
    fields.tm_sec = t.second;
    fields.tm_isdst = -1;
    // mktime may also shift the hour or the date to fit daylight saving. It works on a copy, and
    // only the two derived days are taken back, so the name shows the time as given.
    std::tm normalised = fields;
    std::mktime(&normalised);  // fills in the day of the year and of the week
    fields.tm_yday = normalised.tm_yday;
    fields.tm_wday = normalised.tm_wday;
    return fields;
}

}  // namespace

std::string CheckRotationPattern(const std::string& pattern) {
    const SplitPath parts = Split(pattern);
    // FinishedRecordings searches one folder and matches names only, so a folder that changed with
    // the time would hide older recordings from it.
    if (parts.folder.find('%') != std::string::npos)
        return "the time conversions of a --rotate pattern must be in the file name, not the folder";
    bool converts = false;
    for (size_t i = 0; i < parts.name.size(); ++i) {
        if (parts.name[i] != '%') continue;
        if (i + 1 >= parts.name.size() || std::strchr("YymdHMSj%", parts.name[i + 1]) == nullptr)
            return "a --rotate pattern may use %Y %y %m %d %H %M %S %j and %%, not '" + parts.name.substr(i, 2) + "'";
        // "%%" prints a plain percent sign and tells no two moments apart, so it does not count as
        // a time.
        if (parts.name[i + 1] != '%') converts = true;
        // Steps over the conversion's letter, so that in "%%Y" the second percent sign does not
        // start a conversion of its own.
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
    // A name is free only if the log and the index beside it are free too. Otherwise a new
    // recording could share the files left by an earlier one.
    const auto taken = [](const std::string& wav) {
        return Exists(wav) || Exists(WithExtension(wav, ".LOG")) || Exists(WithExtension(wav, ".jsonl"));
    };
    if (!taken(base)) return base;
    const std::string stem = base.substr(0, base.size() - kExtensionChars);
    const std::string extension = base.substr(base.size() - kExtensionChars);
    // With scan-20240101.WAV taken, this tries scan-20240101-1.WAV, then -2, until all three files
    // of a name are absent. NameRegex accepts the same suffix, so these files are still found for
    // deletion.
    for (int n = 1;; ++n) {
        std::string candidate = stem;
        candidate += "-" + std::to_string(n) + extension;
        if (!taken(candidate)) return candidate;
    }
}

// The result lies after the moment even when that is itself a boundary: hourly, both 14:20:35 and
// 14:00:00 give 15:00:00. A period other than Hourly is treated as daily.
double NextBoundaryAfter(double epochSeconds, RotatePeriod period) {
    const auto seconds = static_cast<time_t>(std::floor(epochSeconds));
    std::tm fields{};
    localtime_r(&seconds, &fields);
    fields.tm_min = 0;
    fields.tm_sec = 0;
    if (period == RotatePeriod::Hourly) {
        ++fields.tm_hour;
    } else {
        fields.tm_hour = 0;
        // mktime carries an overflow onward, so day 32 of January becomes 1 February, as hour 24
        // becomes the next midnight.
        ++fields.tm_mday;
    }
    fields.tm_isdst = -1;  // the boundary's own daylight saving, not the moment's
    return static_cast<double>(std::mktime(&fields));
}

// *keepFree is written only on success, so a refused text leaves the caller's value as it was.
bool ParseKeepFree(const std::string& text, KeepFree* keepFree) {
    if (text.empty()) return false;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // Written as !(value >= 0) so that NaN is refused along with negatives. strtod also accepts
    // "inf", which isfinite turns away.
    if (end == text.c_str() || !(value >= 0) || !std::isfinite(value)) return false;
    const std::string suffix = end;
    if (suffix == "%") {
        if (value > 100) return false;
        *keepFree = {true, value};
        return true;
    }
    static constexpr struct {
        const char* suffix;
        double bytes;
    } kUnits[] = {{"", 1}, {"K", 1024.0}, {"M", 1048576.0}, {"G", 1073741824.0}, {"T", 1099511627776.0}};
    // The rest of the text must equal a suffix exactly: "1.5K" gives 1536 bytes, while "2g" and
    // "2GB" are refused.
    for (const auto& unit : kUnits) {
        if (suffix == unit.suffix) {
            *keepFree = {false, value * unit.bytes};
            return true;
        }
    }
    return false;
}

// A folder that cannot be opened gives an empty list, the same as one without matches.
std::vector<std::string> FinishedRecordings(const std::string& pattern, const std::string& openPath) {
    const SplitPath parts = Split(pattern);
    const std::regex name = NameRegex(parts.name);
    const std::string folder = parts.folder.empty() ? "." : parts.folder;
    struct Found {
        std::string path;
        timespec modified;
    };
    std::vector<Found> found;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (!std::regex_match(entry->d_name, name)) continue;
            const std::string path = parts.folder + entry->d_name;
            struct stat st {};
            // Only regular files, and never the one being written (as
            // spelled, or by another name for the same file).
            if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            struct stat open {};
            // Device and inode together identify a file, so the open recording is recognised even
            // when its path is spelled differently or is a hard link.
            if (path == openPath ||
                (stat(openPath.c_str(), &open) == 0 && open.st_dev == st.st_dev && open.st_ino == st.st_ino))
                continue;
            found.push_back({path, st.st_mtim});
        }
        closedir(dir);
    }
    // Equal times are settled by nanoseconds and then by path, so the order does not depend on how
    // readdir returned the entries.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
        if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec < b.modified.tv_nsec;
        return a.path < b.path;
    });
    std::vector<std::string> paths;
    paths.reserve(found.size());
    for (Found& f : found) paths.push_back(std::move(f.path));
    return paths;
}

std::vector<std::string> MakeRoom(const std::string& pattern, const std::string& openPath, const KeepFree& keepFree) {
    std::vector<std::string> said;
    const std::string folder = Split(pattern).folder.empty() ? "." : Split(pattern).folder;
    const auto enoughFree = [&] {
        struct statvfs vfs {};
        if (statvfs(folder.c_str(), &vfs) != 0) return true;  // nothing to go by: delete nothing
        // f_bavail counts the blocks an unprivileged process may use, which can be fewer than all
        // the free ones. Both block counts are in units of f_frsize.
        const double freeBytes = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
        const double totalBytes = static_cast<double>(vfs.f_blocks) * static_cast<double>(vfs.f_frsize);
        // 10% of a disk of 500,000,000,000 bytes asks for 50,000,000,000 free.
        const double wanted = keepFree.percent ? totalBytes * keepFree.value / 100.0 : keepFree.value;
        return freeBytes >= wanted;
    };
    if (enoughFree()) return said;
    for (const std::string& wav : FinishedRecordings(pattern, openPath)) {
        // The WAV goes last: a run stopped halfway finds it again next time.
        constexpr std::array<const char*, 3> kLastIsTheWav = {".LOG", ".jsonl", nullptr};
        for (const char* extension : kLastIsTheWav) {
            const std::string path = extension ? WithExtension(wav, extension) : wav;
            if (!Exists(path)) continue;
            if (unlink(path.c_str()) == 0) {
                said.push_back("deleted " + path + " to keep free space");
            } else {
                // A failure is reported and the loop goes on, so one file that cannot be deleted
                // does not keep the others from making room.
                said.push_back("could not delete " + path + ": " + std::strerror(errno));
            }
        }
        // Measured after a whole recording, so its log and index are not left behind once its WAV
        // has gone.
        if (enoughFree()) break;
    }
    return said;
}
