// SPDX-License-Identifier: GPL-3.0-or-later
// The "file:PATH" source: a PCM WAV file as the sound input. The header walk
// trusts no size field beyond what the file holds; the samples are read in
// large sequential blocks because offline gating pushes hundreds of MB/s
// through here. Files of 24 or 32-bit integers or 32-bit floats, as many
// recorders write, are delivered as 16-bit samples (rounded to the nearest,
// a tie away from zero, and clamped): the rest of the program knows only 8
// and 16 bits.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/wav_chunks.h"
#include "platform/wavein_source.h"

namespace {

constexpr uint32_t kPlainFmtBytes = 16;
constexpr uint32_t kExtensibleFmtBytes = 40;
constexpr uint16_t kFormatTagExtensible = 0xFFFE;
constexpr uint16_t kFormatTagFloat = 0x0003;
constexpr uint16_t kDeliveredBits = 16;  // what wider samples become
constexpr uint32_t kExtensibleSubFormatOffset = 24;
constexpr uint32_t kMinSampleRate = 1000;
constexpr uint32_t kMaxSampleRate = 192000;
constexpr size_t kReadAheadBytes = 1 << 20;
// Spans read in one system call at most.
constexpr int kMaxSpansPerRead = 64;
// The tail of the GUID that marks a WAVE_FORMAT_EXTENSIBLE sub-format as an
// ordinary format tag (the tag itself is in the GUID's first two bytes).
constexpr uint8_t kSubFormatGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                            0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// How the samples lie in the file, when that is not how they are delivered.
enum class Stored { AsDelivered, Int24, Int32, Float32 };

// The bext chunk's stamp: "yyyy-mm-dd" then "hh:mm:ss".
constexpr size_t kBextDateBytes = 10;

struct WavLayout {
    WAVEFORMATEX format{};  // as delivered: the file's own, or 16-bit for wider samples
    bool hasOrigination = false;  // from a "bext" chunk before the data
    std::tm origination{};
    std::string unusableOrigination;  // a stamp that is there but is no date and time
    Stored stored = Stored::AsDelivered;
    uint16_t storedFrameBytes = 0;  // bytes per frame in the file
    uint64_t dataOffset = 0;
    uint64_t dataBytes = 0;  // whole frames, within the file
};

const char* StoredName(Stored stored) {
    switch (stored) {
    case Stored::Int24: return "24-bit PCM";
    case Stored::Int32: return "32-bit PCM";
    case Stored::Float32: return "32-bit float";
    default: return "";
    }
}

int16_t ClampTo16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX)); }

// A 32-bit sample (24-bit ones sit in its top bytes) to 16 bits, to the
// nearest, a tie away from zero as for floats; the arithmetic shift floors,
// so a negative sample is moved up by one before it.
int16_t Int32To16(int32_t x) { return ClampTo16((int64_t{x} + 0x8000 - (x < 0 ? 1 : 0)) >> 16); }

// Clamped before the rounding: a huge or infinite sample has no integer to
// round to. NaN counts as silence.
int16_t FloatTo16(float f) {
    if (f != f) return 0;
    const double scaled = std::clamp(static_cast<double>(f) * 32768.0, double{INT16_MIN}, double{INT16_MAX});
    return static_cast<int16_t>(std::lround(scaled));
}

// Wider samples to 16 bits, rounded to the nearest (a tie away from zero)
// and clamped at full scale.
void ConvertTo16(Stored stored, const uint8_t* in, size_t samples, uint8_t* out) {
    for (size_t i = 0; i < samples; ++i) {
        int16_t v = 0;
        switch (stored) {
        case Stored::Int24:
            v = Int32To16(static_cast<int32_t>(uint32_t{in[0]} << 8 | uint32_t{in[1]} << 16 | uint32_t{in[2]} << 24));
            in += 3;
            break;
        case Stored::Int32:
            v = Int32To16(static_cast<int32_t>(Le32(in)));
            in += 4;
            break;
        case Stored::Float32: {
            const uint32_t bits = Le32(in);
            float f;
            std::memcpy(&f, &bits, sizeof f);
            v = FloatTo16(f);
            in += 4;
            break;
        }
        case Stored::AsDelivered: break;
        }
        const auto u = static_cast<uint16_t>(v);
        out[0] = static_cast<uint8_t>(u);
        out[1] = static_cast<uint8_t>(u >> 8);
        out += 2;
    }
}

