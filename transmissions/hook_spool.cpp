// SPDX-License-Identifier: GPL-3.0-or-later
#include "transmissions/hook_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "signal/index.h"

namespace {

// The usual name, then the ones taken when it is not ours.
constexpr int kSpoolNames = 10;
// A spool larger than this is not ours to read.
constexpr off_t kMostSpoolBytes = 16 * 1024 * 1024;
constexpr char kHexDigits[] = "0123456789abcdef";

std::string SpoolName(int n) { return n == 0 ? HookSpool::kName : ".tessaly-hooks-" + std::to_string(n) + ".jsonl"; }

// Why the file at `path` is no spool of ours, to be read or replaced: empty
// when it is one, or when nothing is there (*missing then).
std::string Refusal(const std::string& path, bool* missing = nullptr) {
    if (missing != nullptr) *missing = false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            if (missing != nullptr) *missing = true;
            return {};
        }
        return std::strerror(errno);
    }
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != ::geteuid()) return "a file of another user";
    return {};
}

std::string Hex(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text += kHexDigits[byte >> 4];
        text += kHexDigits[byte & 0xF];
    }
    return text;
}

// False for anything but pairs of hexadecimal digits.
bool FromHex(const std::string& text, std::string* bytes) {
    if (text.size() % 2 != 0) return false;
    bytes->clear();
    for (size_t at = 0; at < text.size(); at += 2) {
        const char* high = std::strchr(kHexDigits, std::tolower(static_cast<unsigned char>(text[at])));
        const char* low = std::strchr(kHexDigits, std::tolower(static_cast<unsigned char>(text[at + 1])));
        if (high == nullptr || low == nullptr || *high == '\0' || *low == '\0') return false;
        bytes->push_back(static_cast<char>(((high - kHexDigits) << 4) | (low - kHexDigits)));
    }
    return true;
}

// `field` as text when it is UTF-8, else `field`_hex as its bytes.
void PutBytes(nlohmann::json& entry, const char* field, const std::string& bytes) {
    if (IsWellFormedUtf8(bytes))
        entry[field] = bytes;
    else
        entry[std::string(field) + "_hex"] = Hex(bytes);
}

bool GetBytes(const nlohmann::json& entry, const char* field, std::string* bytes) {
    const auto hex = entry.find(std::string(field) + "_hex");
    if (hex != entry.end()) return hex->is_string() && FromHex(hex->get<std::string>(), bytes);
    const auto text = entry.find(field);
    if (text == entry.end() || !text->is_string()) return false;
    *bytes = text->get<std::string>();
    return true;
}

// The runs of one spool file, appended to *runs; false when there is no
// spool of ours at `path`. The file is looked at before it is opened (a FIFO
// or a device is never opened), and what was opened is checked again: a
// link put there meanwhile is not followed, and another file is not read.
bool ReadSpoolFile(const std::string& path, std::vector<SpooledRun>* runs) {
    bool missing = false;
    if (!Refusal(path, &missing).empty() || missing) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    std::string text;
    const bool ours =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size <= kMostSpoolBytes;
    if (ours) {
        char chunk[65536];
        ssize_t got = 0;
        while ((got = ::read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR))
            if (got > 0) text.append(chunk, static_cast<size_t>(got));
    }
    ::close(fd);
    if (!ours) return false;
    size_t from = 0;
    while (from < text.size()) {
        const size_t end = std::min(text.find('\n', from), text.size());
        const nlohmann::json entry =
            nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(from),
                                  text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
        from = end + 1;
        SpooledRun run;
        if (!entry.is_object() || !GetBytes(entry, "file", &run.name)) continue;
        if (!GetBytes(entry, "object", &run.object)) run.object.clear();
        if (const auto tries = entry.find("tries"); tries != entry.end() && tries->is_number_integer())
            run.tries = static_cast<int>(std::clamp<int64_t>(tries->get<int64_t>(), 0, 1000));
        runs->push_back(std::move(run));
    }
    return true;
}

