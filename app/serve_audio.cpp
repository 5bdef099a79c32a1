// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/serve_audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "transmissions/transmission_file.h"

namespace {

// Decoded recordings kept for the requests that follow (a listener plays
// one transmission after another of the same recording).
constexpr size_t kDecodedKept = 4;
constexpr int64_t kNanosecondsPerSecond = 1000000000;

// Compares what fixes the meaning of a frame count and a sample. The format tag is left out, so
// the caller has to check for PCM itself.
bool SameCapture(const WAVEFORMATEX& a, const WAVEFORMATEX& b) {
    return a.nChannels == b.nChannels && a.nSamplesPerSec == b.nSamplesPerSec && a.wBitsPerSample == b.wBitsPerSample;
}

// A slice of a PCM recording read straight from its data chunk.
class PcmSlice : public SliceAudio {
public:
    // Takes over the descriptor: from here on the slice closes it, and the caller must not.
    PcmSlice(int fd, WAVEFORMATEX format, uint64_t firstByte, uint64_t frames)
        : fd_(fd), format_(format), firstByte_(firstByte), frames_(frames) {}
    ~PcmSlice() override { ::close(fd_); }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to another file.
    PcmSlice(const PcmSlice&) = delete;
    PcmSlice& operator=(const PcmSlice&) = delete;
    const WAVEFORMATEX& Format() const override { return format_; }
    uint64_t Frames() const override { return frames_; }
    std::string Read(uint64_t first, uint64_t count, std::vector<uint8_t>* out) const override {
        // Subtracting after the first test avoids first + count, which could wrap around for huge
        // values and pass.
        if (first > frames_ || count > frames_ - first) return "slice beyond its end";
        out->resize(static_cast<size_t>(count) * format_.nBlockAlign);
        size_t have = 0;
        const uint64_t at = firstByte_ + first * format_.nBlockAlign;
        while (have < out->size()) {
            // pread takes its own position and leaves the descriptor's alone, so reads of one
            // slice do not disturb each other. It may return less than asked, hence the loop.
            const ssize_t n = ::pread(fd_, out->data() + have, out->size() - have, static_cast<off_t>(at + have));
            if (n < 0 && errno == EINTR) continue;
            // Zero means the file ended before the frames did, for instance when it was cut short
            // after the slice was opened.
            if (n <= 0) return n < 0 ? std::strerror(errno) : "the recording is shorter than its index";
            have += static_cast<size_t>(n);
        }
        return {};
    }

private:
    int fd_;
    WAVEFORMATEX format_;
    uint64_t firstByte_;
    uint64_t frames_;
};

// A slice of a decoded recording, which it keeps open while it is read.
class DecodedSlice : public SliceAudio {
public:
    // Sharing the decoded recording keeps it alive for this slice even after the cache has dropped
    // or replaced it.
    DecodedSlice(std::shared_ptr<RecordingPcm> pcm, uint64_t first, uint64_t frames)
        : pcm_(std::move(pcm)), first_(first), frames_(frames) {}
    const WAVEFORMATEX& Format() const override { return pcm_->Format(); }
    uint64_t Frames() const override { return frames_; }
    std::string Read(uint64_t first, uint64_t count, std::vector<uint8_t>* out) const override {
        if (first > frames_ || count > frames_ - first) return "slice beyond its end";
        // The bounds above are the slice's own. Adding first_ turns a position in the slice into
        // one in the whole recording.
        return pcm_->Read(first_ + first, count, out);
    }

private:
    std::shared_ptr<RecordingPcm> pcm_;
    uint64_t first_;
    uint64_t frames_;
};

}  // namespace

// Finds or makes the cache entry for a recording and marks it as the latest used. Nothing is
// decoded here, so mutex_ is held only briefly and a slow decode does not hold up requests for
// other recordings.
std::shared_ptr<AudioSources::Decoded> AudioSources::DecodedFor(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Decoded>& entry = decoded_[path];
    if (!entry) entry = std::make_shared<Decoded>();
    // Taking the path out before adding it at the end keeps it in the list once, so the list's
    // length equals the number of entries in the map.
    recent_.erase(std::remove(recent_.begin(), recent_.end(), path), recent_.end());
    recent_.push_back(path);
    // The path just used is last and the limit is above zero, so the entry removed is never the
    // one `entry` refers to. Erasing another key leaves that reference valid.
    while (recent_.size() > kDecodedKept) {
        decoded_.erase(recent_.front());  // a response still reading keeps its own reference
        recent_.erase(recent_.begin());
    }
    return entry;
}

