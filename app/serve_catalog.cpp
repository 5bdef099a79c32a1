// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/serve_catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "transmissions/recording_pcm.h"
#include "capture/recorder.h"
#include "signal/index.h"
#include "transmissions/index_reader.h"

namespace {

// Folders below a served one are followed this deep (rotation's day folders
// and a user's own grouping), no deeper: a served tree stays cheap to walk.
constexpr int kMaxFolderDepth = 6;
// Lock changes raise no inotify event; the folders are read again this often
// besides on every change.
constexpr int kRescanMilliseconds = 1000;
// Changes come in bursts (a WAV, its log and its index written together):
// they are read once the burst has settled this long.
constexpr int kSettleMilliseconds = 20;
constexpr int64_t kMillisecondsPerSecond = 1000;
constexpr int64_t kNanosecondsPerSecond = 1000000000;
constexpr uint64_t kTenthsPerSecond = 10;
constexpr size_t kReadChunkBytes = 1 << 16;

// Accepts any case, as in "A.Wav". The lambda takes an unsigned char because tolower is undefined
// for the negative values a plain char may hold.
bool EndsWithWav(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    return tail == ".wav";
}

// Whole nanoseconds in one number, so two changes within the same second can be told apart.
int64_t ModifiedNs(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * kNanosecondsPerSecond + st.st_mtim.tv_nsec;
}

// Bytes of `path` from `offset` to its end, read without following a
// symbolic link at its name.
bool ReadFrom(const std::string& path, uint64_t offset, std::string* out, struct stat* st) {
    // O_NONBLOCK keeps the open from waiting on a named pipe that has no writer. The pipe is then
    // refused by the check for a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    // *st describes the file actually opened, not what the name meant at an earlier stat, so the
    // caller can store its identity along with the bytes read from it.
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        ::close(fd);
        return false;
    }
    out->clear();
    char buffer[kReadChunkBytes];
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out->append(buffer, static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
    }
    ::close(fd);
    return true;
}

// Slashes stay, so the path keeps its parts: "day 1/a.WAV" becomes "day%201/a.WAV".
std::string PercentEncodePath(const std::string& path) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (const char ch : path) {
        // As unsigned, a byte above 127 gives a valid index into kHex; a negative char would not.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Compares device and inode, since the lock table names no paths.
bool Held(const std::vector<std::pair<dev_t, ino_t>>& held, const struct stat& st) {
    return std::find(held.begin(), held.end(), std::make_pair(st.st_dev, st.st_ino)) != held.end();
}

// The transmissions of a recording listed from its index: the lines added
// since the last read (all of them when the index is new or was replaced).
// Only whole lines count: the writer may be halfway through one.
void ReadIndexLines(ServedRecording* r, const std::string& indexPath, std::vector<size_t>* added) {
    struct stat st {};
    if (::stat(indexPath.c_str(), &st) != 0) return;
    // Another inode or a file shorter than what was read means a new index, so the positions kept
    // are worthless. A recording listed from its log so far also starts over, since its entries
    // were only approximate.
    const bool replaced = st.st_dev != r->listDevice || st.st_ino != r->listInode ||
        static_cast<uint64_t>(st.st_size) < r->listBytesRead || r->fromLog;
    if (replaced) {
        r->transmissions.clear();
        r->listBytesRead = 0;
        r->problem.clear();
        r->fromLog = false;
    } else if (static_cast<uint64_t>(st.st_size) == r->listBytesRead || !r->problem.empty()) {
        // Nothing new, or a bad line was met earlier. After a bad line the list stays as it is
        // until the index is replaced, because later offsets could not be checked against it.
        return;
    }
    std::string text;
    if (!ReadFrom(indexPath, r->listBytesRead, &text, &st)) return;
    // Taken from the stat that ReadFrom filled, so the identity belongs to the file whose text is
    // parsed here.
    r->listDevice = st.st_dev;
    r->listInode = st.st_ino;
    size_t at = 0;
    // A last line without its newline is not found and not counted in listBytesRead. The next scan
    // reads it again from its start.
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        IndexEntry entry;
        WAVEFORMATEX capture{};
        // Slices lie end to end in the recording: after one at offset 8000 with 4000 frames, the
        // next must start at 12000, and the first at 0.
        const uint64_t expected =
            r->transmissions.empty() ? 0 : r->transmissions.back().offsetFrames + r->transmissions.back().frames;
        // Each accepted line adds one transmission, so the count plus one is the line's number in
        // the whole index, not just in the text read this time.
        const size_t lineNumber = r->transmissions.size() + 1;
        std::string error = ParseIndexLine(line, &entry);
        if (error.empty() && !ParseCaptureFormat(entry.format, &capture)) error = "an unknown format";
        if (error.empty() && !r->transmissions.empty() &&
            (capture.nSamplesPerSec != r->capture.nSamplesPerSec || capture.nChannels != r->capture.nChannels ||
             capture.wBitsPerSample != r->capture.wBitsPerSample))
            error = "a format other than the lines before it";
        if (error.empty() && entry.offsetFrames != expected) error = "a slice that does not follow the one before";
        if (!error.empty()) {
            r->problem = "the index's line " + std::to_string(lineNumber) + " has " + error;
            break;
        }
        if (r->transmissions.empty()) {
            r->capture = capture;
            r->format = entry.format;
        }
        ServedTransmission t;
        t.object = entry.object;
        t.startEpochMs = entry.startEpochMs;
        t.offsetFrames = entry.offsetFrames;
        t.frames = entry.frames;
        t.durationSeconds = static_cast<double>(entry.frames) / capture.nSamplesPerSec;
        r->transmissions.push_back(std::move(t));
        // Positions rather than pointers, since the vector may move its elements as it grows.
        added->push_back(r->transmissions.size() - 1);
        // The one is the newline. Advancing line by line keeps the position at the start of the
        // first line not yet accepted.
        r->listBytesRead += line.size() + 1;
    }
}