// The bits each sample takes in the file. A float file's alignment must
// come from its samples: taken from the alignment itself, a zero or a short
// one would pass and frames would be read past their end.
unsigned StoredBits(Stored stored, unsigned bits) {
    switch (stored) {
    case Stored::Int24: return 24;
    case Stored::Int32:
    case Stored::Float32: return 32;
    case Stored::AsDelivered: break;
    }
    return bits;
}

bool ParseFmt(const uint8_t* fmt, uint32_t size, WavLayout* layout, std::string* reason) {
    if (size < kPlainFmtBytes) {
        *reason = "the fmt chunk is too short";
        return false;
    }
    uint16_t tag = Le16(fmt);
    if (tag == kFormatTagExtensible) {
        if (size < kExtensibleFmtBytes) {
            *reason = "the extensible fmt chunk is too short";
            return false;
        }
        const uint8_t* guid = fmt + kExtensibleSubFormatOffset;
        if (std::memcmp(guid + 2, kSubFormatGuidTail, sizeof kSubFormatGuidTail) != 0) {
            *reason = "the extensible sub-format is not PCM";
            return false;
        }
        tag = Le16(guid);
    }
    const uint16_t channels = Le16(fmt + 2);
    const uint32_t rate = Le32(fmt + 4);
    const uint16_t blockAlign = Le16(fmt + 12);
    const uint16_t bits = Le16(fmt + 14);
    // Samples lie in containers of whole bytes; fewer valid bits (20 in 24)
    // are left-justified in them, so the container decides the reading.
    const auto containerBits = static_cast<uint16_t>(channels != 0 ? blockAlign / channels * 8 : 0);
    Stored stored = Stored::AsDelivered;
    if (tag == kFormatTagFloat && bits == 32) stored = Stored::Float32;
    if (tag == WAVE_FORMAT_PCM && containerBits == 24 && bits > 16 && bits <= 24) stored = Stored::Int24;
    if (tag == WAVE_FORMAT_PCM && containerBits == 32 && bits > 16 && bits <= 32) stored = Stored::Int32;
    char text[128];
    if (tag != WAVE_FORMAT_PCM && tag != kFormatTagFloat) {
        std::snprintf(text, sizeof text, "format tag 0x%04X is not PCM", tag);
    } else if (channels != 1 && channels != 2) {
        std::snprintf(text, sizeof text, "%u channels: only 1 or 2 are supported", channels);
    } else if (tag == kFormatTagFloat && bits != 32) {
        std::snprintf(text, sizeof text, "%u-bit float samples: only 32-bit float is supported", bits);
    } else if (stored == Stored::AsDelivered && bits != 8 && bits != 16) {
        std::snprintf(text, sizeof text, "%u bits per sample: only 8, 16, 24 or 32 are supported", bits);
    } else if (rate < kMinSampleRate || rate > kMaxSampleRate) {
        std::snprintf(text, sizeof text, "sample rate %u Hz is outside %u..%u Hz", rate, kMinSampleRate,
                      kMaxSampleRate);
    } else if (blockAlign != channels * StoredBits(stored, bits) / 8) {
        std::snprintf(text, sizeof text, "block alignment %u does not fit %u channel%s of %u bits", blockAlign,
                      channels, channels == 1 ? "" : "s", bits);
    } else {
        // The file's own byte rate is often wrong and is not needed.
        layout->stored = stored;
        layout->storedFrameBytes = blockAlign;
        layout->format = MakePcmFormat(rate, channels, stored == Stored::AsDelivered ? bits : kDeliveredBits);
        return true;
    }
    *reason = text;
    return false;
}

// `count` digits at p, or -1.
int Digits(const char* p, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
        if (p[i] < '0' || p[i] > '9') return -1;
        value = value * 10 + (p[i] - '0');
    }
    return value;
}