std::string AudioSources::Open(const AudioRequest& request, std::shared_ptr<SliceAudio>* slice) {
    // Never through a symbolic link: the catalog lists none, and one put in
    // place since must not lead out of the served folders.
    const int fd = ::open(request.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::string("can't open the recording: ") + std::strerror(errno);
    struct stat st {};
    WavLayout layout;
    // The checks are made on the opened descriptor, so they hold for the very file that is read
    // later, even if the name is given to another file meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ReadWavLayout(fd, &layout)) {
        ::close(fd);
        return "the recording is not a WAV file";
    }
    const WAVEFORMATEX& f = layout.format;
    // Read directly only if a frame in the file is a frame of the index. Other files go through
    // the decoder, which is asked for the index's format. The test of nBlockAlign guards the
    // division below.
    if (f.wFormatTag == WAVE_FORMAT_PCM && SameCapture(f, request.capture) && f.nBlockAlign != 0) {
        // A recording being written has sizes in its header that lag behind
        // what it holds; the index lists only frames already in the file.
        const auto fileBytes = static_cast<uint64_t>(st.st_size);
        // The inner min keeps the subtraction from wrapping when the file is shorter than its data
        // offset.
        const uint64_t dataBytes =
            request.writing ? fileBytes - std::min(fileBytes, layout.dataOffset) : layout.dataBytes;
        // A frame written in part is not counted. A growing file of 16045 bytes with data at 44
        // and 2-byte frames has 16001 / 2 = 8000 frames.
        const uint64_t have = dataBytes / f.nBlockAlign;
        uint64_t first = request.offsetFrames;
        uint64_t frames = request.frames;
        // Log times are rounded, so such a slice is cut to fit: with 8000 frames present, 3000
        // from 6000 become 2000. The same request from an index is refused.
        if (request.fromLog) {
            first = std::min(first, have);
            frames = std::min(frames, have - first);
        } else if (first > have || frames > have - first) {
            ::close(fd);
            return "the recording does not hold this transmission yet";
        }
        const WAVEFORMATEX pcm = MakePcmFormat(f.nSamplesPerSec, f.nChannels, f.wBitsPerSample);
        *slice = std::make_shared<PcmSlice>(fd, pcm, layout.dataOffset + first * pcm.nBlockAlign, frames);
        return {};
    }
    ::close(fd);

    const std::shared_ptr<Decoded> entry = DecodedFor(request.path);
    std::shared_ptr<RecordingPcm> pcm;
    {
        // Requests for the same recording wait here while one decodes, then find the result ready
        // instead of decoding again.
        std::lock_guard lock(entry->mutex);
        const int64_t modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * kNanosecondsPerSecond + st.st_mtim.tv_nsec;
        // A changed size or modification time means the kept decode is stale. Both were taken
        // before decoding, so a file that grows meanwhile no longer matches them at the next
        // request and is decoded again.
        if (!entry->pcm || entry->size != st.st_size || entry->modifiedNs != modifiedNs) {
            auto fresh = std::make_shared<RecordingPcm>();
            // On failure the entry is left as it was, so the next request tries again.
            if (std::string error = fresh->Open(request.path, request.capture); !error.empty()) return error;
            entry->pcm = std::move(fresh);
            entry->size = st.st_size;
            entry->modifiedNs = modifiedNs;
        }
        // A reference of its own, taken under the lock: a later request may replace entry->pcm
        // while this slice is still read.
        pcm = entry->pcm;
    }
    // A decoder may give a little less than was coded; as split does, the
    // slice is cut to what there is.
    const uint64_t first = std::min(request.offsetFrames, pcm->Frames());
    const uint64_t frames = std::min(request.frames, pcm->Frames() - first);
    *slice = std::make_shared<DecodedSlice>(pcm, first, frames);
    return {};
}

// Treats header, frames and padding as one run of bytes and appends the part asked for. Past the
// data it gives zeros however many are asked for, so the caller has to keep the range within the
// file's length.
std::string ReadWavBytes(const SliceAudio& slice, const std::vector<uint8_t>& header, uint64_t offset, uint64_t length,
                         std::string* out) {
    const WAVEFORMATEX& f = slice.Format();
    const uint64_t dataBytes = slice.Frames() * f.nBlockAlign;
    const uint64_t end = offset + length;
    // The header.
    if (offset < header.size()) {
        const uint64_t to = std::min<uint64_t>(end, header.size());
        out->append(reinterpret_cast<const char*>(header.data()) + offset, static_cast<size_t>(to - offset));
        offset = to;
    }
    // The frames that hold the bytes asked for.
    const uint64_t dataEnd = std::min(end, header.size() + dataBytes);
    if (offset < dataEnd) {
        const uint64_t fromByte = offset - header.size();
        const uint64_t toByte = dataEnd - header.size();
        // Whole frames are read and the surplus is cut off. With a 44-byte header and 4-byte
        // frames, offset 50 and length 10 are data bytes 6 to 16: frames 1 to 4 are read, 2 bytes
        // skipped and 10 appended.
        const uint64_t firstFrame = fromByte / f.nBlockAlign;
        const uint64_t lastFrame = (toByte + f.nBlockAlign - 1) / f.nBlockAlign;
        std::vector<uint8_t> frames;
        if (std::string error = slice.Read(firstFrame, lastFrame - firstFrame, &frames); !error.empty()) return error;
        const uint64_t skip = fromByte - firstFrame * f.nBlockAlign;
        out->append(reinterpret_cast<const char*>(frames.data()) + skip, static_cast<size_t>(toByte - fromByte));
        offset = dataEnd;
    }
    // The pad byte of an odd data chunk.
    if (offset < end) out->append(static_cast<size_t>(end - offset), '\0');
    return {};
}

std::string EncodeOpus(const SliceAudio& slice, const std::string& scratchFolder, const TransmissionTags& tags,
                       std::string* out) {
    // Shared by all calls and atomic, so responses encoded at the same time in one folder get
    // different file names.
    static std::atomic<uint64_t> serial{0};
    const std::string path = scratchFolder + "/" + std::to_string(serial++) + ".opus";
    const auto read = [&slice](uint64_t first, uint64_t count, std::vector<uint8_t>* frames) {
        return slice.Read(first, count, frames);
    };
    if (std::string error = WriteTransmissionFile(path, SplitFormat::Opus, slice.Format(), slice.Frames(), read, tags);
        !error.empty())
        return error;
    struct stat st {};
    // Opened before the unlink below: the open descriptor keeps the contents readable after the
    // name is gone, and no later return leaves the file behind.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::unlink(path.c_str());  // made in our own scratch folder, for this response only
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        return "can't read the encoded audio";
    }
    out->resize(static_cast<size_t>(st.st_size));
    size_t have = 0;
    while (have < out->size()) {
        const ssize_t n = ::read(fd, out->data() + have, out->size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    ::close(fd);
    out->resize(have);
    return {};
}
