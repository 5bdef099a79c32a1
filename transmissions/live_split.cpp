// SPDX-License-Identifier: GPL-3.0-or-later
#include "transmissions/live_split.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "signal/recorder_state.h"
#include "signal/index.h"
#include "capture/gating.h"
#include "signal/source_clock.h"
#include "transmissions/index_reader.h"
#include "transmissions/rotation.h"
#include "transmissions/split_folder.h"

namespace {

// The gate's block writer is a plain function: the one split it feeds.
LiveSplit* g_active = nullptr;

// Returns -1 with errno set when both ways fail, which Start puts in its message. The file has no
// name left, so the system frees it once the descriptor is closed, even after a crash.
int OpenUnnamedFile(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // A file system without unnamed files: a named one, unlinked at once.
    std::string path = folder + "/.tessaly-split-XXXXXX";
    // mkostemp writes the chosen name into `path`, which is then the one to unlink.
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
    return fd;
}

// All of `bytes` at `offset` through pread or pwrite, or false.
template <class Byte, class Io>
bool WholeAt(Io io, int fd, Byte* data, size_t bytes, uint64_t offset) {
    // One call may move fewer bytes than asked, so the pointer, the count and the offset advance
    // together until nothing is left. Zero bytes, as pread gives at the end of the file, count as
    // failure.
    while (bytes > 0) {
        const ssize_t n = io(fd, data, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        bytes -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool WriteAt(int fd, const uint8_t* data, size_t bytes, uint64_t offset) {
    return WholeAt(::pwrite, fd, data, bytes, offset);
}

bool ReadAt(int fd, uint8_t* data, size_t bytes, uint64_t offset) { return WholeAt(::pread, fd, data, bytes, offset); }

}  // namespace

LiveSplit::LiveSplit(std::string folder, SplitFormat format, TransmissionQueue* hook, Report report, bool separate)
    : folder_(std::move(folder)), format_(format), hook_(hook), report_(std::move(report)), separate_(separate) {}

// The hooks are taken out before the descriptor is closed, so that no block is written to a closed
// spool.
LiveSplit::~LiveSplit() {
    Stop();
    if (spool_ >= 0) ::close(spool_);
}

// All that can fail comes before the writer and the listener are installed, so an error leaves the
// gate's own writer in place.
std::string LiveSplit::Start() {
    // The root holds the hook's spool; the copy goes where the first
    // transmissions will.
    if (std::string problem = MakeFolders(SplitFolderRoot(folder_)); !problem.empty()) return problem;
    const auto nowMs = static_cast<int64_t>(std::llround(SourceEpochOfFrame(Gate().processedFrames) * 1000));
    spoolFolder_ = SplitFolderAt(folder_, nowMs);
    if (std::string problem = MakeFolders(spoolFolder_); !problem.empty()) return problem;
    spool_ = OpenUnnamedFile(spoolFolder_);
    if (spool_ < 0) return "can't write in '" + spoolFolder_ + "': " + std::strerror(errno);
    // Saved before it is replaced: TapBlock passes each block on to it, and Stop puts it back.
    previousWriter_ = SquelchSinks().writeBlock;
    SquelchSinks().writeBlock = TapBlock;
    SetTransmissionListener(OnTransmission, this);
    g_active = this;
    return {};
}

void LiveSplit::Stop() {
    // Makes a second Stop, or one without a successful Start, do nothing, and leaves another
    // active split alone.
    if (g_active != this) return;
    SquelchSinks().writeBlock = previousWriter_;
    SetTransmissionListener(nullptr, nullptr);
    g_active = nullptr;
}

// Frame positions start again from 0, so the copy is emptied with them. Before a spool is open
// only the counters are reset.
void LiveSplit::NewFile() {
    if (spool_ >= 0 && !spoolFailed_ && ::ftruncate(spool_, 0) != 0) {
        spoolFailed_ = true;
        report_("split: can't empty the copy of the audio in '" + spoolFolder_ + "' (" + std::strerror(errno) +
                "); no more files this recording");
    }
    spoolStartFrame_ = 0;
    spoolFrames_ = 0;
}

bool LiveSplit::TapBlock(const uint8_t* block, uint32_t count) {
    LiveSplit* self = g_active;
    // The recording's own writer goes first and its result is returned unchanged, so trouble with
    // the copy never shows as a failed block.
    const bool written = self->previousWriter_(block, count);
    // A block the file did not take is out of every position that follows.
    if (written) self->Append(block, count);
    return written;
}

// `count` is in bytes: 1600 bytes of 16-bit mono, 2 bytes a frame, add 800 frames. Blocks must
// hold whole frames, as a remainder would not be counted and the next block would overwrite it.
void LiveSplit::Append(const uint8_t* block, uint32_t count) {
    const uint32_t frameBytes = Recorder().captureFormat.nBlockAlign;
    if (frameBytes == 0 || spoolFailed_) return;
    if (!WriteAt(spool_, block, count, spoolFrames_ * frameBytes)) {
        // With a block lacking, the copy no longer matches the frame positions, so the flag ends
        // the splitting. It also keeps this message from being repeated.
        spoolFailed_ = true;
        report_("split: can't keep a copy of the audio in '" + spoolFolder_ + "' (" + std::strerror(errno) +
                "); no more files this recording");
        return;
    }
    spoolFrames_ += count / frameBytes;
}

// Shortens the copy to what lies after `end`. With a copy of 500 frames from frame 1000 and an end
// of 1400, the 100 frames from offset 400 move to the front, and the copy then starts at frame
// 1400.
void LiveSplit::DropWrittenOut(uint64_t end) {
    const WAVEFORMATEX& format = Recorder().captureFormat;
    const uint64_t spoolEnd = spoolStartFrame_ + spoolFrames_;
    if (end > spoolEnd || end < spoolStartFrame_) return;
    // What follows the transmission is kept: a codec's held-back silence,
    // which opens the next slice. It is short; a long one waits for later.
    const uint64_t tailFrames = spoolEnd - end;
    if (tailFrames * format.nBlockAlign > kMaxTailBytes) return;
    std::vector<uint8_t> tail(tailFrames * format.nBlockAlign);
    // The tail is in memory before the file is emptied. A failure up to and including the
    // truncation leaves file and counters matching; only a failed write after it loses audio.
    if (!ReadAt(spool_, tail.data(), tail.size(), (end - spoolStartFrame_) * format.nBlockAlign)) return;
    if (::ftruncate(spool_, 0) != 0) return;
    if (!WriteAt(spool_, tail.data(), tail.size(), 0)) {
        spoolFailed_ = true;
        report_("split: can't keep a copy of the audio in '" + spoolFolder_ + "' (" + std::strerror(errno) +
                "); no more files this recording");
        return;
    }
    spoolStartFrame_ = end;
    spoolFrames_ = tailFrames;
}

void LiveSplit::OnTransmission(const Transmission& transmission, const std::string& object, const std::string& logLine,
                               void* context) {
    static_cast<LiveSplit*>(context)->Write(transmission, object, logLine);
}

// Cuts one transmission out of the copy into one file, or one per speaking channel, then lists
// each file, queues it for the hook and drops the used audio.
void LiveSplit::Write(const Transmission& transmission, const std::string& object, const std::string& logLine) {
    if (spoolFailed_) return;
    const WAVEFORMATEX& format = Recorder().captureFormat;
    const uint64_t end = transmission.endPosition;
    // These bounds also keep the unsigned subtractions below, here and in SpoolReader, from
    // wrapping.
    if (transmission.startPosition < spoolStartFrame_ || end > spoolStartFrame_ + spoolFrames_ ||
        end <= transmission.startPosition)
        return;  // nothing of it reached the file
    // With minSeconds_ at 0.5 and 8000 Hz, fewer than 4000 frames are dropped without a file;
    // exactly 4000 are kept.
    if (static_cast<double>(end - transmission.startPosition) < minSeconds_ * format.nSamplesPerSec) {
        DropWrittenOut(end);
        return;
    }
    TransmissionTags tags;
    tags.start = IsoLocalTime(transmission.startEpochMs);
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3f",
                  static_cast<double>(end - transmission.startPosition) / format.nSamplesPerSec);
    tags.duration = duration;
    tags.log = logLine;
    tags.album = RecordingName(Recorder().recordingPath);
    std::vector<int> channels{kChannelsTogether};
    std::string error;
    if (separate_ && format.nChannels == 2) {
        IndexEntry entry;
        // The channel comes from the index object; when that can't be parsed, the transmission
        // counts as opened by no single channel.
        const int opened = ParseIndexLine(object, &entry).empty() ? ChannelNamed(entry.channel) : kChannelsTogether;
        error =
            SpeakingChannels(format, end - transmission.startPosition, SpoolReader(transmission), opened, &channels);
    }
    // The first error ends the loop, and files finished before it stay listed and queued. An error
    // from SpeakingChannels means no file at all.
    for (size_t k = 0; k < channels.size() && error.empty(); ++k) {
        std::string path;
        error = WriteOne(transmission, object, tags, channels[k], &path);
        if (!error.empty()) break;
        List({path, JsonPathFor(path)});
        if (hook_ != nullptr) hook_->Enqueue(path, object);
    }
    // Done after an error too: the transmission is not tried again, and its audio would only make
    // the copy grow.
    DropWrittenOut(end);
    if (!error.empty()) report_("split: " + error);
}

// The reader counts frames from the transmission's start: with a start of 1400 and a copy from
// 1000, frame 10 is read at 410. It holds that offset by value, so it is good only until
// DropWrittenOut moves the audio.
FrameReader LiveSplit::SpoolReader(const Transmission& transmission) const {
    const WAVEFORMATEX format = Recorder().captureFormat;
    const uint64_t spoolFirst = transmission.startPosition - spoolStartFrame_;
    const int spool = spool_;
    return [format, spoolFirst, spool](uint64_t at, uint64_t count, std::vector<uint8_t>* out) -> std::string {
        out->resize(count * format.nBlockAlign);
        if (!ReadAt(spool, out->data(), out->size(), (spoolFirst + at) * format.nBlockAlign))
            return std::string("can't read back the audio: ") + std::strerror(errno);
        return {};
    };
}

void LiveSplit::List(const std::vector<std::string>& files) {
    // Without a pattern no list is kept.
    if (pattern_.empty()) return;
    const std::string problem = MarkSplitFiles(pattern_, Recorder().recordingPath, files);
    if (problem.empty() || listFailedSaid_) return;
    // Each later file is still tried, but the failure is reported once.
    listFailedSaid_ = true;
    report_("split: not listed, so never deleted by --keep-free or --keep-days: " + problem);
}

std::string LiveSplit::WriteOne(const Transmission& transmission, const std::string& object,
                                const TransmissionTags& tags, int channel, std::string* path) {
    const WAVEFORMATEX& capture = Recorder().captureFormat;
    const std::string extension = std::string(ChannelSuffix(channel)) + SplitExtension(format_);
    const std::string folder = SplitFolderAt(folder_, transmission.startEpochMs);
    if (std::string problem = MakeFolders(folder); !problem.empty()) return problem;
    *path = FreeTransmissionPath(folder, TransmissionBaseName(transmission.startEpochMs), extension.c_str());
    if (path->empty()) return "no free name in '" + folder + "' for a transmission";
    // Kept apart from `read`, which is replaced below: a wrapper that called `read` would call
    // itself.
    const FrameReader spool = SpoolReader(transmission);
    FrameReader read = spool;
    WAVEFORMATEX format = capture;
    if (channel != kChannelsTogether) {
        format = OneChannelFormat(capture);
        // Reads whole frames, then reduces them to the one channel in place. The captures are
        // references to locals, which is enough because the reader is used only inside this call.
        read = [&spool, &capture, channel](uint64_t at, uint64_t count, std::vector<uint8_t>* out) {
            std::string error = spool(at, count, out);
            if (error.empty()) TakeChannel(capture, channel, out);
            return error;
        };
    }
    std::string error = WriteTransmissionFile(*path, format_, format,
                                              transmission.endPosition - transmission.startPosition, read, tags);
    if (error.empty()) {
        error = WriteTextFileNew(JsonPathFor(*path), object + "\n");
        // A file without its object would be handed on half described.
        if (!error.empty()) ::unlink(path->c_str());
    }
    return error;
}
