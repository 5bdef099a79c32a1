// SPDX-License-Identifier: GPL-3.0-or-later
// Private-profile files: a small INI reader/writer with an in-memory cache.
//
// The squelch gate reads two keys for every captured buffer, and offline
// gating does that hundreds of thousands of times a second, so each file is
// parsed once and kept in memory. A cached copy is checked against the
// file's identity (device, inode, size, mtime with nanoseconds) only after
// an inotify watch on the file and on its own folder has reported something:
// that check is a path walk in the kernel. Folders further up are not
// watched, so files made there never wake the program; the price is that a
// folder further up renamed away goes unnoticed until the file or its own
// folder changes. The watch is read in
// two ways. An ordinary read drains it first, a non-blocking read() with
// nothing to read most of the time: the kernel queues an event before the
// change's own call returns, so the next read sees every change. The gate's
// per-buffer read makes no system call at all: a thread of the watch's own
// sleeps until the kernel reports something and marks the cache stale then,
// so a change made by another program reaches the gate as soon as that
// thread has run, well within a buffer of capture.
// A lookup compares names in place and allocates nothing.
//
// Writes splice the changed line into the file's text, so lines, comments
// and keys we do not know stay exactly as they were, and replace the file
// atomically: a temporary file in the same directory, fsync, rename.
#include "platform/profile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr const char* kProfileDirName = "tessaly";
constexpr mode_t kNewDirMode = 0700;  // a user's configuration directory
constexpr mode_t kNewFileMode = 0666;  // narrowed by the umask
constexpr int kHexDigitsPerByte = 2;
// A settings file is a few hundred bytes; anything past this is not one, and
// reading it whole would cost its size in memory.
constexpr off_t kMaxProfileBytes = 1 << 20;
// Links followed to find the file a write replaces, as the kernel's own limit.
constexpr int kMaxLinkHops = 40;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// ---------------------------------------------------------------- names

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive equality of a stored name and a caller's C string,
// without building either string.
bool SameName(std::string_view stored, const char* wanted) {
    size_t i = 0;
    for (; i < stored.size(); ++i) {
        if (wanted[i] == '\0' || LowerAscii(stored[i]) != LowerAscii(wanted[i])) return false;
    }
    return wanted[i] == '\0';
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// ---------------------------------------------------------------- parsed file

enum class LineKind { Other, Section, Key };

struct LineInfo {
    size_t begin = 0;  // offset of the line's first character
    size_t end = 0;  // offset just past its last character, before any "\r\n"
    size_t next = 0;  // offset of the following line
    LineKind kind = LineKind::Other;
    std::string_view name;  // section name or key name, trimmed
    std::string_view value;
};

struct SectionInfo {
    std::string_view name;
    size_t headerLine = 0;  // index into lines
    size_t endLine = 0;  // one past its last line
};

// The file's identity; a difference in any field means the
// file on disk is not the one we parsed.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t sizeBytes = 0;
    struct timespec modified {};

    static FileStamp From(const struct stat& st) {
        FileStamp s;
        s.exists = true;
        s.device = st.st_dev;
        s.inode = st.st_ino;
        s.sizeBytes = st.st_size;
        s.modified = st.st_mtim;
        return s;
    }
    bool operator==(const FileStamp& o) const {
        return exists == o.exists && device == o.device && inode == o.inode && sizeBytes == o.sizeBytes &&
            modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
    }
};

// Refused: something is at the path that we will not read as a settings file
// (not a regular file, or too large); it reads as missing and is never
// written over.
enum class LoadState { Missing, Loaded, Unreadable, Refused };

struct ParsedFile {
    std::string text;
    std::string eol = "\n";  // the file's own line ending, kept for lines we add
    std::vector<LineInfo> lines;
    std::vector<SectionInfo> sections;

