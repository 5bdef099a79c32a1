// SPDX-License-Identifier: GPL-3.0-or-later
#include "transmissions/transmission_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "transmissions/ffmpeg_handles.h"

namespace {

// Tells whether a file on disk is the one the recording would give, and keeps two results apart:
// `damage` says what is wrong with the file, the returned text why it could not be judged. The
// file is opened once to learn its type and size. A WAV file is then compared byte for byte
// through that descriptor with a rebuilt header and freshly read samples. A coded file is closed
// and decoded by path through FFmpeg, where only its container, channels and length are compared.
constexpr uint64_t kPartFrames = 65536;  // frames compared at a time
constexpr uint64_t kMillisecondsPerSecond = 1000;

// Fills the whole buffer or fails: pread may give fewer bytes than asked, so it goes on where the
// last call stopped. A file that ends early counts as a failure too.
bool ReadAt(int fd, uint64_t offset, uint8_t* data, size_t bytes) {
    while (bytes > 0) {
        const ssize_t n = ::pread(fd, data, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        offset += static_cast<uint64_t>(n);
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

std::string Seconds(uint64_t samples, uint64_t rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(samples) / static_cast<double>(rate));
    return text;
}

std::string CheckWav(int fd, uint64_t sizeBytes, const WAVEFORMATEX& pcm, uint64_t frames, const FrameReader& read,
                     const TransmissionTags& tags, std::string* damage) {
    std::vector<uint8_t> header;
    if (!TransmissionWavHeader(pcm, frames, tags, &header)) return "slice too large for a WAV file";
    const uint64_t dataBytes = frames * pcm.nBlockAlign;
    // RIFF pads an odd data chunk to an even length: behind a header of 44 bytes, 3 bytes of
    // samples make a file of 44 + 3 + 1 = 48.
    const uint64_t expectedBytes = header.size() + dataBytes + (dataBytes & 1);
    if (sizeBytes != expectedBytes) {
        *damage = std::to_string(sizeBytes) + " bytes where " + std::to_string(expectedBytes) + " belong";
        return {};
    }
    std::vector<uint8_t> got(header.size());
    if (!ReadAt(fd, 0, got.data(), got.size())) {
        *damage = std::string("can't read it: ") + std::strerror(errno);
        return {};
    }
    if (got != header) {
        *damage = "its header is not this transmission's";
        return {};
    }
    std::vector<uint8_t> want;
    for (uint64_t at = 0; at < frames; at += kPartFrames) {
        // The last part is the shorter one: 100000 frames are compared as 65536 and then 34464. An
        // error here is about the recording, so it is returned and `damage` stays empty.
        if (std::string error = read(at, std::min(kPartFrames, frames - at), &want); !error.empty()) return error;
        got.resize(want.size());
        if (!ReadAt(fd, header.size() + at * pcm.nBlockAlign, got.data(), got.size())) {
            *damage = std::string("can't read it: ") + std::strerror(errno);
            return {};
        }
        if (got != want) {
            // The mismatch is a byte's place in this part. Byte 10 with frames of 4 bytes lies in
            // frame 2, which in the second part is frame 65538 of the file.
            const auto first =
                static_cast<uint64_t>(std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin());
            *damage = "its samples from frame " + std::to_string(at + first / pcm.nBlockAlign) +
                " on are not this transmission's";
            return {};
        }
    }
    return {};
}

// What is wrong with a coded file, or empty: decoded to its end, its
// samples counted.
std::string CodedDamage(const std::string& path, SplitFormat format, const WAVEFORMATEX& pcm, uint64_t frames) {
    const char* container = format == SplitFormat::Flac ? "flac" : format == SplitFormat::Mp3 ? "mp3" : "ogg";
    AVFormatContext* raw = nullptr;
    // FFmpeg frees the context itself when the open fails, so `input` takes it over only after a
    // success.
    if (int rc = av::avformat_open_input(&raw, path.c_str(), nullptr, nullptr); rc < 0)
        return "FFmpeg can't open it: " + ffmpeg::ErrorText(rc);
    ffmpeg::Input input(raw);
    // Without this test an audio file of another kind could decode well and pass on its length
    // alone.
    if (std::strcmp(raw->iformat->name, container) != 0) return std::string("it is not a file of ") + container;
    if (int rc = av::avformat_find_stream_info(raw, nullptr); rc < 0)
        return "FFmpeg can't read it: " + ffmpeg::ErrorText(rc);
    const AVCodec* codec = nullptr;
    const int stream = av::av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream < 0 || codec == nullptr) return "it holds no audio FFmpeg can decode";
    const AVCodecParameters* parameters = raw->streams[stream]->codecpar;
    if (parameters->ch_layout.nb_channels != pcm.nChannels)
        return std::to_string(parameters->ch_layout.nb_channels) + " channels where " + std::to_string(pcm.nChannels) +
            " belong";
    ffmpeg::Codec decoder(av::avcodec_alloc_context3(codec));
    ffmpeg::Packet packet(av::av_packet_alloc());
    ffmpeg::Frame frame(av::av_frame_alloc());
    if (!decoder || !packet || !frame) return "out of memory";
    av::avcodec_parameters_to_context(decoder.get(), parameters);
    if (int rc = av::avcodec_open2(decoder.get(), codec, nullptr); rc < 0)
        return "FFmpeg can't decode it: " + ffmpeg::ErrorText(rc);
    uint64_t samples = 0;
    // Empties the decoder: EAGAIN means it wants another packet, EOF that it has been flushed. It
    // runs after each packet, so the decoder has room for the next one. The count is per channel,
    // as `frames` is.
    const auto receive = [&]() -> std::string {
        for (;;) {
            const int rc = av::avcodec_receive_frame(decoder.get(), frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
            if (rc < 0) return "it does not decode: " + ffmpeg::ErrorText(rc);
            samples += static_cast<uint64_t>(frame->nb_samples);
            av::av_frame_unref(frame.get());
        }
    };
    for (;;) {
        const int rc = av::av_read_frame(raw, packet.get());
        if (rc == AVERROR_EOF) break;
        if (rc < 0) return "FFmpeg can't read it: " + ffmpeg::ErrorText(rc);
        std::string error;
        if (packet->stream_index == stream) {
            if (int sent = av::avcodec_send_packet(decoder.get(), packet.get()); sent < 0 && sent != AVERROR(EAGAIN))
                error = "it does not decode: " + ffmpeg::ErrorText(sent);
            if (error.empty()) error = receive();
        }
        av::av_packet_unref(packet.get());
        if (!error.empty()) return error;
    }
    // The null packet says that no more input comes. The decoder then gives out the frames it
    // still holds, which would otherwise be missing from the count.
    av::avcodec_send_packet(decoder.get(), nullptr);
    if (std::string error = receive(); !error.empty()) return error;
    // Counted in the file's own rate: Opus and MP3 take the nearest one they support.
    const auto rate = static_cast<uint64_t>(std::max(decoder->sample_rate, 1));
    // With 80000 frames recorded at 8000 Hz and a decoder giving 48000 Hz, 480000 samples are
    // expected, give or take 48.
    const uint64_t expected = frames * rate / pcm.nSamplesPerSec;
    const uint64_t slack = rate / kMillisecondsPerSecond;
    // The slack is added on both sides, not subtracted from `expected`: these are unsigned, and a
    // very short length would wrap round.
    if (samples + slack < expected || samples > expected + slack)
        return "it decodes to " + Seconds(samples, rate) + " of audio, where " + Seconds(expected, rate) + " belong";
    return {};
}

}  // namespace

std::string CheckTransmissionFile(const std::string& path, SplitFormat format, const WAVEFORMATEX& pcm, uint64_t frames,
                                  const FrameReader& read, const TransmissionTags& tags, std::string* damage) {
    damage->clear();
    // Both serve as divisors further down.
    if (pcm.nBlockAlign == 0 || pcm.nSamplesPerSec == 0) return "no audio format";
    // Not blocking: a FIFO put there would hold the split up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // A missing file is damage, not a failed check, and so is a symbolic link, which O_NOFOLLOW
    // refuses to open.
    if (fd < 0) {
        *damage = std::string("can't open it: ") + std::strerror(errno);
        return {};
    }
    struct stat st {};
    std::string error;
    // Asked of the open descriptor and not of the path, so the answer is about the very file that
    // is read.
    if (::fstat(fd, &st) != 0)
        *damage = std::string("can't read it: ") + std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        *damage = "it is not a regular file";
    else if (format == SplitFormat::Wav)
        error = CheckWav(fd, static_cast<uint64_t>(st.st_size), pcm, frames, read, tags, damage);
    else if (st.st_size == 0)
        *damage = "it is empty";
    ::close(fd);
    if (!error.empty() || !damage->empty() || format == SplitFormat::Wav) return error;
    // Without FFmpeg nothing can be said about a coded file, so this is returned as a failed check
    // and not as damage.
    if (std::string why = SplitFormatUnavailable(format); !why.empty()) return why;
    *damage = CodedDamage(path, format, pcm, frames);
    return {};
}