// Writes `text` beside `path` and renames it over: a crash leaves the old
// spool or the new one, never half of one. Both are synced first. The rename
// replaces the name itself: even a link put there since the caller looked is
// only replaced, never written through. Empty on success, else the reason.
std::string ReplaceFile(const std::string& folder, const std::string& path, const std::string& text) {
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    size_t written = 0;
    int error = 0;
    while (written < text.size() && error == 0) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n > 0)
            written += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR)
            error = errno;
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return std::strerror(error);
    }
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

HookSpool::HookSpool(std::string folder) : folder_(std::move(folder)) {}

std::string HookSpool::Path() const { return name_.empty() ? std::string() : PathOf(name_); }

std::string HookSpool::TakeNote() { return std::exchange(note_, {}); }

// The first name that is free or a spool of ours; each name passed over is
// said once, with why and where the runs go instead.
void HookSpool::Choose() {
    chosen_ = true;
    name_.clear();
    std::string refused;
    for (int n = 0; n < kSpoolNames && name_.empty(); ++n) {
        const std::string name = SpoolName(n);
        const std::string why = Refusal(PathOf(name));
        if (why.empty()) {
            name_ = name;
            break;
        }
        const std::string said = name + ": " + why;
        if (std::find(refusalsSaid_.begin(), refusalsSaid_.end(), said) != refusalsSaid_.end()) continue;
        refusalsSaid_.push_back(said);
        refused += (refused.empty() ? "" : "; ") + PathOf(name) + " is " + why;
    }
    if (refused.empty()) return;
    note_ = "hook spool " + refused + ": not read and not written; the hooks still owed are kept " +
        (name_.empty() ? std::string("in memory only, until the recording ends") : "in " + PathOf(name_));
}

std::vector<SpooledRun> HookSpool::Read() {
    if (!chosen_) Choose();
    std::vector<SpooledRun> found;
    for (int n = 0; n < kSpoolNames; ++n) {
        const std::string name = SpoolName(n);
        if (ReadSpoolFile(PathOf(name), &found) && name != name_) kept_.push_back(name);
    }
    std::vector<SpooledRun> runs;
    for (SpooledRun& run : found) {
        const auto same = [&](const SpooledRun& r) { return r.name == run.name; };
        if (std::none_of(runs.begin(), runs.end(), same)) runs.push_back(std::move(run));
    }
    return runs;
}

std::string HookSpool::Write(const std::vector<SpooledRun>& runs) {
    // What is at the name is looked at again each time: it may have changed.
    if (!chosen_ || name_.empty() || !Refusal(PathOf(name_)).empty()) {
        if (!name_.empty()) kept_.push_back(name_);
        Choose();
    }
    if (name_.empty()) return {};
    const std::string path = PathOf(name_);
    if (runs.empty()) {
        bool missing = false;
        if (Refusal(path, &missing).empty() && !missing && ::unlink(path.c_str()) != 0)
            return "can't remove " + path + ": " + std::strerror(errno);
        RemoveOthers();
        return {};
    }
    std::string text;
    for (const SpooledRun& run : runs) {
        nlohmann::json entry = nlohmann::json::object();
        PutBytes(entry, "file", run.name);
        PutBytes(entry, "object", run.object);
        entry["tries"] = run.tries;
        text += entry.dump() + '\n';
    }
    if (const std::string why = ReplaceFile(folder_, path, text); !why.empty())
        return "can't keep the hooks still to run in " + path + ": " + why;
    RemoveOthers();
    return {};
}

// The other spools whose runs this one now holds go, when they are still
// regular files of ours.
void HookSpool::RemoveOthers() {
    for (const std::string& name : kept_) {
        if (name == name_) continue;
        bool missing = false;
        if (Refusal(PathOf(name), &missing).empty() && !missing) ::unlink(PathOf(name).c_str());
    }
    std::erase_if(kept_, [&](const std::string& name) { return name != name_; });
}
