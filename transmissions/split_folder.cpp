// SPDX-License-Identifier: GPL-3.0-or-later
#include "transmissions/split_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// Turns a folder pattern with strftime conversions into a real folder for a given moment, and
// makes folders with their parents. CheckSplitFolder limits the conversions to a few short ones,
// and SplitFolderAt relies on that for its buffer size. SplitFolderRoot gives the part that stays
// the same at any time.
constexpr int64_t kMillisecondsPerSecond = 1000;
constexpr mode_t kFolderMode = 0755;

bool HasConversion(const std::string& folder) { return folder.find('%') != std::string::npos; }

}  // namespace

std::string CheckSplitFolder(const std::string& folder) {
    for (size_t i = 0; i < folder.size(); ++i) {
        if (folder[i] != '%') continue;
        if (i + 1 >= folder.size() || std::strchr("YymdHMSj%", folder[i + 1]) == nullptr)
            return "--split may use %Y %y %m %d %H %M %S %j and %%, not '" + folder.substr(i, 2) + "'";
        // Steps over the letter, so that the second % of %% does not start a conversion.
        ++i;
    }
    return {};
}

std::string SplitFolderAt(const std::string& folder, int64_t epochMs) {
    if (!HasConversion(folder)) return folder;
    int64_t seconds = epochMs / kMillisecondsPerSecond;
    // Division rounds towards zero; times before 1970 must round down, so -1 ms belongs to second
    // -1.
    if (epochMs % kMillisecondsPerSecond < 0) --seconds;
    const auto t = static_cast<time_t>(seconds);
    std::tm fields{};
    localtime_r(&t, &fields);
    // Each conversion prints at most twice its own length (%Y: four digits).
    std::string text(folder.size() * 2 + 1, '\0');
    const size_t n = std::strftime(text.data(), text.size(), folder.c_str(), &fields);
    text.resize(n);
    return text;
}

std::string SplitFolderRoot(const std::string& folder) {
    const size_t conversion = folder.find('%');
    if (conversion == std::string::npos) return folder;
    // Cuts at a whole folder name: "/rec/day-%d" gives "/rec", not "/rec/day-".
    const size_t slash = folder.rfind('/', conversion);
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : folder.substr(0, slash);
}

std::string MakeFolders(const std::string& folder) {
    // Each parent from the top, then the folder itself.
    for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
        const std::string part = folder.substr(0, end);
        // A doubled or closing slash gives a part ending in '/', whose folder an earlier round has
        // dealt with.
        if (!part.empty() && part.back() != '/') {
            struct stat st {};
            if (::stat(part.c_str(), &st) != 0) {
                // Made by another program meanwhile is as good as made here.
                if (::mkdir(part.c_str(), kFolderMode) != 0 && errno != EEXIST)
                    return "can't create '" + part + "': " + std::strerror(errno);
                // Fills st for the folder test below, as what another program made there may be a
                // plain file.
                if (::stat(part.c_str(), &st) != 0) return "can't create '" + part + "': " + std::strerror(errno);
            }
            if (!S_ISDIR(st.st_mode)) return "'" + part + "' is not a folder";
        }
        if (end == std::string::npos) return {};
    }
}