// Without an index: the log's lines, whose start is a whole second of the
// file and whose length a tenth of one. Read whole on every change (a log
// is small); the lines past those listed before are the added ones.
void ReadLogLines(ServedRecording* r, const std::string& logPath, std::vector<size_t>* added) {
    struct stat st {};
    if (::stat(logPath.c_str(), &st) != 0) return;
    // The size alone would miss a log rewritten to the same length, so the inode and modification
    // time are compared too.
    if (r->fromLog && st.st_ino == r->listInode && ModifiedNs(st) == r->listModifiedNs &&
        static_cast<uint64_t>(st.st_size) == r->listBytesRead)
        return;
    std::string text;
    if (!ReadFrom(logPath, 0, &text, &st)) return;
    std::istringstream in(text);
    std::vector<LogEntry> entries;
    const std::string error = ReadLog(in, &entries);
    // The format the log's seconds are counted in: the file's own PCM, or
    // 16-bit at its rate when a codec wrote it (what decoding gives).
    const int fd = ::open(r->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    WavLayout layout;
    // If the WAV's header is not readable yet, the function returns before touching *r, so the
    // earlier list stays and a later scan tries again.
    const bool haveLayout = fd >= 0 && ReadWavLayout(fd, &layout);
    if (fd >= 0) ::close(fd);
    // Each duration below is divided by the rate, which therefore must not be zero.
    if (!haveLayout || layout.format.nSamplesPerSec == 0 || layout.format.nChannels == 0) return;
    const bool pcm = layout.format.wFormatTag == WAVE_FORMAT_PCM;
    const WAVEFORMATEX capture = pcm
        ? MakePcmFormat(layout.format.nSamplesPerSec, layout.format.nChannels, layout.format.wBitsPerSample)
        : MakePcmFormat(layout.format.nSamplesPerSec, layout.format.nChannels, 16);
    // Must be taken before the list is cleared. Coming from an index it is zero, so each entry
    // counts as added; for a log that grew from 5 to 7 lines, only positions 5 and 6 do.
    const size_t before = r->fromLog ? r->transmissions.size() : 0;
    r->transmissions.clear();
    r->fromLog = true;
    r->capture = capture;
    r->format = DescribeCaptureFormat(capture);
    r->problem = error.empty() ? std::string() : "the log's " + error;
    r->listDevice = st.st_dev;
    r->listInode = st.st_ino;
    r->listBytesRead = static_cast<uint64_t>(st.st_size);
    r->listModifiedNs = ModifiedNs(st);
    for (const LogEntry& e : entries) {
        Transmission tx;
        tx.startEpochMs = LogEntryStartEpochMs(e);
        tx.startPosition = e.relativeSeconds * capture.nSamplesPerSec;
        // At 8000 frames a second, an entry at second 12 lasting 35 tenths starts at frame 96000
        // and ends 28000 frames later. The multiplication comes first so that tenths are not lost
        // in the division.
        tx.endPosition = tx.startPosition + e.durationTenths * capture.nSamplesPerSec / kTenthsPerSecond;
        IndexContext context;
        context.capture = capture;
        ServedTransmission s;
        // Builds the object an index line would have held, so clients get the same shape from
        // either source.
        s.object = FormatIndexObject(tx, e.suffix.c_str(), e.line, context);
        s.startEpochMs = tx.startEpochMs;
        s.offsetFrames = tx.startPosition;
        s.frames = tx.endPosition - tx.startPosition;
        s.durationSeconds = static_cast<double>(s.frames) / capture.nSamplesPerSec;
        r->transmissions.push_back(std::move(s));
    }
    for (size_t k = before; k < r->transmissions.size(); ++k) added->push_back(k);
}

}  // namespace