    void Parse(std::string newText) {
        text = std::move(newText);
        lines.clear();
        sections.clear();
        eol.assign(1, '\n');  // not = "\n": GCC 12 warns falsely (-Wrestrict)
        bool eolSeen = false;
        // A byte-order mark stays in the text, so a write keeps it, but is
        // no part of the first line.
        size_t pos = std::string_view(text).substr(0, kUtf8Bom.size()) == kUtf8Bom ? kUtf8Bom.size() : 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            LineInfo line;
            line.begin = pos;
            line.next = (nl == std::string::npos) ? text.size() : nl + 1;
            line.end = (nl == std::string::npos) ? text.size() : nl;
            if (line.end > line.begin && text[line.end - 1] == '\r') --line.end;
            if (!eolSeen && nl != std::string::npos) {
                eolSeen = true;
                if (line.end != nl) eol = "\r\n";
            }
            Classify(line);
            if (line.kind == LineKind::Section) {
                if (!sections.empty()) sections.back().endLine = lines.size();
                sections.push_back({line.name, lines.size(), lines.size() + 1});
            }
            lines.push_back(line);
            pos = line.next;
        }
        if (!sections.empty()) sections.back().endLine = lines.size();
    }

    void Classify(LineInfo& line) const {
        std::string_view s = Trim(std::string_view(text).substr(line.begin, line.end - line.begin));
        if (s.empty() || s.front() == ';' || s.front() == '#') return;
        if (s.front() == '[') {
            size_t close = s.find(']');
            if (close == std::string_view::npos) return;
            line.kind = LineKind::Section;
            line.name = Trim(s.substr(1, close - 1));
            return;
        }
        size_t eq = s.find('=');
        if (eq == std::string_view::npos) return;
        line.kind = LineKind::Key;
        line.name = Trim(s.substr(0, eq));
        line.value = Trim(s.substr(eq + 1));
    }

    // The first section of that name, as the file spells it.
    const SectionInfo* FindSection(const char* section) const {
        for (const SectionInfo& s : sections) {
            if (SameName(s.name, section)) return &s;
        }
        return nullptr;
    }

    const LineInfo* FindKey(const SectionInfo& s, const char* key) const {
        for (size_t i = s.headerLine + 1; i < s.endLine; ++i) {
            if (lines[i].kind == LineKind::Key && SameName(lines[i].name, key)) return &lines[i];
        }
        return nullptr;
    }

    const std::string_view* FindValue(const char* section, const char* key) const {
        const SectionInfo* s = FindSection(section);
        if (s == nullptr) return nullptr;
        const LineInfo* line = FindKey(*s, key);
        return line == nullptr ? nullptr : &line->value;
    }
};

struct CachedFile {
    std::string path;
    LoadState state = LoadState::Missing;
    FileStamp stamp;
    ParsedFile parsed;
    uint64_t checkedInGeneration = 0;  // 0: check at the next read
    std::string refusal;  // why the file was refused, or empty
};

// ---------------------------------------------------------------- change watch

// One inotify instance for every cached file. Any event at all starts a new
// generation, and a file checked in an older one is checked again: events
// are rare, and telling them apart is not worth the risk of missing one.
// Guarded by the cache's lock, like everything in the cache.
struct ChangeWatch {
    bool started = false;
    int fd = -1;  // non-blocking; -1: none, every read checks
    bool broken = false;  // a read failed: the watch can't be trusted, every read checks
    bool threadRunning = false;  // the thread that drains it as events come
    uint64_t generation = 1;
};

// The file itself, seen through any name or symbolic link.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;
// Its folder (or, while that is missing, the nearest one above): names
// coming, going or being replaced, permissions, and the folder itself moving
// away.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_MOVE_SELF |
    IN_DELETE_SELF | IN_ONLYDIR | IN_MASK_ADD;
// Files in the folder itself changing in place.
constexpr uint32_t kOwnFolderEvents = kFolderEvents | IN_MODIFY | IN_CLOSE_WRITE;

bool Usable(const ChangeWatch& w) { return w.fd >= 0 && !w.broken; }