// The recommendation allows any of these between the fields.
bool IsSeparator(char c) { return c == '-' || c == '_' || c == ':' || c == ' ' || c == '.'; }

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// The stamp as the user would read it ("2026-02-30 12:00:00"), or empty
// when nothing was written there (zeros or blanks: no origination time).
std::string StampText(const char* stamp) {
    std::string text;
    bool written = false;
    for (size_t i = 0; i < WavChunks::kStampBytes; ++i) {
        const char c = stamp[i];
        if (i == kBextDateBytes) text += ' ';
        text += c >= ' ' && c <= '~' ? c : '?';
        written = written || (c != '\0' && c != ' ');
    }
    return written ? text : std::string();
}

// A day past the month's end is refused as --start refuses it: mktime would
// roll 02-30 into March and date every transmission two days late.
bool ParseOrigination(const char* date, const char* time, std::tm* out) {
    if (!IsSeparator(date[4]) || !IsSeparator(date[7]) || !IsSeparator(time[2]) || !IsSeparator(time[5])) return false;
    const int year = Digits(date, 4), month = Digits(date + 5, 2), day = Digits(date + 8, 2);
    const int hour = Digits(time, 2), minute = Digits(time + 3, 2), second = Digits(time + 6, 2);
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 60)
        return false;
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    *out = t;
    return true;
}

// Walks the RIFF chunks (platform/wav_chunks.h) and reads the fmt record as
// a capture format.
bool ParseWav(int fd, uint64_t fileBytes, WavLayout* layout, std::string* reason) {
    const auto checkFmt = [layout](const uint8_t* fmt, uint32_t bytes) {
        std::string why;
        return ParseFmt(fmt, bytes, layout, &why) ? Error{} : Failure(kCauseInvalidFile, why);
    };
    const Result<WavChunks> read = ReadWavChunks(fd, fileBytes, checkFmt);
    if (read.failed()) {
        *reason = read.error().message;
        return false;
    }
    const WavChunks& chunks = read.value();
    if (chunks.hasStamp) {
        layout->hasOrigination = ParseOrigination(chunks.stamp, chunks.stamp + kBextDateBytes, &layout->origination);
        if (!layout->hasOrigination) layout->unusableOrigination = StampText(chunks.stamp);
    }
    layout->dataOffset = chunks.dataOffset;
    layout->dataBytes = chunks.dataBytes - chunks.dataBytes % layout->storedFrameBytes;
    return true;
}

std::string Refusal(const std::string& path, const std::string& reason) {
    return "not a PCM WAV file: " + path + ": " + reason;
}

// Why what is open can't be read as a WAV file, or empty when it can: only
// a regular file has the size and the random access the header walk needs.
std::string NotAFile(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return {};
    if (S_ISFIFO(st.st_mode)) return "it is a FIFO, not a regular file";
    if (S_ISDIR(st.st_mode)) return "it is a folder, not a regular file";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is a device, not a regular file";
    if (S_ISSOCK(st.st_mode)) return "it is a socket, not a regular file";
    return "it is not a regular file";
}

// Opens and parses; on failure the descriptor is closed and *error set.
int OpenWav(const std::string& path, WavLayout* layout, std::string* error) {
    // Opening a device can do things (a tape rewinds): refused unopened.
    struct stat early {};
    if (stat(path.c_str(), &early) == 0) {
        if (const std::string reason = NotAFile(early); !reason.empty()) {
            *error = Refusal(path, reason);
            return -1;
        }
    }
    // Non-blocking, so that a FIFO put in its place meanwhile can't hold us
    // up; the flag is cleared again for the regular file we go on to read.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *error = Refusal(path, std::strerror(errno));
        return -1;
    }
    struct stat info {};
    std::string reason;
    if (fstat(fd, &info) != 0) {
        reason = std::strerror(errno);
    } else {
        reason = NotAFile(info);
    }
    if (reason.empty() && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) reason = std::strerror(errno);
    if (!reason.empty()) {
        close(fd);
        *error = Refusal(path, reason);
        return -1;
    }
    if (!ParseWav(fd, static_cast<uint64_t>(info.st_size), layout, &reason)) {
        close(fd);
        *error = Refusal(path, reason);
        return -1;
    }
    return fd;
}