// Lists the files under an exclusive flock, by device and inode. Scan takes a recording found here
// as still being written. Without a readable lock table the list is empty, and no recording counts
// as being written.
std::vector<std::pair<dev_t, ino_t>> HeldFiles() {
    std::vector<std::pair<dev_t, ino_t>> held;
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a blocked
        // waiter's line has "->" before FLOCK and holds nothing.
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, id;
        fields >> number >> kind;
        // This also drops blocked waiters, whose second field is the arrow.
        if (kind != "FLOCK") continue;
        fields >> mode >> access >> pid >> id;
        if (access != "WRITE") continue;
        unsigned int major = 0, minor = 0;
        unsigned long long inode = 0;
        // Device numbers are hexadecimal and the inode decimal: "08:01:5678" is major 8, minor 1,
        // inode 5678.
        if (std::sscanf(id.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
        held.emplace_back(makedev(major, minor), static_cast<ino_t>(inode));
    }
    return held;
}

Catalog::Catalog(std::vector<std::string> roots) : roots_(std::move(roots)) {}

// The thread uses this object's members, so it must have ended before they are destroyed.
Catalog::~Catalog() { Stop(); }

// The folder's number keeps equal relative paths in two served folders apart, as in "0/day/a.WAV"
// and "1/day/a.WAV". It holds no slash, so Scan can split the key at the first one.
std::string Catalog::Key(size_t root, const std::string& relative) { return std::to_string(root) + "/" + relative; }

// Transmissions count from 0 here but from 1 in the address: position 2 of a.WAV in folder 0 is
// "/audio/0/3/a.WAV".
std::string Catalog::AudioUrl(const ServedRecording& r, size_t number) {
    return "/audio/" + std::to_string(r.root) + "/" + std::to_string(number + 1) + "/" + PercentEncodePath(r.relative);
}

// Adds the recording and the audio address to the stored object without parsing it. The inserted
// text starts with a comma, so the object must already have a member.
std::string Catalog::ListedObject(const ServedRecording& r, size_t number) {
    std::string object = r.transmissions[number].object;
    // The last brace closes the outermost object, whatever is nested inside it.
    const size_t close = object.rfind('}');
    if (close == std::string::npos) return object;
    std::string extra = ",\"recording\":";
    AppendJsonString(extra, r.relative);
    extra += ",\"audio\":";
    AppendJsonString(extra, AudioUrl(r, number));
    object.insert(close, extra);
    return object;
}

// "kept" adds up the transmissions' durations, while "length" is the time they span, pauses
// included. Two of 5 seconds that start 30 seconds apart give kept 10 and length 35.
std::string Catalog::Summary(const ServedRecording& r) {
    double kept = 0;
    for (const ServedTransmission& t : r.transmissions) kept += t.durationSeconds;
    double length = 0;
    if (!r.transmissions.empty()) {
        const ServedTransmission& last = r.transmissions.back();
        length =
            static_cast<double>(last.startEpochMs - r.transmissions.front().startEpochMs) / kMillisecondsPerSecond +
            last.durationSeconds;
    }
    char numbers[160];
    // Only numbers and a fixed word go through the buffer. Names and formats, whose length is not
    // bounded, are appended to the string with JSON escaping.
    std::snprintf(numbers, sizeof numbers, ",\"transmissions\":%zu,\"kept\":%.3f,\"length\":%.3f,\"writing\":%s",
                  r.transmissions.size(), kept, length, r.writing ? "true" : "false");
    std::string out = "{\"recording\":";
    AppendJsonString(out, r.relative);
    out += ",\"folder\":" + std::to_string(r.root) + ",\"format\":";
    AppendJsonString(out, r.format);
    out += numbers;
    out += ",\"first\":";
    if (r.transmissions.empty()) {
        out += "null,\"last\":null";
    } else {
        AppendJsonString(out, IsoLocalTime(r.transmissions.front().startEpochMs));
        out += ",\"last\":";
        AppendJsonString(out, IsoLocalTime(r.transmissions.back().startEpochMs));
    }
    out += ",\"listed_from\":";
    out += r.fromLog ? "\"log\",\"note\":\"no index: times and cuts are only as exact as a second\"" : "\"index\"";
    if (!r.problem.empty()) {
        out += ",\"problem\":";
        AppendJsonString(out, r.problem);
    }
    out += "}";
    return out;
}

// Runs the callback under the shared lock: readers may overlap, but a scan waits for them. The
// callback should be short and keep no reference to the map's contents after it returns.
void Catalog::Visit(const std::function<void(const std::map<std::string, ServedRecording>&)>& visit) const {
    std::shared_lock lock(mutex_);
    visit(recordings_);
}

void Catalog::ScanFolder(size_t root, const std::string& folder, const std::string& relative, int depth,
                         std::map<std::string, bool>* seen) {
    // The watch is set before the folder is listed, so a file created in between is either in the
    // list or raises an event. Adding a folder again gives back its existing watch.
    if (inotify_ >= 0) {
        const int watch = inotify_add_watch(inotify_, folder.c_str(),
                                            IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                                IN_DELETE | IN_ONLYDIR | IN_DONT_FOLLOW);
        if (watch >= 0) watched_[watch] = folder;
    }
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    // Names are gathered first so that the folder is closed before going deeper. Otherwise each
    // level would hold a descriptor open.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        // Hidden names are left out: split's and the writers' files in the
        // making, and whatever a user keeps out of sight.
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        struct stat st {};
        // A symbolic link is never followed: it could lead out of the
        // served folder.
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // A served folder has depth 0, so with the limit at 6 the folders six levels below it
            // are still listed, but not those beneath them.
            if (depth < kMaxFolderDepth) ScanFolder(root, path, rel, depth + 1, seen);
            continue;
        }
        if (!S_ISREG(st.st_mode) || !EndsWithWav(name)) continue;
        const std::string index = IndexPathFor(path);
        const std::string log = LogPathFor(path);
        struct stat side {};
        const bool haveIndex = ::lstat(index.c_str(), &side) == 0 && S_ISREG(side.st_mode);
        // The log is looked at only if there is no index, which is the more exact of the two.
        const bool haveLog = !haveIndex && ::lstat(log.c_str(), &side) == 0 && S_ISREG(side.st_mode);
        // A WAV with neither has no known transmissions and is not listed. It appears in the scan
        // after its index or log does.
        if (!haveIndex && !haveLog) continue;
        (*seen)[Key(root, rel)] = haveIndex;
    }
}