// Reads every event waiting, without blocking, and starts a new generation
// when there was any, or when the watch has just failed.
void DrainEvents(ChangeWatch& w) {
    alignas(struct inotify_event) char events[4096];
    bool any = false;
    for (;;) {
        const ssize_t got = read(w.fd, events, sizeof events);
        if (got > 0) {
            any = true;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // EAGAIN: drained. Anything else: the watch can't be trusted any
        // more. The descriptor stays open: the watch thread may be polling it.
        if (got < 0 && errno != EAGAIN) {
            w.broken = true;
            any = true;
        }
        break;
    }
    if (any) ++w.generation;
}

bool AddWatch(const ChangeWatch& w, const std::string& path, uint32_t events) {
    if (inotify_add_watch(w.fd, path.c_str(), events) >= 0) return true;
    // A name not there yet is covered by the folder above it.
    return errno == ENOENT || errno == ENOTDIR;
}

// Watches the file and its own folder, which reports the file's name coming,
// going or being replaced and the folder itself moving away. While the folder
// is not there yet, the nearest folder above that is reports it coming; after
// the next check the folder itself is watched. Folders further up are not
// watched: every file made in them (a home folder, /tmp) would wake the watch.
// False when some watch could not be set (the watch limit, say): the file is
// then checked at every read.
bool WatchPath(const ChangeWatch& w, const std::string& path) {
    if (!Usable(w) || path.empty() || path.front() != '/') return false;
    if (!AddWatch(w, path, kFileEvents)) return false;
    std::string folder = path;
    uint32_t events = kOwnFolderEvents;
    for (;;) {
        const size_t slash = folder.find_last_of('/');
        folder.resize(slash == 0 ? 1 : slash);
        if (inotify_add_watch(w.fd, folder.c_str(), events) >= 0) return true;
        if ((errno != ENOENT && errno != ENOTDIR) || folder == "/") return false;
        events = kFolderEvents;
    }
}

// ---------------------------------------------------------------- the cache

// Remembers what a file name resolved to under which environment, so that a
// read costs string compares, not a path built anew.
struct Resolution {
    std::string fileName;
    std::string configHome;
    std::string home;
    CachedFile* file = nullptr;
};

struct ProfileCache {
    std::mutex lock;
    ChangeWatch watch;
    std::unordered_map<std::string, std::unique_ptr<CachedFile>> files;  // by resolved path
    std::vector<Resolution> resolutions;
};

ProfileCache& Cache() {
    // Never destroyed: the watch thread may take its lock until the process ends.
    static ProfileCache& cache = *new ProfileCache;
    return cache;
}

// The watch thread: sleeps in poll() until the kernel has events for the
// watch, then drains them under the cache's lock. Ends when the watch fails.
void WatchEvents() {
    ProfileCache& cache = Cache();
    int fd;
    {
        std::lock_guard guard(cache.lock);
        fd = cache.watch.fd;
    }
    for (;;) {
        struct pollfd ready = {fd, POLLIN, 0};
        const int n = poll(&ready, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard guard(cache.lock);
        if (n < 0 || (ready.revents & (POLLERR | POLLNVAL)) != 0) {
            cache.watch.broken = true;
            ++cache.watch.generation;
        } else {
            DrainEvents(cache.watch);
        }
        if (cache.watch.broken) {
            cache.watch.threadRunning = false;
            return;
        }
    }
}

// Starts the watch at the first read; without its thread the watch still
// serves ordinary reads, and the gate's reads check as they do.
void StartWatch(ChangeWatch& w) {
    w.started = true;
    w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w.fd < 0) return;
    try {
        std::thread(WatchEvents).detach();
        w.threadRunning = true;
    } catch (const std::system_error&) {}
}

constexpr size_t kMaxResolutions = 32;  // only tests switch environments often

const char* EnvOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? "" : v;
}

