// SPDX-License-Identifier: GPL-3.0-or-later
#include "transmissions/recording_pcm.h"

#include "transmissions/ffmpeg_handles.h"
#include "platform/acm.h"
#include "platform/wav_chunks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Serves a recording's audio as PCM frames by number, whatever the file's own encoding. Open
// parses the RIFF header with ReadWavLayout and either keeps the recording's descriptor, when its
// PCM can be used directly, or has Decode convert the audio into a temporary file. Both routes end
// in the same state: a descriptor, the byte offset of frame 0, a frame count and a format. Read
// works from those four alone, so it needs a successful Open first and does not care which route
// was taken.
constexpr size_t kPcmFormatBytes = 16;

// Reads exactly `bytes` or fails: short reads are continued, and reaching the end of the file
// early counts as failure. pread leaves the descriptor's own position alone.
bool ReadAt(int fd, uint64_t offset, void* data, size_t bytes) {
    auto* p = static_cast<uint8_t*>(data);
    while (bytes > 0) {
        const ssize_t n = ::pread(fd, p, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        offset += static_cast<uint64_t>(n);
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

std::string AvError(int code) { return ffmpeg::ErrorText(code); }

// A converter from the decoder's samples to `want`; empty or why not.
std::string OpenResampler(AVCodecContext* decoder, const WAVEFORMATEX& want, ffmpeg::Resampler* resampler) {
    // The output is packed (U8 or S16, not the planar variants), so the converter writes one
    // interleaved buffer. Decode relies on this when it passes a single output pointer.
    AVChannelLayout outLayout{};
    av::av_channel_layout_default(&outLayout, want.nChannels);
    const AVSampleFormat outFormat = want.wBitsPerSample == 8 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_S16;
    SwrContext* raw = nullptr;
    int rc = av::swr_alloc_set_opts2(&raw, &outLayout, outFormat, static_cast<int>(want.nSamplesPerSec),
                                     &decoder->ch_layout, decoder->sample_fmt, decoder->sample_rate, 0, nullptr);
    av::av_channel_layout_uninit(&outLayout);
    if (rc < 0) return AvError(rc);
    // Ownership passes before swr_init, so a failed init still frees the context.
    resampler->reset(raw);
    if ((rc = av::swr_init(raw)) < 0) return AvError(rc);
    return {};
}

bool SameFormat(const WAVEFORMATEX& a, const WAVEFORMATEX& b) {
    return a.nChannels == b.nChannels && a.nSamplesPerSec == b.nSamplesPerSec && a.wBitsPerSample == b.wBitsPerSample;
}

}  // namespace

bool ReadWavLayout(int fd, WavLayout* layout) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    const auto fileBytes = static_cast<uint64_t>(st.st_size);
    // Any format tag: a compressed recording is decoded, not refused here.
    const auto checkFmt = [layout](const uint8_t* fmt, uint32_t bytes) {
        // Only the 16 bytes common to every fmt record are copied. cbSize lies beyond them and is
        // zeroed, since the extra bytes it would announce are not kept.
        if (bytes < kPcmFormatBytes) return Failure(kCauseInvalidFile);
        std::memcpy(&layout->format, fmt, kPcmFormatBytes);
        layout->format.cbSize = 0;
        return Error{};
    };
    // The callers say what they could not read.
    const Result<WavChunks> read = ReadWavChunks(fd, fileBytes, checkFmt);
    if (read.failed()) return false;
    const WavChunks& chunks = read.value();
    // A recording cut off before its close has sizes that lag behind; what
    // the file holds counts.
    layout->dataOffset = chunks.dataOffset;
    layout->dataBytes = chunks.dataBytes;
    // A size of 0 or 0xFFFFFFFF means the header was never completed, so the data runs to the end
    // of the file: with data at byte 44 of a 16044-byte file, 16000 bytes.
    if (chunks.dataSize == 0 || chunks.dataSize == 0xFFFFFFFFu) layout->dataBytes = fileBytes - chunks.dataOffset;
    return true;
}

RecordingPcm::~RecordingPcm() {
    if (fd_ >= 0) ::close(fd_);
}

std::string RecordingPcm::Open(const std::string& path, const std::optional<WAVEFORMATEX>& want) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "can't open '" + path + "': " + std::strerror(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return "'" + path + "' is not a regular file";
    }
    WavLayout layout;
    if (!ReadWavLayout(fd, &layout)) {
        ::close(fd);
        return "'" + path + "' is not a WAV recording (no RIFF WAVE header with fmt and data chunks)";
    }
    const WAVEFORMATEX& f = layout.format;
    // The block align must agree with channels and width, as 2 * 16 / 8 = 4 for 16-bit stereo.
    // This also keeps it from being zero in the division below.
    const bool pcm = f.wFormatTag == WAVE_FORMAT_PCM && (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) &&
        (f.nChannels == 1 || f.nChannels == 2) && f.nSamplesPerSec != 0 &&
        f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8;
    // PCM in a format other than `want` is not taken directly; it goes on to Decode, like
    // compressed audio.
    if (pcm && (!want || SameFormat(*want, f))) {
        // From here the object owns the descriptor, and the destructor closes it.
        fd_ = fd;
        format_ = MakePcmFormat(f.nSamplesPerSec, f.nChannels, f.wBitsPerSample);
        dataOffset_ = layout.dataOffset;
        // Whole frames only: 16001 bytes of 16-bit mono give 8000 frames, and the odd byte is
        // ignored.
        frames_ = layout.dataBytes / format_.nBlockAlign;
        return {};
    }
    ::close(fd);
    // Must come before the delay is worked out, which divides by the file's rate.
    if (f.nChannels == 0 || f.nChannels > 2 || f.nSamplesPerSec == 0)
        return "'" + path + "' is not a recording of ours (" + std::to_string(f.nChannels) + " channels, " +
            std::to_string(f.nSamplesPerSec) + " Hz)";
    WAVEFORMATEX target = want ? *want : MakePcmFormat(f.nSamplesPerSec, f.nChannels, 16);
    // Rate and sample width may be converted, but channels are never mixed or split.
    if (target.nChannels != f.nChannels)
        return "the index does not match '" + path + "': the file has " + std::to_string(f.nChannels) + " channels";
    // An MP3 encoder starts with a delay that decoders give out as silence;
    // the frames the index counts begin after it.
    const uint64_t delay = uint64_t{AcmStartDelayFrames(f)} * target.nSamplesPerSec / f.nSamplesPerSec;
    return Decode(path, target, delay);
}

