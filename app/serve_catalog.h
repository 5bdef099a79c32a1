// SPDX-License-Identifier: GPL-3.0-or-later
// What `tessaly serve` offers: the recordings found in the served folders and
// their transmissions, read from their indexes (or logs), kept up to date as
// recordings grow, start and end. Only what is listed here can be reached
// over HTTP: requests name a listed recording, never a path on the disk.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/mmtypes.h"

struct ServedTransmission {
    std::string object;  // the index's object, as written (made from the log line without an index)
    int64_t startEpochMs = 0;
    uint64_t offsetFrames = 0;  // in the capture format's frames
    uint64_t frames = 0;
    double durationSeconds = 0;
};

struct ServedRecording {
    size_t root = 0;  // which served folder
    std::string relative;  // the WAV's path relative to that folder
    std::string path;  // the WAV's path as opened
    WAVEFORMATEX capture{};  // the format its frames are counted in
    std::string format;  // the file's format as the index names it
    bool fromLog = false;  // listed from its .LOG: cuts only as exact as a second
    bool writing = false;  // a running recording holds its lock
    std::string problem;  // why its listing stops short, when it does
    std::vector<ServedTransmission> transmissions;  // in file order
    // How far its list has been read, to read only what was added.
    dev_t listDevice = 0;
    ino_t listInode = 0;
    uint64_t listBytesRead = 0;
    int64_t listModifiedNs = 0;
};

// Told of each change: "transmission" (data: the listed object) or
// "recording" (data: the recording's summary).
using CatalogListener = std::function<void(const std::string& event, const std::string& data)>;

class Catalog {
public:
    explicit Catalog(std::vector<std::string> roots);
    ~Catalog();
    Catalog(const Catalog&) = delete;
    Catalog& operator=(const Catalog&) = delete;

    // Reads the folders once (nothing is told), then follows them on a
    // thread of its own, telling `listener` of each change.
    void Start(CatalogListener listener);
    void Stop();

    // A listed recording's key: "ROOT/RELATIVE".
    static std::string Key(size_t root, const std::string& relative);

    // Under the catalog's lock: `visit` sees the recordings, oldest key first.
    void Visit(const std::function<void(const std::map<std::string, ServedRecording>&)>& visit) const;

    // The object a listing gives for one transmission: the index's members
    // plus "recording" and "audio".
    static std::string ListedObject(const ServedRecording& r, size_t number);
    static std::string AudioUrl(const ServedRecording& r, size_t number);
    static std::string Summary(const ServedRecording& r);

private:
    void Scan(bool tell);
    void ScanFolder(size_t root, const std::string& folder, const std::string& relative, int depth,
                    std::map<std::string, bool>* seen);
    void Follow();

    std::vector<std::string> roots_;
    mutable std::shared_mutex mutex_;
    std::map<std::string, ServedRecording> recordings_;
    CatalogListener listener_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    int inotify_ = -1;
    int wake_[2] = {-1, -1};  // a pipe that ends the follower's wait
    std::map<int, std::string> watched_;  // inotify watch -> folder
};

// The recordings a running writer holds: (device, inode) of each file under
// an exclusive flock, read from /proc/locks so that asking takes no lock.
std::vector<std::pair<dev_t, ino_t>> HeldFiles();
