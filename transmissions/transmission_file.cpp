// SPDX-License-Identifier: GPL-3.0-or-later
#include "transmissions/transmission_file.h"

#include "transmissions/ffmpeg_handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <vector>

namespace {

// Writes one transmission as an audio file, and makes and recognises the names and tags that go
// with it. Both writers pull samples through `read` in parts, so a long transmission never has to
// fit in memory. They fill a hidden temporary, sync it if asked, and only then give it the
// target's name, so a failed write leaves that name as it was. WAV samples go straight behind a
// header built beforehand, the other formats through `Encoder`. The name parsers near the end
// mirror the functions that make the names, so the two must change together. Errors travel as
// text, empty for success.
constexpr int64_t kMillisecondsPerSecond = 1000;
constexpr int kTmYearBase = 1900;
// The first file of a name carries no number, so numbering starts with the second: base, base_02,
// base_03.
constexpr int kFirstRepeatSuffix = 2;
constexpr int kMaxRepeatSuffix = 9999;
// The size without the INFO chunk, which is put in between the format and the data.
constexpr int kWavHeaderBytes = 44;
constexpr uint64_t kPartFrames = 65536;  // frames read and written at a time
constexpr int kVariableFrameSamples = 4096;  // chunk size for an encoder without a fixed frame
constexpr int64_t kMp3BitRate = 64000;
constexpr int64_t kOpusBitRate = 32000;

// Looks at the name itself and not through a link, so a link that points nowhere still counts as
// taken.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// "a.wav" gives ".", "/a.wav" gives "/" and "calls/a.wav" gives "calls", so the result can always
// be opened as a folder or have a name added.
std::string Folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ParseTemporaryName looks for the same prefix. Changing it would leave the temporaries of earlier
// runs unrecognised.
constexpr const char* kTemporaryPrefix = ".tessaly-";

// A hidden name beside the target, unique to this process and call.
std::string TemporaryPathFor(const std::string& path) {
    // In process 812 the first target "calls/a.wav" is written as "calls/.tessaly-812-1-a.wav". It
    // lies in the target's own folder because link and rename both fail across file systems.
    static unsigned counter = 0;
    return Folder(path) + "/" + kTemporaryPrefix + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
        BaseOf(path);
}

// The file's data and size on the disk. A file system that can't sync
// (EINVAL) keeps nothing back to wait for.
std::string SyncData(int fd) {
    if (::fdatasync(fd) != 0 && errno != EINVAL) return std::strerror(errno);
    return {};
}

// A file written through FFmpeg's own handle, synced through one of ours.
std::string SyncDataAt(const std::string& path) {
    // Syncing covers the file's data whichever descriptor wrote it, so one opened for reading will
    // do.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::strerror(errno);
    std::string error = SyncData(fd);
    ::close(fd);
    return error;
}

// Puts the finished temporary file in place. A new one without replacing
// anything: link fails when the name exists, where a rename would
// overwrite it. A replacement by rename, which swaps the name over at once
// (a link there is replaced, never what it points to).
std::string MoveIntoPlace(const std::string& temporary, const std::string& path, Placement placement) {
    if (placement == Placement::Replace) {
        if (::rename(temporary.c_str(), path.c_str()) == 0) return {};
        // Saved first, since the unlink may set errno itself.
        const int err = errno;
        ::unlink(temporary.c_str());
        return "can't replace '" + path + "': " + std::strerror(err);
    }
    // For a moment the finished file has both names. Taking the temporary one away afterwards
    // leaves the data under the target's.
    if (::link(temporary.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        return "can't create '" + path + "': " + std::strerror(err);
    }
    ::unlink(temporary.c_str());
    return {};
}

// Digits only, at least `fewest` and at most `most` of them.
bool AllDigits(const std::string& text, size_t fewest, size_t most) {
    return text.size() >= fewest && text.size() <= most &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// write may take only part of the data, so this goes on with the rest. A result of 0 is an error
// too, or the loop could turn forever.
std::string WriteAll(int fd, const uint8_t* data, size_t bytes) {
    while (bytes > 0) {
        const ssize_t n = ::write(fd, data, bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? std::strerror(errno) : "no space left";
        data += n;
        bytes -= static_cast<size_t>(n);
    }
    return {};
}

// Stores the machine's own byte order, which matches a WAV file's on a little-endian one. The copy
// also works at addresses that are not aligned.
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

std::string WriteWav(const std::string& path, const WAVEFORMATEX& pcm, uint64_t frames, const FrameReader& read,
                     const TransmissionTags& tags, Durability durability) {
    const uint64_t bytes = frames * pcm.nBlockAlign;
    std::vector<uint8_t> header;
    // Done before the file is created, so a slice that is too long leaves nothing behind. The
    // length is known from the start, so the header needs no patching later.
    if (!TransmissionWavHeader(pcm, frames, tags, &header)) return "slice too large for a WAV file";
    // O_EXCL makes this fail if anything, even a link, already has the name, so nothing existing
    // is written into.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::strerror(errno);
    std::string error = WriteAll(fd, header.data(), header.size());
    std::vector<uint8_t> part;
    for (uint64_t at = 0; at < frames && error.empty(); at += kPartFrames) {
        error = read(at, std::min(kPartFrames, frames - at), &part);
        if (error.empty()) error = WriteAll(fd, part.data(), part.size());
    }
    const uint8_t pad = 0;
    if (error.empty() && (bytes & 1) != 0) error = WriteAll(fd, &pad, 1);
    if (error.empty() && durability == Durability::Synced) error = SyncData(fd);
    // The file is closed after a failure as well, but the first error is the one reported. Some
    // file systems tell of a failed write only at the close.
    if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
    return error;
}

std::string AvError(int code) { return ffmpeg::ErrorText(code); }

// Freeing the context does not close its file, so that goes first. After a complete run `pb` is
// already null, since avio_closep clears it.
struct FormatContextCloser {
    void operator()(AVFormatContext* context) const {
        if (context->pb != nullptr) av::avio_closep(&context->pb);
        av::avformat_free_context(context);
    }
};
struct FifoCloser {
    void operator()(AVAudioFifo* fifo) const { av::av_audio_fifo_free(fifo); }
};

// The encoder's rate nearest above ours (or its highest): Opus and MP3 take
// only some rates.
int EncoderRate(const AVCodec* codec, int rate) {
    // Without a list the encoder names no limits, so the recording's rate is kept.
    if (codec->supported_samplerates == nullptr) return rate;
    int above = 0;
    int highest = 0;
    for (const int* r = codec->supported_samplerates; *r != 0; ++r) {
        if (*r == rate) return rate;
        // With 8000, 12000, 16000, 24000 and 48000 on offer, 11025 becomes 12000 and 96000 becomes
        // 48000. Going up rather than down keeps the recording's whole frequency range.
        if (*r > rate && (above == 0 || *r < above)) above = *r;
        if (*r > highest) highest = *r;
    }
    return above != 0 ? above : highest;
}

AVSampleFormat EncoderSampleFormat(const AVCodec* codec, int bits) {
    if (codec->sample_fmts == nullptr) return AV_SAMPLE_FMT_S16;
    // Lossless output keeps 16 bits as 16 bits.
    for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
        if (*f == AV_SAMPLE_FMT_S16 && bits <= 16) return *f;
    // The encoder's first choice, which may keep each channel in a plane of its own. The resampler
    // converts to whatever is chosen here.
    return codec->sample_fmts[0];
}

// Carries one file from PCM to container: resampler, sample queue, codec, muxer. The queue is
// needed because the resampler gives out any number of samples while most codecs want frames of a
// fixed size. An object serves one file, as the time stamps are not set back. After an error the
// members' destructors release what was opened, and the caller removes the file.
class Encoder {
public:
    std::string Run(const std::string& path, SplitFormat format, const WAVEFORMATEX& pcm, uint64_t frames,
                    const FrameReader& read, const TransmissionTags& tags);

private:
    std::string Open(const std::string& path, SplitFormat format, const WAVEFORMATEX& pcm,
                     const TransmissionTags& tags);
    std::string Feed(const uint8_t* data, int frames);
    std::string Drain(bool last);
    std::string Send(AVFrame* frame);

    std::unique_ptr<AVFormatContext, FormatContextCloser> output_;
    ffmpeg::Codec codec_;
    ffmpeg::Resampler resampler_;
    std::unique_ptr<AVAudioFifo, FifoCloser> fifo_;
    ffmpeg::Packet packet_;
    AVStream* stream_ = nullptr;
    // Samples per channel in one frame for the codec. Open sets it, and Drain cuts the queue by
    // it.
    int frameSamples_ = 0;
    // Counts samples at the encoder's rate, which is the unit of the codec's time base, so a
    // frame's stamp is the number of samples before it.
    int64_t nextPts_ = 0;
};

// The order matters: the codec is opened before the stream, the resampler and the queue are made
// from its settings, and the tags are set before the header is written. The file itself is created
// near the end, so a missing encoder or a refused setting leaves none.
std::string Encoder::Open(const std::string& path, SplitFormat format, const WAVEFORMATEX& pcm,
                          const TransmissionTags& tags) {
    const char* muxer = format == SplitFormat::Flac ? "flac" : format == SplitFormat::Mp3 ? "mp3" : "ogg";
    const char* encoderName = format == SplitFormat::Flac ? "flac"
        : format == SplitFormat::Mp3                      ? "libmp3lame"
                                                          : "libopus";
    const AVCodec* codec = av::avcodec_find_encoder_by_name(encoderName);
    if (codec == nullptr) return std::string("FFmpeg has no ") + encoderName + " encoder here";

    AVFormatContext* output = nullptr;
    if (int rc = av::avformat_alloc_output_context2(&output, nullptr, muxer, path.c_str()); rc < 0)
        return "FFmpeg can't write " + std::string(muxer) + ": " + AvError(rc);
    output_.reset(output);
    codec_.reset(av::avcodec_alloc_context3(codec));
    packet_.reset(av::av_packet_alloc());
    if (!codec_ || !packet_) return "out of memory";

    AVCodecContext* c = codec_.get();
    c->sample_rate = EncoderRate(codec, static_cast<int>(pcm.nSamplesPerSec));
    c->sample_fmt = EncoderSampleFormat(codec, pcm.wBitsPerSample);
    av::av_channel_layout_default(&c->ch_layout, pcm.nChannels);
    c->time_base = AVRational{1, c->sample_rate};
    // The rates are per channel: MP3 gets 64000 bit/s for one channel and 128000 for two, Opus
    // 32000 and 64000.
    if (format == SplitFormat::Mp3) c->bit_rate = kMp3BitRate * pcm.nChannels;
    if (format == SplitFormat::Opus) c->bit_rate = kOpusBitRate * pcm.nChannels;
    // Such containers keep the codec's setup data in their header and not in the packets. The
    // codec has to know this before it is opened.
    if (output->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int rc = av::avcodec_open2(c, codec, nullptr); rc < 0) return std::string(encoderName) + ": " + AvError(rc);
    // A codec with a fixed frame size refuses longer frames. One that reports 0 takes any length,
    // so the chunk size is free.
    frameSamples_ = c->frame_size > 0 ? c->frame_size : kVariableFrameSamples;

    stream_ = av::avformat_new_stream(output, nullptr);
    if (stream_ == nullptr) return "out of memory";
    stream_->time_base = c->time_base;
    // Copied after the codec is opened, since opening it fills in its setup data.
    if (int rc = av::avcodec_parameters_from_context(stream_->codecpar, c); rc < 0) return AvError(rc);

    // Ogg keeps its comments with the stream, the others with the file.
    AVDictionary** metadata = format == SplitFormat::Opus ? &stream_->metadata : &output->metadata;
    // The start and the log go in twice, under their own keys and under the common "date" and
    // "comment" that players know.
    av::av_dict_set(metadata, "start", tags.start.c_str(), 0);
    av::av_dict_set(metadata, "duration", tags.duration.c_str(), 0);
    av::av_dict_set(metadata, "log", tags.log.c_str(), 0);
    av::av_dict_set(metadata, "date", tags.start.c_str(), 0);
    av::av_dict_set(metadata, "comment", tags.log.c_str(), 0);
    av::av_dict_set(metadata, "title", TransmissionTitle(tags).c_str(), 0);
    if (!tags.album.empty()) av::av_dict_set(metadata, "album", tags.album.c_str(), 0);

    AVChannelLayout inLayout{};
    av::av_channel_layout_default(&inLayout, pcm.nChannels);
    SwrContext* resampler = nullptr;
    // PCM of 8 bits is unsigned in a WAV file and of 16 bits signed. Any width but 8 is read as 16
    // here.
    const AVSampleFormat inFormat = pcm.wBitsPerSample == 8 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_S16;
    int rc = av::swr_alloc_set_opts2(&resampler, &c->ch_layout, c->sample_fmt, c->sample_rate, &inLayout, inFormat,
                                     static_cast<int>(pcm.nSamplesPerSec), 0, nullptr);
    av::av_channel_layout_uninit(&inLayout);
    if (rc < 0) return AvError(rc);
    resampler_.reset(resampler);
    if ((rc = av::swr_init(resampler)) < 0) return AvError(rc);
    // Room for one frame to begin with; the queue grows by itself when more is written to it.
    fifo_.reset(av::av_audio_fifo_alloc(c->sample_fmt, c->ch_layout.nb_channels, frameSamples_));
    if (!fifo_) return "out of memory";

    if ((rc = av::avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) return AvError(rc);
    // This may change the stream's time base, which is why Send converts each packet's stamps.
    if ((rc = av::avformat_write_header(output, nullptr)) < 0) return AvError(rc);
    return {};
}

// Gives the codec one frame, or null to flush it, and writes out the packets that are ready. A
// codec may hold frames back, so none at all is normal. Emptying it until EAGAIN leaves it ready
// to take the next frame.
std::string Encoder::Send(AVFrame* frame) {
    if (int rc = av::avcodec_send_frame(codec_.get(), frame); rc < 0) return AvError(rc);
    for (;;) {
        const int rc = av::avcodec_receive_packet(codec_.get(), packet_.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
        if (rc < 0) return AvError(rc);
        // If the stream counts in 1/48000 s and the codec in 1/8000 s, a stamp of 160 becomes 960.
        av::av_packet_rescale_ts(packet_.get(), codec_->time_base, stream_->time_base);
        packet_->stream_index = stream_->index;
        // The muxer takes over the packet's data and leaves the packet blank, so the same one
        // serves for the next round.
        if (int w = av::av_interleaved_write_frame(output_.get(), packet_.get()); w < 0) return AvError(w);
    }
}

// Encodes whole frames from the queue; `last` also the rest.
std::string Encoder::Drain(bool last) {
    AVCodecContext* c = codec_.get();
    // With frames of 960 samples and 2500 queued, two frames go out and 580 samples wait for more
    // input. With `last` those 580 follow as a short frame.
    while (av::av_audio_fifo_size(fifo_.get()) >= frameSamples_ || (last && av::av_audio_fifo_size(fifo_.get()) > 0)) {
        const int samples = std::min(av::av_audio_fifo_size(fifo_.get()), frameSamples_);
        // A new frame each round, since the codec may still hold a reference to the one before.
        ffmpeg::Frame frame(av::av_frame_alloc());
        if (!frame) return "out of memory";
        frame->nb_samples = samples;
        frame->format = c->sample_fmt;
        frame->sample_rate = c->sample_rate;
        av::av_channel_layout_copy(&frame->ch_layout, &c->ch_layout);
        // The buffer is sized from the sample count, format and layout, so those are set first.
        if (int rc = av::av_frame_get_buffer(frame.get(), 0); rc < 0) return AvError(rc);
        if (av::av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->data), samples) != samples)
            return "audio queue read failed";
        frame->pts = nextPts_;
        nextPts_ += samples;
        if (std::string error = Send(frame.get()); !error.empty()) return error;
    }
    return {};
}

// Converts input frames (all of them, or null to flush the resampler) into the queue.
std::string Encoder::Feed(const uint8_t* data, int frames) {
    // An upper bound that includes what the resampler still holds from earlier calls. When
    // flushing, 0 means that nothing is left in it.
    const int room = av::swr_get_out_samples(resampler_.get(), frames);
    if (room < 0) return AvError(room);
    if (room == 0) return {};
    uint8_t** converted = nullptr;
    int lineSize = 0;
    AVCodecContext* c = codec_.get();
    if (int rc = av::av_samples_alloc_array_and_samples(&converted, &lineSize, c->ch_layout.nb_channels, room,
                                                        c->sample_fmt, 0);
        rc < 0)
        return AvError(rc);
    // The input is interleaved, so one pointer covers all its channels. A null array in its place
    // tells the resampler to give out what it holds back.
    const uint8_t* in[1] = {data};
    const int got = av::swr_convert(resampler_.get(), converted, room, data != nullptr ? in : nullptr, frames);
    std::string error;
    if (got < 0)
        error = AvError(got);
    else if (got > 0 && av::av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(converted), got) < got)
        error = "out of memory";
    // The samples are one block that the first pointer holds, so it is freed before the array of
    // pointers.
    av::av_freep(&converted[0]);
    av::av_freep(&converted);
    return error;
}

// Each part is encoded before the next is read, so less than one frame stays queued between parts.
// A part has at most 65536 frames, so its count fits an int.
std::string Encoder::Run(const std::string& path, SplitFormat format, const WAVEFORMATEX& pcm, uint64_t frames,
                         const FrameReader& read, const TransmissionTags& tags) {
    if (std::string error = Open(path, format, pcm, tags); !error.empty()) return error;
    std::vector<uint8_t> part;
    for (uint64_t at = 0; at < frames; at += kPartFrames) {
        const uint64_t count = std::min(kPartFrames, frames - at);
        if (std::string error = read(at, count, &part); !error.empty()) return error;
        if (std::string error = Feed(part.data(), static_cast<int>(count)); !error.empty()) return error;
        if (std::string error = Drain(false); !error.empty()) return error;
    }
    // The end is flushed in the order the samples travel: resampler into queue, queue into codec,
    // codec into muxer, then the trailer. In another order the last samples would be lost.
    if (std::string error = Feed(nullptr, 0); !error.empty()) return error;
    if (std::string error = Drain(true); !error.empty()) return error;
    if (std::string error = Send(nullptr); !error.empty()) return error;
    if (int rc = av::av_write_trailer(output_.get()); rc < 0) return AvError(rc);
    // Closed here and not left to the destructor, which drops the result: the last buffered bytes
    // are written now, and a full disk may show only here.
    if (int rc = av::avio_closep(&output_->pb); rc < 0) return AvError(rc);
    return {};
}

}  // namespace

// Cuts only the last extension: "calls/a.b.wav" gives "a.b". A name whose only dot is its first
// character is kept whole.
std::string RecordingName(const std::string& recordingPath) {
    std::string name = BaseOf(recordingPath);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// A start shorter than 19 characters (10 of date, a separator, 8 of time) is not taken apart but
// used as it stands.
std::string TransmissionTitle(const TransmissionTags& tags) {
    // The ISO start's date and time of day, without fraction or zone.
    constexpr size_t kDate = 10;
    constexpr size_t kTimeAt = 11;
    constexpr size_t kTime = 8;
    std::string title = tags.start.size() >= kTimeAt + kTime
        ? tags.start.substr(0, kDate) + " " + tags.start.substr(kTimeAt, kTime)
        : tags.start;
    return title + ", " + tags.duration + " s";
}

// Any other text, the empty one included, means both channels together. Upper and lower case
// count.
int ChannelNamed(const std::string& name) {
    return name == "Left" ? kLeftChannel : name == "Right" ? kRightChannel : kChannelsTogether;
}

const char* ChannelSuffix(int channel) { return channel == kLeftChannel ? "_L" : channel == kRightChannel ? "_R" : ""; }

// Finds each channel's peak over the whole transmission, then keeps the channels loud enough
// beside the reference. `channels` is changed only when every read succeeded, and then holds at
// least one.
std::string SpeakingChannels(const WAVEFORMATEX& stereo, uint64_t frames, const FrameReader& read, int opened,
                             std::vector<int>* channels) {
    // Crosstalk between two receivers on one input stays far below 12 dB
    // under the one that spoke; a signal both of them receive does not.
    constexpr uint64_t kSpokeRatio = 4;
    constexpr int kByteCentre = 128;
    uint32_t peaks[2] = {0, 0};
    std::vector<uint8_t> part;
    const bool bytes = stereo.wBitsPerSample == 8;
    for (uint64_t at = 0; at < frames; at += kPartFrames) {
        if (std::string error = read(at, std::min(kPartFrames, frames - at), &part); !error.empty()) return error;
        const size_t samples = bytes ? part.size() : part.size() / 2;
        for (size_t i = 0; i < samples; ++i) {
            int value = 0;
            if (bytes) {
                value = part[i] - kByteCentre;
            } else {
                int16_t sample = 0;
                std::memcpy(&sample, part.data() + 2 * i, sizeof sample);
                value = sample;
            }
            // Samples alternate between the two channels, so the even ones belong to the first
            // peak and the odd ones to the second. This relies on each part starting at a whole
            // frame.
            uint32_t& peak = peaks[i % 2];
            // Worked out in int, since -32768 has no positive counterpart in 16 bits; a peak can
            // be 32768.
            peak = std::max(peak, static_cast<uint32_t>(value < 0 ? -value : value));
        }
    }
    // If one channel opened the transmission, the other is measured against it, otherwise against
    // the louder of the two. With a reference of 20000 a peak of 5000 is kept (5000 * 4 = 20000),
    // one of 4999 is not.
    const uint32_t reference = opened == kChannelsTogether ? std::max(peaks[0], peaks[1]) : peaks[opened];
    channels->clear();
    // The opening channel is kept whatever its peak. The test for a peak above 0 keeps a silent
    // channel out when the reference is 0 as well.
    for (const int c : {kLeftChannel, kRightChannel})
        if (c == opened || (peaks[c] > 0 && peaks[c] * kSpokeRatio >= reference)) channels->push_back(c);
    if (channels->empty()) channels->push_back(kLeftChannel);  // silent on both: still one file
    return {};
}

// Packs one channel to the front of the same buffer. For 16-bit stereo the second channel's sample
// of frame 3 moves from byte 14 to byte 6. The target never passes the source, so going forward
// overwrites no sample still to be read.
void TakeChannel(const WAVEFORMATEX& stereo, int channel, std::vector<uint8_t>* frames) {
    const size_t sampleBytes = stereo.nBlockAlign / 2U;
    const size_t count = frames->size() / stereo.nBlockAlign;
    uint8_t* data = frames->data();
    for (size_t i = 0; i < count; ++i)
        std::memmove(data + i * sampleBytes, data + i * stereo.nBlockAlign + static_cast<size_t>(channel) * sampleBytes,
                     sampleBytes);
    frames->resize(count * sampleBytes);
}

WAVEFORMATEX OneChannelFormat(const WAVEFORMATEX& stereo) {
    return MakePcmFormat(stereo.nSamplesPerSec, 1, stereo.wBitsPerSample);
}

// Only these lower-case names are known. For any other, `*format` is left as it was.
bool ParseSplitFormat(const std::string& name, SplitFormat* format) {
    if (name == "wav")
        *format = SplitFormat::Wav;
    else if (name == "flac")
        *format = SplitFormat::Flac;
    else if (name == "mp3")
        *format = SplitFormat::Mp3;
    else if (name == "opus")
        *format = SplitFormat::Opus;
    else
        return false;
    return true;
}

const char* SplitExtension(SplitFormat format) {
    switch (format) {
    case SplitFormat::Wav: return ".wav";
    case SplitFormat::Flac: return ".flac";
    case SplitFormat::Mp3: return ".mp3";
    case SplitFormat::Opus: return ".opus";
    }
    return ".wav";
}

// WAV is written without FFmpeg, so it stays available where the library can't be loaded.
std::string SplitFormatUnavailable(SplitFormat format) {
    if (format == SplitFormat::Wav) return {};
    const Error ffmpeg = OpenFfmpeg();
    if (ffmpeg.ok()) return {};
    const char* name = format == SplitFormat::Flac ? "flac" : format == SplitFormat::Mp3 ? "mp3" : "opus";
    return std::string(name) + " needs FFmpeg, which can't be loaded: " + ffmpeg.message;
}

std::string TransmissionBaseName(int64_t epochMs) {
    int64_t seconds = epochMs / kMillisecondsPerSecond;
    // Division rounds towards zero, so times before the epoch need one second less: -1 ms gives 0
    // at first, and belongs to second -1.
    if (epochMs % kMillisecondsPerSecond < 0) --seconds;
    const auto t = static_cast<time_t>(seconds);
    tm fields{};
    // Local time can repeat, as when the clocks go back, so two transmissions may get the same
    // base name. The number FreeTransmissionPath adds tells them apart.
    localtime_r(&t, &fields);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", fields.tm_year + kTmYearBase, fields.tm_mon + 1,
                  fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
    return text;
}

std::string JsonPathFor(const std::string& audioPath) {
    const size_t dot = audioPath.rfind('.');
    const size_t slash = audioPath.rfind('/');
    // The dot must come after the last slash: "calls.d/a" becomes "calls.d/a.json" and not
    // "calls.json".
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (hasExtension ? audioPath.substr(0, dot) : audioPath) + ".json";
}

// Returns empty when all names up to _9999 are taken. The name is only found free, not reserved:
// if another file takes it before the write ends, the link in MoveIntoPlace fails instead of
// overwriting it.
std::string FreeTransmissionPath(const std::string& dir, const std::string& base, const char* extension) {
    for (int n = 1; n <= kMaxRepeatSuffix; ++n) {
        char suffix[16] = "";
        if (n >= kFirstRepeatSuffix) std::snprintf(suffix, sizeof suffix, "_%02d", n);
        std::string path = dir;
        path += "/" + base + suffix + extension;
        // Files that differ only in their audio extension share one .json, so "a.mp3" is not free
        // while "a.json" of an "a.wav" is there.
        if (!Exists(path) && !Exists(JsonPathFor(path))) return path;
    }
    return {};
}

std::string WriteTransmissionFile(const std::string& path, SplitFormat format, const WAVEFORMATEX& pcm, uint64_t frames,
                                  const FrameReader& read, const TransmissionTags& tags, Placement placement,
                                  Durability durability) {
    if (pcm.nBlockAlign == 0) return "no audio format";
    if (std::string why = SplitFormatUnavailable(format); !why.empty()) return "can't write '" + path + "': " + why;
    const std::string temporary = TemporaryPathFor(path);
    std::string error;
    if (format == SplitFormat::Wav) {
        error = WriteWav(temporary, pcm, frames, read, tags, durability);
    } else {
        Encoder encoder;
        error = encoder.Run(temporary, format, pcm, frames, read, tags);
        // A successful Run has closed the file, so all its bytes have reached the system and can
        // be synced.
        if (error.empty() && durability == Durability::Synced) error = SyncDataAt(temporary);
    }
    if (!error.empty()) {
        ::unlink(temporary.c_str());
        return "can't write '" + path + "': " + error;
    }
    return MoveIntoPlace(temporary, path, placement);
}

// Takes the same way as the audio: hidden temporary, optional sync, then the name. Messages give
// the target's path, since the temporary is gone by then.
std::string WriteTextFile(const std::string& path, const std::string& text, Placement placement,
                          Durability durability) {
    const std::string temporary = TemporaryPathFor(path);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return "can't create '" + path + "': " + std::strerror(errno);
    std::string error = WriteAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (error.empty() && durability == Durability::Synced) error = SyncData(fd);
    if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
    if (!error.empty()) {
        ::unlink(temporary.c_str());
        return "can't write '" + path + "': " + error;
    }
    return MoveIntoPlace(temporary, path, placement);
}

// A file's name is kept in its folder, so syncing the file alone may not save the name from a
// power cut. The writers above leave this to their caller, who can call it once for several files.
// A failure is not reported.
void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Takes apart what TemporaryPathFor puts together. ".tessaly-812-3-a-b.wav" gives 812 and
// "a-b.wav": only the first two hyphens after the prefix separate, so a target may have its own.
// The outputs are set only when the whole name fits.
bool ParseTemporaryName(const std::string& name, long* writer, std::string* target) {
    const size_t prefix = std::strlen(kTemporaryPrefix);
    if (name.compare(0, prefix, kTemporaryPrefix) != 0) return false;
    const size_t pidEnd = name.find('-', prefix);
    if (pidEnd == std::string::npos) return false;
    const size_t countEnd = name.find('-', pidEnd + 1);
    if (countEnd == std::string::npos) return false;
    // As getpid() and the counter print them: no sign, no leading zero.
    constexpr size_t kMaxPidDigits = 7;  // the system's largest, 4194304
    constexpr size_t kMaxCountDigits = 10;
    const std::string pid = name.substr(prefix, pidEnd - prefix);
    const std::string count = name.substr(pidEnd + 1, countEnd - pidEnd - 1);
    // The limit of seven digits also keeps the number within what stol can return. A name that
    // ends right after the counter has no target and is refused.
    if (!AllDigits(pid, 1, kMaxPidDigits) || pid[0] == '0' || !AllDigits(count, 1, kMaxCountDigits) ||
        count[0] == '0' || countEnd + 1 >= name.size())
        return false;
    *writer = std::stol(pid);
    *target = name.substr(countEnd + 1);
    return true;
}

bool IsTransmissionFileName(const std::string& name) {
    // "YYYYMMDD-HHMMSS" as TransmissionBaseName writes it.
    constexpr size_t kDateDigits = 8;
    constexpr size_t kBaseLength = kDateDigits + 1 + 6;
    constexpr size_t kMaxRepeatDigits = 4;
    // Only the shape is checked, not whether such a day or time exists.
    if (name.size() < kBaseLength || !AllDigits(name.substr(0, kDateDigits), kDateDigits, kDateDigits) ||
        name[kDateDigits] != '-' || !AllDigits(name.substr(kDateDigits + 1, 6), 6, 6))
        return false;
    // Everything from the first dot on counts as the extension, so "….wav.bak" is refused.
    const size_t dot = name.find('.', kBaseLength);
    if (dot == std::string::npos) return false;
    std::string rest = name.substr(kBaseLength, dot - kBaseLength);
    // "_02" .. "_9999", as PlanSplitFiles and FreeTransmissionPath number them.
    if (rest.size() >= 3 && rest[0] == '_' && rest[1] >= '0' && rest[1] <= '9') {
        // Counts the underscore too: for "_02_L" it ends at 3, which gives the number "02" and
        // leaves "_L" for the channel.
        size_t digits = 1;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        const std::string number = rest.substr(1, digits - 1);
        // Accepts just what "_%02d" prints from 2 to 9999: "_01" is too low, "_002" has a zero too
        // many and "_10000" a digit too many.
        if (!AllDigits(number, 2, kMaxRepeatDigits) || std::stoi(number) < kFirstRepeatSuffix ||
            (number.size() > 2 && number[0] == '0'))
            return false;
        rest = rest.substr(digits);
    }
    if (!rest.empty() && rest != ChannelSuffix(kLeftChannel) && rest != ChannelSuffix(kRightChannel)) return false;
    const std::string extension = name.substr(dot);
    if (extension == ".json") return true;
    for (const SplitFormat format : {SplitFormat::Wav, SplitFormat::Flac, SplitFormat::Mp3, SplitFormat::Opus})
        if (extension == SplitExtension(format)) return true;
    return false;
}

namespace {

// Takes exactly four characters, without an ending zero, as RIFF ids have none.
void AppendId(std::vector<uint8_t>* out, const char* id) { out->insert(out->end(), id, id + 4); }

void Append32(std::vector<uint8_t>* out, uint32_t v) {
    uint8_t b[4];
    Put32(b, v);
    out->insert(out->end(), b, b + 4);
}

// One INFO text: its id, its size with the ending zero, the text, and a
// pad byte to keep the next one on an even offset.
void AppendInfoText(std::vector<uint8_t>* out, const char* id, const std::string& text) {
    AppendId(out, id);
    // The pad byte is not part of this size: "abcd" is stored as 5 with one pad byte after it,
    // "abc" as 4 with none.
    Append32(out, static_cast<uint32_t>(text.size() + 1));
    out->insert(out->end(), text.begin(), text.end());
    out->push_back(0);
    if ((text.size() + 1) % 2 != 0) out->push_back(0);
}

// The LIST/INFO chunk of the tags, whole.
std::vector<uint8_t> InfoChunk(const TransmissionTags& tags) {
    // The title is always there, album and log only when they hold text. Each text has an even
    // length, so the chunk has one too and what follows it stays aligned.
    std::vector<uint8_t> texts;
    AppendId(&texts, "INFO");
    AppendInfoText(&texts, "INAM", TransmissionTitle(tags));
    if (!tags.album.empty()) AppendInfoText(&texts, "IPRD", tags.album);
    if (!tags.log.empty()) AppendInfoText(&texts, "ICMT", tags.log);
    std::vector<uint8_t> chunk;
    AppendId(&chunk, "LIST");
    // Counts the "INFO" id and the texts, but not the 8 bytes of the chunk's own id and size.
    Append32(&chunk, static_cast<uint32_t>(texts.size()));
    chunk.insert(chunk.end(), texts.begin(), texts.end());
    return chunk;
}

}  // namespace

// Serves both the writing of a file and the later check of it, which compares the header byte for
// byte. Any change here makes WAV files written before it count as damaged.
bool TransmissionWavHeader(const WAVEFORMATEX& pcm, uint64_t frames, const TransmissionTags& tags,
                           std::vector<uint8_t>* header) {
    constexpr size_t kFormatEnd = 36;  // RIFF head and fmt chunk
    // The tags come from a log line: kept to a size no header need fear.
    constexpr size_t kMaxInfoBytes = 4096;
    std::vector<uint8_t> info = InfoChunk(tags);
    // Tags that are too long are dropped as a whole, since cutting the chunk would leave its sizes
    // wrong. The audio is still written.
    if (info.size() > kMaxInfoBytes) info.clear();
    const uint64_t bytes = frames * pcm.nBlockAlign;
    // WAV sizes are 32-bit fields. The header's share is taken off the limit rather than added to
    // `bytes`, and the 8 bytes not counted in the RIFF size leave room for the pad.
    if (bytes > std::numeric_limits<uint32_t>::max() - kWavHeaderBytes - info.size()) return false;
    header->assign(static_cast<size_t>(kWavHeaderBytes), 0);
    uint8_t* h = header->data();
    std::memcpy(h, "RIFF", 4);  // NOLINT(bugprone-not-null-terminated-result): chunk ids, not strings
    // The file's size without its first 8 bytes: 3 bytes of samples and no INFO chunk give 3 + 44
    // - 8 + 1 = 40, for a file of 48.
    Put32(h + 4, static_cast<uint32_t>(bytes + kWavHeaderBytes + info.size() - 8 + (bytes & 1)));
    std::memcpy(h + 8, "WAVEfmt ", 8);  // NOLINT(bugprone-not-null-terminated-result)
    Put32(h + 16, 16);
    Put16(h + 20, WAVE_FORMAT_PCM);
    Put16(h + 22, pcm.nChannels);
    Put32(h + 24, pcm.nSamplesPerSec);
    Put32(h + 28, pcm.nSamplesPerSec * pcm.nBlockAlign);
    Put16(h + 32, pcm.nBlockAlign);
    Put16(h + 34, pcm.wBitsPerSample);
    std::memcpy(h + 36, "data", 4);  // NOLINT(bugprone-not-null-terminated-result)
    // The samples alone: the pad byte counts in the RIFF size above but not in this one.
    Put32(h + 40, static_cast<uint32_t>(bytes));
    // Put in last, because the offsets above are those of the plain header. It may move the
    // buffer, so `h` must not be used after it.
    header->insert(header->begin() + kFormatEnd, info.begin(), info.end());
    return true;
}