std::string RecordingPcm::Decode(const std::string& path, const WAVEFORMATEX& want, uint64_t skipFrames) {
    if (const Error ffmpeg = OpenFfmpeg(); ffmpeg.failed())
        return "'" + path + "' is compressed; decoding it needs FFmpeg, which can't be loaded: " + ffmpeg.message;
    AVFormatContext* raw = nullptr;
    if (int rc = av::avformat_open_input(&raw, path.c_str(), nullptr, nullptr); rc < 0)
        return "FFmpeg can't open '" + path + "': " + AvError(rc);
    // Owns the opened input, so each early return below releases it.
    ffmpeg::Input input(raw);
    if (int rc = av::avformat_find_stream_info(raw, nullptr); rc < 0)
        return "FFmpeg can't read '" + path + "': " + AvError(rc);
    const AVCodec* codec = nullptr;
    const int streamIndex = av::av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (streamIndex < 0 || codec == nullptr) return "FFmpeg has no decoder for the audio of '" + path + "'";
    ffmpeg::Codec decoder(av::avcodec_alloc_context3(codec));
    if (!decoder) return "out of memory";
    av::avcodec_parameters_to_context(decoder.get(), raw->streams[streamIndex]->codecpar);
    if (int rc = av::avcodec_open2(decoder.get(), codec, nullptr); rc < 0)
        return "FFmpeg can't decode '" + path + "': " + AvError(rc);

    FILE* spool = std::tmpfile();
    if (spool == nullptr) return std::string("no temporary file for decoding: ") + std::strerror(errno);
    std::unique_ptr<FILE, int (*)(FILE*)> spoolCloser(spool, std::fclose);

    ffmpeg::Resampler resampler;
    if (std::string error = OpenResampler(decoder.get(), want, &resampler); !error.empty()) return error;
    SwrContext* rawResampler = resampler.get();

    ffmpeg::Packet packet(av::av_packet_alloc());
    ffmpeg::Frame frame(av::av_frame_alloc());
    if (!packet || !frame) return "out of memory";
    std::vector<uint8_t> converted;
    uint64_t frames = 0;
    // Converts one decoded frame and appends it to the spool. `room` is an upper bound that
    // includes samples the resampler still holds; only the `got` frames really produced are
    // written and counted. Null input with 0 samples drains what is held.
    const auto convert = [&](const uint8_t** in, int inSamples) -> std::string {
        const int room = av::swr_get_out_samples(rawResampler, inSamples);
        if (room <= 0) return {};
        converted.resize(static_cast<size_t>(room) * want.nBlockAlign);
        uint8_t* out[1] = {converted.data()};
        const int got = av::swr_convert(rawResampler, out, room, in, inSamples);
        if (got < 0) return AvError(got);
        const size_t bytes = static_cast<size_t>(got) * want.nBlockAlign;
        if (std::fwrite(converted.data(), 1, bytes, spool) != bytes)
            return std::string("temporary file: ") + std::strerror(errno);
        frames += static_cast<uint64_t>(got);
        return {};
    };
    // Takes every frame the decoder has ready. EAGAIN means it wants another packet, EOF that it
    // has been drained; neither is an error.
    const auto receive = [&]() -> std::string {
        for (;;) {
            const int r = av::avcodec_receive_frame(decoder.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
            if (r < 0) return "decoding '" + path + "': " + AvError(r);
            std::string error = convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
            av::av_frame_unref(frame.get());
            if (!error.empty()) return error;
        }
    };
    // Any negative result ends the loop, and the audio decoded up to there is kept.
    while (av::av_read_frame(raw, packet.get()) >= 0) {
        std::string error;
        if (packet->stream_index == streamIndex) {
            if (int r = av::avcodec_send_packet(decoder.get(), packet.get()); r < 0 && r != AVERROR(EAGAIN))
                error = "decoding '" + path + "': " + AvError(r);
            if (error.empty()) error = receive();
        }
        av::av_packet_unref(packet.get());
        if (!error.empty()) return error;
    }
    // The order matters: the null packet makes the decoder release its delayed frames, and only
    // after those have passed through the resampler can its own tail be drained. Otherwise the end
    // of the audio would be lost.
    av::avcodec_send_packet(decoder.get(), nullptr);
    if (std::string error = receive(); !error.empty()) return error;
    if (std::string error = convert(nullptr, 0); !error.empty()) return error;
    // Read uses the descriptor and bypasses stdio, so buffered bytes must reach the file first.
    if (std::fflush(spool) != 0) return std::string("temporary file: ") + std::strerror(errno);

    // The duplicate keeps the unnamed file alive after spoolCloser closes the stream on return.
    fd_ = ::dup(fileno(spool));
    if (fd_ < 0) return std::string("temporary file: ") + std::strerror(errno);
    format_ = want;
    // A delay longer than the audio leaves 0 frames instead of wrapping below zero: with 500 to
    // skip and 300 decoded, 300 are skipped.
    skipFrames = std::min(skipFrames, frames);
    dataOffset_ = skipFrames * want.nBlockAlign;
    frames_ = frames - skipFrames;
    decoded_ = true;
    return {};
}

std::string RecordingPcm::Read(uint64_t offset, uint64_t count, std::vector<uint8_t>* out) const {
    // Compared by subtraction, because offset + count could overflow. With 100 frames, offset 90
    // and count 20 is refused as 20 > 10, while offset 100 and count 0 gives an empty result.
    if (offset > frames_ || count > frames_ - offset) return "slice beyond the end of the audio";
    out->resize(static_cast<size_t>(count) * format_.nBlockAlign);
    if (!ReadAt(fd_, dataOffset_ + offset * format_.nBlockAlign, out->data(), out->size()))
        return std::string("read failed: ") + std::strerror(errno);
    return {};
}