std::string HomeDirectory() {
    const char* home = EnvOrEmpty("HOME");
    if (*home != '\0') return home;
    if (const struct passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return ".";
}

std::string ProfileDirectory() {
    // A relative XDG_CONFIG_HOME is invalid and ignored, as for unset.
    const char* configHome = EnvOrEmpty("XDG_CONFIG_HOME");
    std::string base = (configHome[0] == '/') ? std::string(configHome) : HomeDirectory() + "/.config";
    return base + "/" + kProfileDirName;
}

CachedFile& CachedFileFor(ProfileCache& cache, const char* file) {
    const char* configHome = EnvOrEmpty("XDG_CONFIG_HOME");
    const char* home = EnvOrEmpty("HOME");
    for (const Resolution& r : cache.resolutions) {
        if (r.fileName == file && r.configHome == configHome && r.home == home) return *r.file;
    }
    std::string path = ResolveProfilePath(file);
    auto it = cache.files.find(path);
    if (it == cache.files.end()) {
        auto entry = std::make_unique<CachedFile>();
        entry->path = path;
        it = cache.files.emplace(path, std::move(entry)).first;
    }
    if (cache.resolutions.size() >= kMaxResolutions) cache.resolutions.clear();
    cache.resolutions.push_back({file, configHome, home, it->second.get()});
    return *it->second;
}

// Reads at most limit bytes; false on an error or when there is more.
bool ReadWholeFile(int fd, size_t limit, std::string& out) {
    out.clear();
    char chunk[16384];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        out.append(chunk, static_cast<size_t>(got));
        if (out.size() > limit) return false;
    }
}

void Forget(CachedFile& f, LoadState state) {
    f.state = state;
    f.stamp = FileStamp{};
    f.refusal.clear();
    f.parsed.Parse(std::string());
}

// Why what is at the path can't be a settings file, or empty when it can.
std::string RefusalOf(const struct stat& st) {
    if (S_ISFIFO(st.st_mode)) return "it is a FIFO, not a regular file";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is a device, not a regular file";
    if (S_ISSOCK(st.st_mode)) return "it is a socket, not a regular file";
    if (S_ISDIR(st.st_mode)) return "it is a folder, not a regular file";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_size > kMaxProfileBytes) return "it is larger than " + std::to_string(kMaxProfileBytes) + " bytes";
    return {};
}

void Refuse(CachedFile& f, const struct stat& st, std::string why) {
    Forget(f, LoadState::Refused);
    // Remembered with its stamp, so it is not looked at again until it changes.
    f.stamp = FileStamp::From(st);
    f.refusal = std::move(why);
}

void Reload(CachedFile& f) {
    // Opening a device can do things (a tape rewinds): what is not a settings
    // file is refused before it is opened.
    struct stat early {};
    if (stat(f.path.c_str(), &early) == 0) {
        if (std::string why = RefusalOf(early); !why.empty()) {
            Refuse(f, early, std::move(why));
            return;
        }
    }
    // Non-blocking, so that a FIFO put in its place meanwhile can't hold the
    // program up; the flag changes nothing for a regular file.
    int fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        Forget(f, (errno == ENOENT || errno == ENOTDIR) ? LoadState::Missing : LoadState::Unreadable);
        return;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        Forget(f, LoadState::Unreadable);
        return;
    }
    std::string refusal = RefusalOf(st);
    std::string text;
    if (refusal.empty() && !ReadWholeFile(fd, static_cast<size_t>(kMaxProfileBytes), text)) {
        if (text.size() <= static_cast<size_t>(kMaxProfileBytes)) {
            close(fd);
            Forget(f, LoadState::Unreadable);
            return;
        }
        refusal = "it has grown larger than " + std::to_string(kMaxProfileBytes) + " bytes";
    }
    close(fd);
    if (!refusal.empty()) {
        Refuse(f, st, std::move(refusal));
        return;
    }
    f.state = LoadState::Loaded;
    f.stamp = FileStamp::From(st);
    f.refusal.clear();
    f.parsed.Parse(std::move(text));
}

void CheckFile(CachedFile& f);