class FileSource final : public WaveInSource {
public:
    FileSource(int fd, const WavLayout& layout)
        : fd_(fd),
          frameBytes_(layout.format.nBlockAlign),
          stored_(layout.stored),
          storedFrameBytes_(layout.storedFrameBytes),
          unread_(layout.dataBytes),
          // Whole stored frames, so a frame never straddles two refills.
          readAhead_(std::max<uint64_t>(
              layout.storedFrameBytes,
              std::min<uint64_t>(kReadAheadBytes - kReadAheadBytes % layout.storedFrameBytes, layout.dataBytes))) {
        lseek(fd_, static_cast<off_t>(layout.dataOffset), SEEK_SET);
        posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~FileSource() override { close(fd_); }

    uint32_t Read(uint8_t* dst, uint32_t maxBytes) override {
        if (stored_ != Stored::AsDelivered) return ReadConverted(dst, maxBytes);
        uint32_t copied = 0;
        while (copied < maxBytes) {
            if (next_ == filled_ && !Refill()) break;
            const size_t n = std::min<size_t>(filled_ - next_, maxBytes - copied);
            std::memcpy(dst + copied, readAhead_.data() + next_, n);
            next_ += n;
            copied += static_cast<uint32_t>(n);
        }
        // A file cut short while we read it may stop inside a frame.
        return copied - copied % frameBytes_;
    }

    // What the read-ahead still holds goes first; the rest comes through the
    // read-ahead when it is less than that holds, else from the file straight
    // into the spans, one system call for all of them.
    uint64_t ReadSpans(const WaveInSpan* spans, uint32_t count) override {
        // Samples that are converted on reading go through the read-ahead.
        if (stored_ != Stored::AsDelivered) return WaveInSource::ReadSpans(spans, count);
        uint64_t total = 0;
        uint32_t span = 0;
        uint32_t into = 0;  // bytes of spans[span] already filled
        const auto advance = [&](uint64_t bytes) {
            total += bytes;
            while (span < count && bytes >= spans[span].bytes - into) {
                bytes -= spans[span].bytes - into;
                ++span;
                into = 0;
            }
            into += static_cast<uint32_t>(bytes);
        };
        const auto fromReadAhead = [&] {
            while (span < count && next_ < filled_) {
                const size_t n = std::min<size_t>(filled_ - next_, spans[span].bytes - into);
                std::memcpy(spans[span].data + into, readAhead_.data() + next_, n);
                next_ += n;
                advance(n);
            }
        };
        fromReadAhead();
        while (span < count && unread_ > 0) {
            // Less than the read-ahead holds (a buffer or a few, as the
            // program queues them): one large read serves many calls.
            uint64_t wanted = 0;
            for (uint32_t i = span; i < count; ++i) wanted += spans[i].bytes - (i == span ? into : 0);
            if (wanted < readAhead_.size()) {
                if (!Refill()) break;
                fromReadAhead();
                continue;
            }
            struct iovec parts[kMaxSpansPerRead];
            int used = 0;
            uint64_t asked = 0;
            for (uint32_t i = span; i < count && used < kMaxSpansPerRead && asked < unread_; ++i) {
                const uint32_t skip = i == span ? into : 0;
                const uint64_t bytes = std::min<uint64_t>(spans[i].bytes - skip, unread_ - asked);
                parts[used++] = {spans[i].data + skip, static_cast<size_t>(bytes)};
                asked += bytes;
            }
            const ssize_t n = readv(fd_, parts, used);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                Fail(n < 0 ? errno : 0, unread_);  // as in Refill: what was read still goes out
                break;
            }
            unread_ -= static_cast<uint64_t>(n);
            advance(static_cast<uint64_t>(n));
        }
        // A file cut short while we read it may stop inside a frame.
        return total - total % frameBytes_;
    }

    bool AtEnd() const override { return next_ == filled_ && unread_ == 0; }
    const char* Failure() const override { return failure_[0] != '\0' ? failure_ : nullptr; }

private:
    // The data the header promised is no longer there: the input ends in a
    // failure, not as a finished file. Runs on the device thread, so the text
    // goes into a fixed array.
    void Fail(int error, uint64_t missingBytes) {
        unread_ = 0;
        if (error != 0) {
            std::snprintf(failure_, sizeof failure_, "the input file cannot be read: %s", std::strerror(error));
        } else {
            std::snprintf(failure_, sizeof failure_,
                          "the input file ended %llu bytes early: it shrank while being read",
                          static_cast<unsigned long long>(missingBytes));
        }
    }