// Reads the folders first, without the lock, then brings recordings_ in line with what was seen.
// The first call has `tell` false, so what is already there is not announced as new.
void Catalog::Scan(bool tell) {
    std::map<std::string, bool> seen;  // key -> has an index
    // Filled again by ScanFolder, so folders that have gone drop out.
    watched_.clear();
    for (size_t root = 0; root < roots_.size(); ++root) ScanFolder(root, roots_[root], "", 0, &seen);
    const std::vector<std::pair<dev_t, ino_t>> held = HeldFiles();
    // Collected under the lock and delivered after it is released, so a listener may call Visit
    // without locking itself out.
    std::vector<std::pair<std::string, std::string>> events;
    {
        std::unique_lock lock(mutex_);
        for (auto it = recordings_.begin(); it != recordings_.end();) {
            // The file, or both its index and log, are gone. No event is sent for this.
            if (seen.count(it->first) == 0) {
                it = recordings_.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& [key, haveIndex] : seen) {
            // A known recording keeps its entry along with the read position in its index, so only
            // new lines are parsed.
            auto [it, isNew] = recordings_.try_emplace(key);
            ServedRecording& r = it->second;
            if (isNew) {
                const size_t slash = key.find('/');
                r.root = std::stoul(key.substr(0, slash));
                r.relative = key.substr(slash + 1);
                r.path = roots_[r.root] + "/" + r.relative;
            }
            std::vector<size_t> added;
            if (haveIndex) {
                ReadIndexLines(&r, IndexPathFor(r.path), &added);
            } else {
                ReadLogLines(&r, LogPathFor(r.path), &added);
            }
            struct stat st {};
            // Compared on every scan, since taking or releasing a lock leaves the file itself
            // unchanged.
            const bool writing = ::lstat(r.path.c_str(), &st) == 0 && Held(held, st);
            const bool changed = writing != r.writing;
            r.writing = writing;
            if (!tell) continue;
            // Sent ahead of the recording's transmissions, so a listener knows a new recording
            // before its first entry arrives.
            if (isNew || changed) events.emplace_back("recording", Summary(r));
            for (const size_t k : added) events.emplace_back("transmission", ListedObject(r, k));
        }
    }
    if (listener_)
        for (const auto& [event, data] : events) listener_(event, data);
}

// When this returns, the first scan is complete and Visit shows the existing recordings. Only then
// does the thread start, so this scan and the thread's never run together.
void Catalog::Start(CatalogListener listener) {
    // If this fails, the descriptor is negative and poll ignores it. Changes are then found by the
    // regular rescan alone.
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    Scan(false);
    // Set before the thread exists, which makes it visible there without a lock.
    listener_ = std::move(listener);
    thread_ = std::thread([this] { Follow(); });
}

void Catalog::Stop() {
    // Not started or already stopped, so a call from the destructor after an explicit Stop does
    // nothing.
    if (!thread_.joinable()) return;
    // Set before the byte is written, so the thread finds it true when the pipe wakes it.
    stop_ = true;
    // Without the pipe, the thread notices the flag when its current wait runs out, about a second
    // at most if it is idle.
    if (wake_[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
    }
    // The descriptors are closed only after this, as the thread may still be polling or reading
    // them.
    thread_.join();
    for (int& fd : {std::ref(inotify_), std::ref(wake_[0]), std::ref(wake_[1])}) {
        if (fd >= 0) ::close(fd);
        // Marks the descriptor as closed, so its number, which the system may give out again, is
        // not used by mistake.
        fd = -1;
    }
}

// The thread's loop: wait for a change, a wake-up or the timeout, then scan everything again.
// Events only say that something happened; what changed is worked out by Scan.
void Catalog::Follow() {
    char buffer[4096];
    while (!stop_) {
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, kRescanMilliseconds);
        // Checked again after the wait so that stopping does not cost one more walk through the
        // folders.
        if (stop_) break;
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            // Let the rest of a burst arrive, then take it all at once.
            ::poll(nullptr, 0, kSettleMilliseconds);
            // Empties the queue and ignores its contents. The descriptor does not block, so the
            // read fails once nothing is left; events left unread would make the next poll return
            // at once.
            while (::read(inotify_, buffer, sizeof buffer) > 0) {}
        }
        // Runs after a timeout as well, which is how a released lock and the end of a recording
        // are noticed.
        Scan(true);
    }
}