enum class Freshness {
    NextRead,  // a change anywhere is seen by the next read
    WatchThread,  // no system call; another program's change is seen once the watch thread has run
};

// Brings the cached copy up to date with the file on disk.
void Revalidate(CachedFile& f, Freshness freshness = Freshness::NextRead) {
    ChangeWatch& w = Cache().watch;
    if (!w.started) StartWatch(w);
    const bool trusted = freshness == Freshness::NextRead ? Usable(w) : Usable(w) && w.threadRunning;
    if (trusted) {
        if (freshness == Freshness::NextRead) DrainEvents(w);
        if (f.checkedInGeneration == w.generation && Usable(w)) return;
    }
    // Watched before the check, so a change made during it is reported.
    const bool watched = WatchPath(w, f.path);
    CheckFile(f);
    f.checkedInGeneration = watched ? w.generation : 0;
}

void CheckFile(CachedFile& f) {
    struct stat st {};
    if (stat(f.path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            if (f.state != LoadState::Missing) Forget(f, LoadState::Missing);
            return;
        }
        Reload(f);
        return;
    }
    const bool known = f.state == LoadState::Loaded || f.state == LoadState::Refused;
    if (known && f.stamp == FileStamp::From(st)) return;
    Reload(f);
}

// ---------------------------------------------------------------- writing

bool MakeDirectories(const std::string& dir) {
    if (dir.empty()) return true;
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirectories(dir.substr(0, slash))) return false;
    return mkdir(dir.c_str(), kNewDirMode) == 0 || errno == EEXIST;
}

bool WriteAll(int fd, const char* data, size_t count) {
    while (count > 0) {
        ssize_t put = write(fd, data, count);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += put;
        count -= static_cast<size_t>(put);
    }
    return true;
}

// The file a write through `path` must replace: a symbolic link is followed
// to its target, so the link itself stays a link. A loop ends at some link,
// which the write then refuses to read.
std::string LinkTarget(const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::string target(PATH_MAX, '\0');
        const ssize_t n = readlink(current.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<size_t>(n) >= target.size()) return current;
        target.resize(static_cast<size_t>(n));
        if (target.front() != '/') {
            const size_t slash = current.find_last_of('/');
            if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
        }
        current = std::move(target);
    }
    return current;
}

std::atomic<bool> g_writesSynced{true};

// Replaces the file at `path` with `text` so that at every moment the path
// holds either the whole old file or the whole new one.
bool ReplaceFileAtomically(const std::string& path, const std::string& text, FileStamp& stampOut) {
    size_t slash = path.find_last_of('/');
    std::string dir = (slash == std::string::npos) ? std::string(".") : path.substr(0, slash);
    if (slash != std::string::npos && !MakeDirectories(dir)) return false;

    static unsigned counter = 0;
    std::string leaf = (slash == std::string::npos) ? path : path.substr(slash + 1);
    std::string temp = (slash == std::string::npos ? std::string() : dir + "/") + "." + leaf + "." +
        std::to_string(getpid()) + "." + std::to_string(++counter) + ".tmp";

    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    if (fd < 0) return false;
    // The replacement keeps the permissions the user gave the old file.
    struct stat old {};
    bool ok = true;
    if (stat(path.c_str(), &old) == 0) ok = fchmod(fd, old.st_mode & 07777) == 0;
    ok = ok && WriteAll(fd, text.data(), text.size()) && (!g_writesSynced || fsync(fd) == 0);
    if (close(fd) != 0) ok = false;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable; the file is already in place, so a
    // failure here is not a failed write.
    if (int dirFd = g_writesSynced ? open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1; dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    struct stat st {};
    stampOut = (stat(path.c_str(), &st) == 0) ? FileStamp::From(st) : FileStamp{};
    return true;
}

bool HasLineBreak(const char* s) { return std::strpbrk(s, "\r\n") != nullptr; }

// Names and values that would read back as other lines, sections or keys
// are refused rather than written, so one value can never rewrite the file's
// structure.
bool IsWritable(const char* section, const char* key, const char* text) {
    if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(text)) return false;
    if (std::strchr(section, ']') != nullptr || std::strchr(key, '=') != nullptr) return false;
    std::string_view k = Trim(key);
    std::string_view s = Trim(section);
    if (k.empty() || s.empty() || k.front() == '[' || k.front() == ';' || k.front() == '#') return false;
    return true;
}