    uint32_t ReadConverted(uint8_t* dst, uint32_t maxBytes) {
        uint32_t copied = 0;
        while (maxBytes - copied >= frameBytes_) {
            if (next_ == filled_ && !Refill()) break;
            const size_t frames =
                std::min<size_t>((filled_ - next_) / storedFrameBytes_, (maxBytes - copied) / frameBytes_);
            if (frames == 0) break;  // a frame cut short at the end of the file
            ConvertTo16(stored_, readAhead_.data() + next_, frames * (frameBytes_ / 2), dst + copied);
            next_ += frames * storedFrameBytes_;
            copied += static_cast<uint32_t>(frames) * frameBytes_;
        }
        return copied;
    }

    bool Refill() {
        next_ = 0;
        filled_ = 0;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(readAhead_.size(), unread_));
        while (filled_ < want) {
            const ssize_t n = read(fd_, readAhead_.data() + filled_, want - filled_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The file shrank or cannot be read any more: what was read
                // still goes out, and the input fails there.
                Fail(n < 0 ? errno : 0, unread_ - filled_);
                break;
            }
            filled_ += static_cast<size_t>(n);
        }
        if (unread_ != 0) unread_ -= filled_;
        return filled_ > 0;
    }

    int fd_;
    uint32_t frameBytes_;  // as delivered
    Stored stored_;
    uint32_t storedFrameBytes_;  // as in the file
    uint64_t unread_;  // data bytes not yet read from the file
    std::vector<uint8_t> readAhead_;  // allocated once, at open
    size_t next_ = 0;  // next byte of readAhead_ to hand out
    size_t filled_ = 0;  // bytes of readAhead_ that hold data
    char failure_[kMaxErrorText] = {};  // why reading failed; empty while it has not
};

MMRESULT FileCaps(const std::string& path, WAVEINCAPS* caps) {
    // The file's problems are reported by waveInOpen, with their reason.
    const Result<WaveInFileInfo> probed = WaveInProbeFile(path);
    FillWaveInCaps(caps, "WAV file input", probed.ok() ? probed.value().format.nChannels : 2);
    return MMSYSERR_NOERROR;
}

MMRESULT FileOpen(const std::string& path, const WAVEFORMATEX& format, std::unique_ptr<WaveInSource>* source,
                  std::string* detail) {
    WavLayout layout;
    const int fd = OpenWav(path, &layout, detail);
    if (fd < 0) return WAVERR_BADFORMAT;
    const WAVEFORMATEX& own = layout.format;
    if (own.nSamplesPerSec != format.nSamplesPerSec || own.nChannels != format.nChannels ||
        own.wBitsPerSample != format.wBitsPerSample) {
        close(fd);
        *detail = "the capture format " + DescribePcmFormat(format) + " does not match the file's " +
            DescribePcmFormat(own) + ": " + path;
        return WAVERR_BADFORMAT;
    }
    try {
        *source = std::make_unique<FileSource>(fd, layout);
    } catch (const std::bad_alloc&) {
        close(fd);
        *detail = "no memory to read " + path;
        return MMSYSERR_NOMEM;
    }
    return MMSYSERR_NOERROR;
}

}  // namespace

Result<WaveInFileInfo> WaveInProbeFile(const std::string& path) {
    WavLayout layout;
    std::string text;
    const int fd = OpenWav(path, &layout, &text);
    if (fd < 0) return Failure(kCauseInvalidFile, text);
    close(fd);
    WaveInFileInfo info;
    info.format = layout.format;
    if (layout.stored != Stored::AsDelivered)
        info.conversion = std::string(StoredName(layout.stored)) + " read as 16-bit";
    info.frames = layout.dataBytes / layout.storedFrameBytes;
    info.hasOrigination = layout.hasOrigination;
    info.origination = layout.origination;
    info.unusableOrigination = layout.unusableOrigination;
    return info;
}

const WaveInSourceKind kWaveInFileSource = {"file", "file:", true, FileCaps, FileOpen};