// The file's text with `key` of `section` set to `text`; a spelling of the
// section or key already in the file stands.
std::string WithValue(const ParsedFile& p, const char* section, const char* key, const char* text) {
    const std::string& t = p.text;
    const SectionInfo* s = p.FindSection(section);
    if (s != nullptr) {
        if (const LineInfo* line = p.FindKey(*s, key)) {
            std::string out = t.substr(0, line->begin);
            out.append(line->name).append("=").append(text);
            out.append(t, line->end, std::string::npos);
            return out;
        }
        // After the section's last non-blank line, so blank lines that part
        // it from the next section stay where they are.
        size_t last = s->headerLine;
        for (size_t i = s->headerLine + 1; i < s->endLine; ++i) {
            if (!Trim(std::string_view(t).substr(p.lines[i].begin, p.lines[i].end - p.lines[i].begin)).empty())
                last = i;
        }
        const LineInfo& after = p.lines[last];
        std::string out = t.substr(0, after.next);
        if (after.next == t.size() && t.back() != '\n') out.append(p.eol);
        out.append(Trim(key)).append("=").append(text).append(p.eol);
        out.append(t, after.next, std::string::npos);
        return out;
    }
    std::string out = t;
    if (!out.empty() && out.back() != '\n' && out != kUtf8Bom) out.append(p.eol);
    out.append("[").append(Trim(section)).append("]").append(p.eol);
    out.append(Trim(key)).append("=").append(text).append(p.eol);
    return out;
}

// ---------------------------------------------------------------- numbers

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Leading blanks, an optional sign, then digits; anything after the digits
// is ignored ("12abc" is 12). Out-of-range values saturate.
bool ParseLeadingInt(std::string_view s, int& out) {
    size_t i = 0;
    while (i < s.size() && IsBlank(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    long long v = 0;
    constexpr long long kLimit = static_cast<long long>(INT_MAX) + 1;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        if (v > kLimit) v = kLimit;
    }
    v = negative ? -v : v;
    if (v > INT_MAX) v = INT_MAX;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

Error ProfileRefusal(const char* file) {
    if (file == nullptr) return {};
    ProfileCache& cache = Cache();
    std::lock_guard guard(cache.lock);
    CachedFile& f = CachedFileFor(cache, file);
    Revalidate(f);
    if (f.state != LoadState::Refused) return {};
    return Failure(kCauseInvalidFile, f.refusal);
}

void SetProfileWritesSynced(bool synced) { g_writesSynced = synced; }

std::string ResolveProfilePath(const char* file) {
    // A name that carries a directory is used as it stands.
    if (std::strchr(file, '/') != nullptr) return file;
    return ProfileDirectory() + "/" + file;
}

namespace {

int ReadInt(const char* section, const char* key, int defaultValue, const char* file, Freshness freshness) {
    if (section == nullptr || key == nullptr || file == nullptr) return defaultValue;
    ProfileCache& cache = Cache();
    std::lock_guard guard(cache.lock);
    CachedFile& f = CachedFileFor(cache, file);
    Revalidate(f, freshness);
    const std::string_view* value = f.parsed.FindValue(section, key);
    int result = defaultValue;
    if (value != nullptr && ParseLeadingInt(*value, result)) return result;
    return defaultValue;
}

}  // namespace

int GetPrivateProfileInt(const char* section, const char* key, int defaultValue, const char* file) {
    return ReadInt(section, key, defaultValue, file, Freshness::NextRead);
}

int GetPrivateProfileIntWatched(const char* section, const char* key, int defaultValue, const char* file) {
    return ReadInt(section, key, defaultValue, file, Freshness::WatchThread);
}

std::string GetPrivateProfileString(const char* section, const char* key, const char* defaultValue, const char* file) {
    std::string fallback = defaultValue ? defaultValue : "";
    if (section == nullptr || key == nullptr || file == nullptr) return fallback;
    ProfileCache& cache = Cache();
    std::lock_guard guard(cache.lock);
    CachedFile& f = CachedFileFor(cache, file);
    Revalidate(f);
    const std::string_view* value = f.parsed.FindValue(section, key);
    return value == nullptr ? fallback : std::string(*value);
}

// All three names null drops the cached copy of the file, so the next read
// parses it afresh, as the platform's service flushes its cache.
bool WritePrivateProfileString(const char* section, const char* key, const char* text, const char* file) {
    if (file == nullptr) return false;
    ProfileCache& cache = Cache();
    std::lock_guard guard(cache.lock);
    CachedFile& f = CachedFileFor(cache, file);
    if (section == nullptr && key == nullptr && text == nullptr) {
        f.checkedInGeneration = 0;
        Forget(f, LoadState::Missing);
        return true;
    }
    if (section == nullptr || key == nullptr || text == nullptr || !IsWritable(section, key, text)) return false;

    Revalidate(f);
    // A file we cannot read would lose its other keys if we replaced it, and
    // one we refused to read is the user's, whatever it is.
    if (f.state == LoadState::Unreadable || f.state == LoadState::Refused) return false;
    std::string updated = WithValue(f.parsed, section, key, text);
    FileStamp stamp;
    if (!ReplaceFileAtomically(LinkTarget(f.path), updated, stamp)) return false;
    f.state = stamp.exists ? LoadState::Loaded : LoadState::Missing;
    f.stamp = stamp;
    f.parsed.Parse(std::move(updated));
    return true;
}

bool GetPrivateProfileStruct(const char* section, const char* key, void* record, size_t size, const char* file) {
    if (section == nullptr || key == nullptr || record == nullptr || file == nullptr) return false;
    ProfileCache& cache = Cache();
    std::lock_guard guard(cache.lock);
    CachedFile& f = CachedFileFor(cache, file);
    Revalidate(f);
    const std::string_view* value = f.parsed.FindValue(section, key);
    if (value == nullptr || value->size() != (size + 1) * kHexDigitsPerByte) return false;

    // Check everything before touching the record, so a damaged entry leaves
    // it exactly as it was.
    auto byteAt = [&](size_t i) {
        int hi = HexValue((*value)[i * kHexDigitsPerByte]);
        int lo = HexValue((*value)[i * kHexDigitsPerByte + 1]);
        return (hi < 0 || lo < 0) ? -1 : hi * 16 + lo;
    };
    unsigned sum = 0;
    for (size_t i = 0; i < size; ++i) {
        int b = byteAt(i);
        if (b < 0) return false;
        sum += static_cast<unsigned>(b);
    }
    int checksum = byteAt(size);
    if (checksum < 0 || static_cast<unsigned>(checksum) != (sum & 0xFFu)) return false;

    auto* out = static_cast<unsigned char*>(record);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(byteAt(i));
    return true;
}

bool WritePrivateProfileStruct(const char* section, const char* key, const void* record, size_t size,
                               const char* file) {
    if (record == nullptr && size != 0) return false;
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    const auto* bytes = static_cast<const unsigned char*>(record);
    std::string text;
    text.reserve((size + 1) * kHexDigitsPerByte);
    unsigned sum = 0;
    auto put = [&](unsigned b) {
        text.push_back(kHexDigits[(b >> 4) & 0xF]);
        text.push_back(kHexDigits[b & 0xF]);
    };
    for (size_t i = 0; i < size; ++i) {
        sum += bytes[i];
        put(bytes[i]);
    }
    put(sum & 0xFFu);
    return WritePrivateProfileString(section, key, text.c_str(), file);
}
