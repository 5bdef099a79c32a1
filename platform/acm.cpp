// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/acm.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/ffmpeg.h"

namespace {

// Offers the audio formats a PCM source can be recorded in and converts PCM to them with FFmpeg's
// resampler and encoders, behind calls shaped like the Windows Audio Compression Manager. One
// static catalogue feeds everything: enumeration builds a format record for each entry the source
// converts to, and a stream opens only for a destination equal to such a record byte for byte. In
// a stream, source bytes pass through the resampler, for codecs then through a FIFO and the
// encoder, and collect in a pending buffer that is copied to the caller. The order is open, size,
// prepare, convert, unprepare, close, with the end flag on the last convert. Open streams are
// registered in a process-wide set, and a handle outside it is refused.
enum class Codec { Pcm, ImaAdpcm, MsAdpcm, Alaw, Mulaw, Gsm610, Mp3 };

// One entry of the catalogue. PCM entries carry their own rate and bits;
// codecs run at the source's rate unless they fix one (GSM 6.10).
struct Offer {
    Codec codec;
    // The key that AcmFormatByName compares in full and AcmFormatNames lists, so it has to be
    // unique in the catalogue.
    std::string name;
    uint32_t rate = 0;  // PCM only: target rate
    uint16_t bits = 0;  // PCM only: target bits
    uint32_t bitsPerSecond = 0;  // MP3 only
};

constexpr std::array<uint32_t, 6> kPcmRates = {8000, 11025, 22050, 32000, 44100, 48000};
constexpr std::array<uint16_t, 2> kPcmBits = {8, 16};
constexpr std::array<uint32_t, 3> kMp3KiloBits = {32, 64, 128};
// The encoder runs at the source's own rate, so a source at a rate not listed here is offered no
// MP3 at all.
constexpr std::array<uint32_t, 9> kMp3Rates = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
// The lowest rates use MPEG-2.5, whose bitrate table ends at 64 kbit/s.
constexpr uint32_t kMp3LowRateLimit = 16000;
constexpr uint32_t kMp3LowRateMaxBitsPerSecond = 64000;
// From this rate up an MP3 frame holds 1152 samples per channel, below it 576.
constexpr uint32_t kMpeg1MinRate = 32000;
constexpr uint32_t kMp3Mpeg1FrameSamples = 1152;
constexpr uint32_t kMp3Mpeg2FrameSamples = 576;
constexpr uint16_t kMpegLayer3IdMpeg = 1;
constexpr uint32_t kMpegLayer3FlagPaddingIso = 0;
// Every MP3 record carries this constant, whichever encoder is installed. The delay that the
// held-back count works with is read from the opened encoder instead.
constexpr uint16_t kMpegLayer3CodecDelay = 1393;

constexpr uint32_t kMinSourceRate = 1000;
constexpr uint32_t kMaxSourceRate = 192000;

// ADPCM blocks are 256 bytes per channel, doubled per octave above 11025 Hz
// (a power of two, as the encoder requires).
constexpr uint32_t kAdpcmBlockBytesPerChannel = 256;
constexpr uint32_t kAdpcmRateStep = 11025;
constexpr uint16_t kImaHeaderBytesPerChannel = 4;
constexpr uint16_t kImaHeaderSamples = 1;  // the header's starting sample
constexpr uint16_t kMsHeaderBytesPerChannel = 7;
constexpr uint16_t kMsHeaderSamples = 2;  // the header's two starting samples
constexpr uint16_t kAdpcmBits = 4;
// The predictor pairs an MS ADPCM record lists for the decoder. Their number also sets the size of
// the record's extra bytes.
constexpr std::array<std::array<int16_t, 2>, 7> kMsAdpcmCoefficients = {
    {{256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232}}};

constexpr uint32_t kGsmRate = 8000;
constexpr uint16_t kGsmBlockAlign = 65;
constexpr uint16_t kGsmSamplesPerBlock = 320;
// Follows from the three values above: 8000 samples / 320 per block = 25 blocks a second, times 65
// bytes = 1625.
constexpr uint32_t kGsmAvgBytesPerSec = 1625;

// Extra bytes are laid down directly behind the struct, so its size in memory has to be the size
// of the record's fixed part.
constexpr size_t kFormatRecordBytes = sizeof(WAVEFORMATEX);
// Two bytes for the samples per block, two for the number of pairs, then four for each pair: 4 + 4
// * 7 = 32.
constexpr uint16_t kMsAdpcmExtraBytes = 4 + 4 * kMsAdpcmCoefficients.size();  // 32
// MS ADPCM has the longest extra part (IMA ADPCM and GSM 6.10 need 2 bytes, MP3 needs 12). A new
// codec with a longer one must raise this, because acmMetrics reports it and acmStreamOpen refuses
// anything above it.
constexpr uint16_t kMaxExtraBytes = kMsAdpcmExtraBytes;

// A-law and mu-law have one-sample blocks: everything given is encoded at
// once, in pieces of this many frames.
constexpr int kVariableFramePiece = 4096;
// Frames an MP3 encoder may hold back and give out in one later call.
constexpr uint64_t kMp3HeldFrames = 8;
// Source frames that the resampler's flush may add at the end.
constexpr uint64_t kResamplerFlushFrames = 64;

// Built once, at first use, and not changed afterwards. The order counts: formats and tags are
// enumerated in it, and the searches take the first entry that matches.
const std::vector<Offer>& Catalogue() {
    static const std::vector<Offer> offers = [] {
        std::vector<Offer> v;
        for (uint32_t rate : kPcmRates)
            for (uint16_t bits : kPcmBits)
                v.push_back({Codec::Pcm, "pcm-" + std::to_string(rate) + "-" + std::to_string(bits), rate, bits, 0});
        // Codec entries leave rate and bits at 0; BuildRecord takes the rate from the source or
        // from the codec.
        v.push_back({Codec::ImaAdpcm, "ima-adpcm"});
        v.push_back({Codec::MsAdpcm, "ms-adpcm"});
        v.push_back({Codec::Alaw, "alaw"});
        v.push_back({Codec::Mulaw, "mulaw"});
        v.push_back({Codec::Gsm610, "gsm610"});
        for (uint32_t kbit : kMp3KiloBits)
            v.push_back({Codec::Mp3, "mp3-" + std::to_string(kbit) + "k", 0, 0, kbit * 1000});
        return v;
    }();
    return offers;
}

// Null means that the libraries could not be opened or have no such encoder. PCM returns before
// the libraries are touched, so listing PCM formats does not load them.
const AVCodec* FindEncoder(Codec codec) {
    if (codec == Codec::Pcm || OpenFfmpeg().failed()) return nullptr;
    switch (codec) {
    case Codec::Pcm: return nullptr;
    case Codec::ImaAdpcm: return av::avcodec_find_encoder(AV_CODEC_ID_ADPCM_IMA_WAV);
    case Codec::MsAdpcm: return av::avcodec_find_encoder(AV_CODEC_ID_ADPCM_MS);
    case Codec::Alaw: return av::avcodec_find_encoder(AV_CODEC_ID_PCM_ALAW);
    case Codec::Mulaw: return av::avcodec_find_encoder(AV_CODEC_ID_PCM_MULAW);
    case Codec::Gsm610: return av::avcodec_find_encoder(AV_CODEC_ID_GSM_MS);
    case Codec::Mp3:
        // LAME covers every MPEG rate; another MP3 encoder is a fallback.
        if (const AVCodec* lame = av::avcodec_find_encoder_by_name("libmp3lame")) return lame;
        return av::avcodec_find_encoder(AV_CODEC_ID_MP3);
    }
    return nullptr;
}

// PCM counts as installed even without the libraries. A PCM target that differs from the source
// still needs the resampler, and OpenResampler refuses it then.
bool EncoderInstalled(Codec codec) { return codec == Codec::Pcm || FindEncoder(codec) != nullptr; }

uint16_t FormatTagOf(Codec codec) {
    switch (codec) {
    case Codec::Pcm: return WAVE_FORMAT_PCM;
    case Codec::ImaAdpcm: return WAVE_FORMAT_IMA_ADPCM;
    case Codec::MsAdpcm: return WAVE_FORMAT_ADPCM;
    case Codec::Alaw: return WAVE_FORMAT_ALAW;
    case Codec::Mulaw: return WAVE_FORMAT_MULAW;
    case Codec::Gsm610: return WAVE_FORMAT_GSM610;
    case Codec::Mp3: return WAVE_FORMAT_MPEGLAYER3;
    }
    return 0;
}

const char* TagName(Codec codec) {
    switch (codec) {
    case Codec::Pcm: return "PCM";
    case Codec::ImaAdpcm: return "IMA ADPCM";
    case Codec::MsAdpcm: return "Microsoft ADPCM";
    case Codec::Alaw: return "CCITT A-Law";
    case Codec::Mulaw: return "CCITT u-Law";
    case Codec::Gsm610: return "GSM 6.10";
    case Codec::Mp3: return "MPEG Layer-3";
    }
    return "";
}

bool IsPcmSource(const WAVEFORMATEX& f) {
    // The derived fields must agree with the basic ones, because later code divides by nBlockAlign
    // and computes frame counts from it. A 16-bit stereo source at 44100 Hz has to declare 4 bytes
    // per frame and 176400 bytes per second.
    return f.wFormatTag == WAVE_FORMAT_PCM && (f.nChannels == 1 || f.nChannels == 2) &&
        (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) && f.nSamplesPerSec >= kMinSourceRate &&
        f.nSamplesPerSec <= kMaxSourceRate && f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8 &&
        f.nAvgBytesPerSec == f.nSamplesPerSec * f.nBlockAlign;
}

uint16_t AdpcmBlockAlign(uint32_t rate, uint16_t channels) {
    // The factor is the largest power of two not above rate / 11025, and at least 1. At 44100 Hz
    // the quotient is 4, so a mono block has 1024 bytes and a stereo block 2048; at 8000 Hz the
    // quotient is 0 and the factor stays 1. The highest source rate gives 16, thus 8192 bytes in
    // stereo, which fits 16 bits.
    uint32_t factor = 1;
    while (factor * 2 <= rate / kAdpcmRateStep) factor *= 2;
    return static_cast<uint16_t>(kAdpcmBlockBytesPerChannel * channels * factor);
}

// Fills in the block layout of an ADPCM record whose rate and channels are
// set: each block opens with a header per channel that carries
// `headerSamples` samples itself, and 4-bit samples fill the rest. Returns
// the samples per block, which the record's extra bytes declare.
uint16_t SetAdpcmBlock(WAVEFORMATEX& f, uint16_t headerBytesPerChannel, uint16_t headerSamples) {
    const uint32_t channels = f.nChannels;
    f.nBlockAlign = AdpcmBlockAlign(f.nSamplesPerSec, f.nChannels);
    f.wBitsPerSample = kAdpcmBits;
    // IMA ADPCM in mono at 44100 Hz: (1024 - 4) * 8 / 4 = 2040 samples in the data plus 1 in the
    // header, 2041 in all. OpenEncoder asks the encoder for the same block size, so this count and
    // the coded blocks must stay in step.
    const auto samplesPerBlock = static_cast<uint16_t>(
        (f.nBlockAlign - headerBytesPerChannel * channels) * 8 / (kAdpcmBits * channels) + headerSamples);
    // Multiplied before dividing to keep precision, and rounded down: 44100 * 1024 / 2041 = 22125.
    // The product stays within 32 bits for the highest rate and largest block that a valid source
    // can give.
    f.nAvgBytesPerSec = f.nSamplesPerSec * f.nBlockAlign / samplesPerBlock;
    return samplesPerBlock;
}

// Low byte first, the order WAVE files use, whatever the host's own byte order.
void PutLe16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
    PutLe16(out, static_cast<uint16_t>(v));
    PutLe16(out, static_cast<uint16_t>(v >> 16));
}

std::vector<uint8_t> RecordBytes(const WAVEFORMATEX& head, const std::vector<uint8_t>& extra) {
    WAVEFORMATEX f = head;
    // The size field is always taken from the extra bytes themselves, so the two cannot disagree.
    // PCM passes none and gets 0.
    f.cbSize = static_cast<uint16_t>(extra.size());
    std::vector<uint8_t> bytes(kFormatRecordBytes + extra.size());
    std::memcpy(bytes.data(), &f, sizeof f);
    if (!extra.empty()) std::memcpy(bytes.data() + kFormatRecordBytes, extra.data(), extra.size());
    return bytes;
}

uint32_t Mp3FrameSamples(uint32_t rate) {
    return rate >= kMpeg1MinRate ? kMp3Mpeg1FrameSamples : kMp3Mpeg2FrameSamples;
}

// Bytes of one MP3 frame without its padding slot.
uint32_t Mp3FrameBytes(uint32_t rate, uint32_t bitsPerSecond) {
    // At 44100 Hz and 128 kbit/s: 1152 / 8 = 144, times 128000 / 44100 = 417 after rounding down.
    // The encoder makes up for the lost fraction by adding a padding slot to some frames.
    return Mp3FrameSamples(rate) / 8 * bitsPerSecond / rate;
}

// The record of `offer` for `source`: what a file of that format declares.
std::vector<uint8_t> BuildRecord(const Offer& offer, const WAVEFORMATEX& source) {
    // The record must come out identical for the same offer and source each time, since
    // acmStreamOpen rebuilds it and compares all its bytes. Whether the source really converts to
    // the offer is left to the caller.
    const uint16_t channels = source.nChannels;
    const uint32_t rate = source.nSamplesPerSec;
    WAVEFORMATEX f{};
    f.wFormatTag = FormatTagOf(offer.codec);
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    std::vector<uint8_t> extra;
    switch (offer.codec) {
    // Replaces the whole head, as a PCM entry brings its own rate and bits. Only the channel count
    // is the source's.
    case Codec::Pcm: f = MakePcmFormat(offer.rate, channels, offer.bits); break;
    case Codec::ImaAdpcm: PutLe16(extra, SetAdpcmBlock(f, kImaHeaderBytesPerChannel, kImaHeaderSamples)); break;
    case Codec::MsAdpcm: {
        PutLe16(extra, SetAdpcmBlock(f, kMsHeaderBytesPerChannel, kMsHeaderSamples));
        PutLe16(extra, static_cast<uint16_t>(kMsAdpcmCoefficients.size()));
        for (const auto& pair : kMsAdpcmCoefficients) {
            // Negative coefficients are stored in two's complement: -256 becomes 0xFF00, written
            // as the bytes 00 FF.
            PutLe16(extra, static_cast<uint16_t>(pair[0]));
            PutLe16(extra, static_cast<uint16_t>(pair[1]));
        }
        break;
    }
    case Codec::Alaw:
    case Codec::Mulaw:
        f.nBlockAlign = channels;
        f.wBitsPerSample = 8;
        f.nAvgBytesPerSec = rate * channels;
        break;
    case Codec::Gsm610:
        // GSM 6.10 is defined for one channel at 8000 Hz only.
        f.nChannels = 1;
        f.nSamplesPerSec = kGsmRate;
        f.nBlockAlign = kGsmBlockAlign;
        // Zero because the codec has no fixed number of bits per sample; Describe leaves the bits
        // out then.
        f.wBitsPerSample = 0;
        f.nAvgBytesPerSec = kGsmAvgBytesPerSec;
        PutLe16(extra, kGsmSamplesPerBlock);
        break;
    case Codec::Mp3:
        // Frames differ in length by their padding slot, so no larger unit would divide the data
        // evenly.
        f.nBlockAlign = 1;
        f.wBitsPerSample = 0;
        f.nAvgBytesPerSec = offer.bitsPerSecond / 8;
        PutLe16(extra, kMpegLayer3IdMpeg);
        PutLe32(extra, kMpegLayer3FlagPaddingIso);
        PutLe16(extra, static_cast<uint16_t>(Mp3FrameBytes(rate, offer.bitsPerSecond)));
        PutLe16(extra, 1);  // frames per block
        PutLe16(extra, kMpegLayer3CodecDelay);
        break;
    }
    return RecordBytes(f, extra);
}

// Whether the source converts to the offer (beyond having a PCM source).
bool Converts(const Offer& offer, const WAVEFORMATEX& source) {
    if (!EncoderInstalled(offer.codec)) return false;
    switch (offer.codec) {
    // The channel count is never changed by a stream, so stereo cannot become GSM. Any valid
    // source rate will do, as the resampler brings it to 8000 Hz.
    case Codec::Gsm610: return source.nChannels == 1;
    case Codec::Mp3: {
        const uint32_t rate = source.nSamplesPerSec;
        if (std::find(kMp3Rates.begin(), kMp3Rates.end(), rate) == kMp3Rates.end()) return false;
        // At 11025 Hz the 32 and 64 kbit/s entries pass and the 128 kbit/s one is dropped; from
        // 16000 Hz up all three pass.
        return rate >= kMp3LowRateLimit || offer.bitsPerSecond <= kMp3LowRateMaxBitsPerSecond;
    }
    default: return true;
    }
}

std::string Describe(const Offer& offer, const std::vector<uint8_t>& record) {
    WAVEFORMATEX f{};
    // The text is made from the finished record rather than the source, so that it shows the
    // target's rate and channels.
    std::memcpy(&f, record.data(), sizeof f);
    char rate[32];
    // The remainder is padded to three digits: 11025 Hz reads "11.025 kHz" and 8000 Hz "8.000
    // kHz".
    std::snprintf(rate, sizeof rate, "%u.%03u kHz", f.nSamplesPerSec / 1000, f.nSamplesPerSec % 1000);
    std::string text = TagName(offer.codec);
    if (offer.codec == Codec::Mp3) text += ", " + std::to_string(offer.bitsPerSecond / 1000) + " kBit/s";
    text += std::string(", ") + rate;
    if (f.wBitsPerSample != 0) text += ", " + std::to_string(f.wBitsPerSample) + " Bit";
    text += f.nChannels == 2 ? ", Stereo" : ", Mono";
    constexpr uint32_t kBytesPerKilobyte = 1024;
    // Adding half a kilobyte rounds to the nearest: 1625 bytes a second becomes (1625 + 512) /
    // 1024 = 2 KB/s.
    text += ", " + std::to_string((f.nAvgBytesPerSec + kBytesPerKilobyte / 2) / kBytesPerKilobyte) + " KB/s";
    return text;
}

// The formats on offer for one PCM source, in catalogue order.
std::vector<AcmFormatDetails> OffersFor(const WAVEFORMATEX& source) {
    std::vector<AcmFormatDetails> list;
    // A source that is not plain PCM in the accepted ranges gives an empty list, not an error.
    if (!IsPcmSource(source)) return list;
    for (const Offer& offer : Catalogue()) {
        if (!Converts(offer, source)) continue;
        AcmFormatDetails d;
        d.name = offer.name;
        d.format = BuildRecord(offer, source);
        d.description = Describe(offer, d.format);
        list.push_back(std::move(d));
    }
    return list;
}

// Relies on the record's own size field, so a record from a caller needs that field checked before
// this many bytes are read.
size_t RecordSize(const WAVEFORMATEX& f) { return kFormatRecordBytes + f.cbSize; }

}  // namespace

// ---------------------------------------------------------------------------
// Streams

struct AcmStream {
    Codec codec = Codec::Pcm;
    WAVEFORMATEX source{};
    // Only the fixed part of the record. The extra bytes have been matched at opening and are not
    // kept.
    WAVEFORMATEX destination{};
    uint32_t bitsPerSecond = 0;

    // Stays null in a pass-through stream, so code that asks it for its delay must test
    // passThrough first.
    SwrContext* resampler = nullptr;
    AVSampleFormat workFormat = AV_SAMPLE_FMT_S16;  // resampler output: PCM target or encoder input
    int channels = 1;
    // The destination's rate. The resampler delivers at it and the encoder runs at it, so counts
    // of FIFO and coded samples are in this rate, not the source's.
    int workRate = 0;

    AVCodecContext* encoder = nullptr;
    AVAudioFifo* fifo = nullptr;  // encoder input short of a whole frame
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int frameSamples = 0;  // samples per channel per encoder frame
    bool variableFrames = false;  // one-sample blocks: encode all at once
    // Upper limit that OutputBound multiplies by the number of frames. For MP3 it is generous: 417
    // * 2 + 4 = 838 bytes at 44100 Hz and 128 kbit/s.
    uint64_t maxPacketBytes = 0;
    // Counted in samples, which works because the encoder's time base is one over the working
    // rate.
    int64_t nextPts = 0;
    // Encoder samples taken in and, of the coded output handed on, the
    // samples a decoder gives out in full, the start-up delay among them.
    uint64_t codedIn = 0;
    uint64_t codedOut = 0;
    uint64_t startDelay = 0;  // the encoder's start-up delay in samples (MP3)

    std::vector<uint8_t> partialFrame;  // source bytes short of a whole source frame
    std::vector<uint8_t> joined;  // partialFrame + the next call's bytes
    uint8_t** work = nullptr;  // resampler output planes
    int workCapacity = 0;  // in samples per channel
    // Survives between calls: output that an earlier call did not hand over leaves first in the
    // next one, and OutputBound counts it.
    std::vector<uint8_t> pending;  // output not yet handed out
    bool passThrough = false;  // PCM in the source's own format: bytes as they come
    bool ended = false;
};

namespace {

// One process-wide set of open streams, so that a stale or foreign handle is
// refused instead of followed.
std::set<AcmStream*>& OpenStreams() {
    // The set has no lock, so calls that open, close or use streams must not run at the same time.
    static std::set<AcmStream*> streams;
    return streams;
}

// Compares only the pointer's value and never follows it, so a handle that has already been closed
// can be tested.
bool IsOpen(AcmStream* stream) { return stream != nullptr && OpenStreams().count(stream) != 0; }

void FreeStream(AcmStream* s) {
    // Without the libraries a stream holds nothing of theirs; closing it
    // must not load them.
    if (FfmpegIsOpen()) {
        // Also used for streams whose opening failed halfway, so each member may still be null.
        // The library's free functions that take a pointer's address accept that and reset the
        // pointer.
        av::swr_free(&s->resampler);
        av::avcodec_free_context(&s->encoder);
        if (s->fifo) av::av_audio_fifo_free(s->fifo);
        av::av_frame_free(&s->frame);
        av::av_packet_free(&s->packet);
        // The planes share one allocation that starts at plane 0, and the array of plane pointers
        // is a second one. The samples go first, because the array is needed to find them.
        if (s->work) av::av_freep(&s->work[0]);
        av::av_freep(&s->work);
    }
    delete s;
}

AVSampleFormat PickEncoderFormat(const AVCodec* codec) {
    const AVSampleFormat* formats = codec->sample_fmts;
    // An encoder without a list states no restriction, so 16-bit samples are tried.
    if (!formats) return AV_SAMPLE_FMT_S16;
    // The order is a preference: 16-bit formats come first because the source has at most 16 bits,
    // then float. If none of the four is supported, the encoder's own first format is used.
    for (AVSampleFormat wanted : {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLT})
        for (const AVSampleFormat* f = formats; *f != AV_SAMPLE_FMT_NONE; ++f)
            if (*f == wanted) return wanted;
    return formats[0];
}

// A failure may leave some members allocated; the caller releases them with FreeStream. On success
// workFormat is settled, which OpenResampler needs.
MMRESULT OpenEncoder(AcmStream& s) {
    const AVCodec* codec = FindEncoder(s.codec);
    if (!codec) return ACMERR_NOTPOSSIBLE;
    s.encoder = av::avcodec_alloc_context3(codec);
    if (!s.encoder) return MMSYSERR_NOMEM;
    AVCodecContext* ctx = s.encoder;
    ctx->sample_rate = s.workRate;
    av::av_channel_layout_default(&ctx->ch_layout, s.channels);
    ctx->sample_fmt = PickEncoderFormat(codec);
    ctx->time_base = AVRational{1, s.workRate};
    if (s.codec == Codec::Mp3) ctx->bit_rate = s.bitsPerSecond;
    // Has to be set before the encoder opens. The result is not looked at here, because an encoder
    // that did not take the size is caught when its block_align is compared below.
    if (s.codec == Codec::ImaAdpcm || s.codec == Codec::MsAdpcm)
        av::av_opt_set_int(ctx->priv_data, "block_size", s.destination.nBlockAlign, 0);
    if (av::avcodec_open2(ctx, codec, nullptr) < 0) return ACMERR_NOTPOSSIBLE;

    // The stream must produce exactly what the record declares.
    switch (s.codec) {
    case Codec::ImaAdpcm:
    case Codec::MsAdpcm:
    case Codec::Gsm610:
        // The file header is written from the record, so an encoder with another block size would
        // make the file unreadable.
        if (ctx->block_align != s.destination.nBlockAlign) return ACMERR_NOTPOSSIBLE;
        s.maxPacketBytes = s.destination.nBlockAlign;
        break;
    case Codec::Alaw:
    case Codec::Mulaw:
        s.variableFrames = true;
        s.maxPacketBytes = static_cast<uint64_t>(kVariableFramePiece) * static_cast<uint64_t>(s.channels);
        break;
    case Codec::Mp3:
        // A frame plus its padding slot.
        s.maxPacketBytes = Mp3FrameBytes(static_cast<uint32_t>(s.workRate), s.bitsPerSecond) * 2 + 4;
        break;
    case Codec::Pcm: break;
    }
    // Known only once the encoder is open. Negative values count as no delay.
    s.startDelay = static_cast<uint64_t>(std::max(ctx->initial_padding, 0));
    s.workFormat = ctx->sample_fmt;
    // A frame size of 0 means that the encoder takes any number of samples; such encoders are fed
    // pieces of at most 4096.
    s.frameSamples = s.variableFrames || ctx->frame_size <= 0 ? kVariableFramePiece : ctx->frame_size;
    if (ctx->frame_size <= 0) s.variableFrames = true;

    // The size is only a start: the FIFO grows when more is written than fits.
    s.fifo = av::av_audio_fifo_alloc(s.workFormat, s.channels, s.frameSamples);
    s.frame = av::av_frame_alloc();
    s.packet = av::av_packet_alloc();
    if (!s.fifo || !s.frame || !s.packet) return MMSYSERR_NOMEM;
    // Sample count, format and channel layout must be in place before av_frame_get_buffer, which
    // sizes the buffer from them. The buffer then holds one full frame, the most that EncodeFrame
    // may ask for.
    s.frame->nb_samples = s.frameSamples;
    s.frame->format = s.workFormat;
    s.frame->sample_rate = s.workRate;
    if (av::av_channel_layout_copy(&s.frame->ch_layout, &ctx->ch_layout) < 0) return MMSYSERR_NOMEM;
    if (av::av_frame_get_buffer(s.frame, 0) < 0) return MMSYSERR_NOMEM;
    return MMSYSERR_NOERROR;
}

MMRESULT OpenResampler(AcmStream& s) {
    // Recording in the source's own format thus works without the libraries.
    if (s.passThrough) return MMSYSERR_NOERROR;
    if (OpenFfmpeg().failed()) return ACMERR_NOTPOSSIBLE;
    AVChannelLayout layout{};
    av::av_channel_layout_default(&layout, s.channels);
    const AVSampleFormat in = s.source.wBitsPerSample == 8 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_S16;
    // Input and output get the same layout: channels are never mixed, only the rate and the sample
    // format change.
    int rc = av::swr_alloc_set_opts2(&s.resampler, &layout, s.workFormat, s.workRate, &layout, in,
                                     static_cast<int>(s.source.nSamplesPerSec), 0, nullptr);
    // Released before the result is tested, so that both outcomes pass through it.
    av::av_channel_layout_uninit(&layout);
    if (rc < 0 || !s.resampler) return MMSYSERR_NOMEM;
    if (av::swr_init(s.resampler) < 0) return ACMERR_NOTPOSSIBLE;
    return MMSYSERR_NOERROR;
}

// Makes room for `samples` resampler output samples per channel.
bool EnsureWork(AcmStream& s, int samples) {
    // The buffer only grows, and growing discards its contents. Callers must have moved earlier
    // samples on before they ask for more room.
    if (samples <= s.workCapacity) return true;
    if (s.work) av::av_freep(&s.work[0]);
    av::av_freep(&s.work);
    // Reset before allocating, so that a failed allocation does not leave a capacity with no
    // memory behind it.
    s.workCapacity = 0;
    if (av::av_samples_alloc_array_and_samples(&s.work, nullptr, s.channels, samples, s.workFormat, 0) < 0)
        return false;
    s.workCapacity = samples;
    return true;
}

int WorkBytesPerSample(const AcmStream& s) { return av::av_get_bytes_per_sample(s.workFormat); }

// The largest output a conversion of `inputBytes` more source bytes can
// give, the end of the stream included.
uint64_t OutputBound(const AcmStream& s, uint64_t inputBytes) {
    const uint64_t sourceRate = s.source.nSamplesPerSec;
    const uint64_t inFrames = (s.partialFrame.size() + inputBytes) / s.source.nBlockAlign;
    // Asked for in source frames, the unit of inFrames. A pass-through stream has no resampler to
    // ask.
    const int64_t delay = s.passThrough ? 0 : av::swr_get_delay(s.resampler, static_cast<int64_t>(sourceRate));
    const uint64_t buffered = static_cast<uint64_t>(std::max<int64_t>(0, delay));
    const uint64_t workRate = static_cast<uint64_t>(s.workRate);
    // Rounded up, with 2 frames to spare. With equal rates, nothing buffered and 1000 frames
    // coming in: 1000 + 64 + 2 = 1066 frames, or 4264 bytes as 16-bit stereo. The 64 are included
    // in every call, since the caller may or may not end the stream with it.
    const uint64_t outFrames =
        ((buffered + inFrames + kResamplerFlushFrames) * workRate + sourceRate - 1) / sourceRate + 2;
    uint64_t bytes = s.pending.size();
    if (s.codec == Codec::Pcm) return bytes + outFrames * s.destination.nBlockAlign;
    const uint64_t samples = static_cast<uint64_t>(av::av_audio_fifo_size(s.fifo)) + outFrames;
    if (s.variableFrames) return bytes + samples * static_cast<uint64_t>(s.channels);  // one byte per sample
    // With 320 samples per frame, 1066 samples make 3 whole frames, plus 1 for the padded rest.
    // MP3 gets 8 more, because the encoder may release several delayed frames at once.
    uint64_t frames = samples / static_cast<uint64_t>(s.frameSamples) + 1;  // +1: the padded last frame
    if (s.codec == Codec::Mp3) frames += kMp3HeldFrames;
    return bytes + frames * s.maxPacketBytes;
}

MMRESULT DrainPackets(AcmStream& s) {
    for (;;) {
        int rc = av::avcodec_receive_packet(s.encoder, s.packet);
        // EAGAIN means that the encoder wants more input, EOF that it has been flushed. Both are
        // the normal end of the loop.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return MMSYSERR_NOERROR;
        if (rc < 0) return ACMERR_NOTPOSSIBLE;
        s.pending.insert(s.pending.end(), s.packet->data, s.packet->data + s.packet->size);
        // A packet of a block codec or MP3 is one whole frame; A-law and
        // mu-law code a byte per sample.
        s.codedOut += s.variableFrames ? static_cast<uint64_t>(s.packet->size) / static_cast<uint64_t>(s.channels)
                                       : static_cast<uint64_t>(s.frameSamples);
        av::av_packet_unref(s.packet);
    }
}

MMRESULT EncodeFrame(AcmStream& s, int samples) {
    // The encoder may still hold a reference to the buffer of the last frame; writing into it
    // without this would change samples that are not coded yet.
    if (av::av_frame_make_writable(s.frame) < 0) return MMSYSERR_NOMEM;
    // Must not exceed frameSamples, the size the frame's buffer was allocated for. Encode passes
    // either a whole frame or a shorter rest.
    s.frame->nb_samples = samples;
    if (av::av_audio_fifo_read(s.fifo, reinterpret_cast<void**>(s.frame->data), samples) != samples)
        return ACMERR_NOTPOSSIBLE;
    s.frame->pts = s.nextPts;
    s.nextPts += samples;
    if (av::avcodec_send_frame(s.encoder, s.frame) < 0) return ACMERR_NOTPOSSIBLE;
    return DrainPackets(s);
}

// Encodes the whole frames that the FIFO holds; at the end also the rest,
// padded with silence to a whole frame, and whatever the encoder holds back.
MMRESULT Encode(AcmStream& s, bool end) {
    // Afterwards less than one frame is left in the FIFO.
    while (av::av_audio_fifo_size(s.fifo) >= s.frameSamples)
        if (MMRESULT r = EncodeFrame(s, s.frameSamples); r != MMSYSERR_NOERROR) return r;
    int rest = av::av_audio_fifo_size(s.fifo);
    // Codecs with one-sample blocks need no whole frame, so the rest goes out in every call and
    // nothing waits for the next one.
    if (s.variableFrames && rest > 0) {
        if (MMRESULT r = EncodeFrame(s, rest); r != MMSYSERR_NOERROR) return r;
        rest = 0;
    }
    if (!end) return MMSYSERR_NOERROR;
    if (rest > 0) {
        // With frames of 320 samples and 100 left, 220 samples of silence fill the last block.
        const int silence = s.frameSamples - rest;
        // The work buffer can be reused here because Resample has already moved its samples into
        // the FIFO.
        if (!EnsureWork(s, silence)) return MMSYSERR_NOMEM;
        av::av_samples_set_silence(s.work, 0, silence, s.channels, s.workFormat);
        if (av::av_audio_fifo_write(s.fifo, reinterpret_cast<void**>(s.work), silence) != silence)
            return MMSYSERR_NOMEM;
        // The padding counts as input as well, because the frame it completes is counted in full
        // in codedOut.
        s.codedIn += static_cast<uint64_t>(silence);
        if (MMRESULT r = EncodeFrame(s, s.frameSamples); r != MMSYSERR_NOERROR) return r;
    }
    // A null frame puts the encoder into flushing; it accepts no samples after that, which is why
    // a stream can be ended only once.
    if (av::avcodec_send_frame(s.encoder, nullptr) < 0) return ACMERR_NOTPOSSIBLE;
    return DrainPackets(s);
}

// Passes `frames` whole source frames (null at the end: the resampler's
// flush) through the resampler and on to the output or the encoder.
MMRESULT Resample(AcmStream& s, const uint8_t* in, int frames) {
    if (s.passThrough) {
        if (in != nullptr)
            s.pending.insert(s.pending.end(), in, in + static_cast<size_t>(frames) * s.source.nBlockAlign);
        return MMSYSERR_NOERROR;
    }
    // An upper estimate that includes what the resampler has buffered from earlier calls.
    const int room = av::swr_get_out_samples(s.resampler, frames);
    if (room < 0) return ACMERR_NOTPOSSIBLE;
    // At least one sample, so that the output planes exist even when the estimate is 0.
    if (!EnsureWork(s, std::max(room, 1))) return MMSYSERR_NOMEM;
    const uint8_t* inPlanes[1] = {in};
    // One input plane is enough because the source is interleaved. Null input with 0 frames makes
    // the resampler give out what its filter still holds.
    const int got = av::swr_convert(s.resampler, s.work, s.workCapacity, in ? inPlanes : nullptr, in ? frames : 0);
    if (got < 0) return ACMERR_NOTPOSSIBLE;
    if (got == 0) return MMSYSERR_NOERROR;
    if (s.codec == Codec::Pcm) {
        // PCM targets use interleaved formats, so all channels lie in plane 0. Encoder input may
        // be planar and goes through the FIFO, which handles both.
        const size_t bytes =
            static_cast<size_t>(got) * static_cast<size_t>(s.channels) * static_cast<size_t>(WorkBytesPerSample(s));
        s.pending.insert(s.pending.end(), s.work[0], s.work[0] + bytes);
        return MMSYSERR_NOERROR;
    }
    if (av::av_audio_fifo_write(s.fifo, reinterpret_cast<void**>(s.work), got) != got) return MMSYSERR_NOMEM;
    s.codedIn += static_cast<uint64_t>(got);
    return MMSYSERR_NOERROR;
}

MMRESULT Convert(AcmStream& s, const uint8_t* src, uint32_t count, bool end) {
    const uint32_t align = s.source.nBlockAlign;
    const uint8_t* data = src;
    size_t bytes = count;
    if (!s.partialFrame.empty()) {
        // Example with 4-byte source frames: 3 bytes kept and 6 new ones make 9, of which 8 are
        // converted and 1 is kept again. The separate buffer is needed because partialFrame is
        // refilled below from the bytes that data points to.
        s.joined.assign(s.partialFrame.begin(), s.partialFrame.end());
        s.joined.insert(s.joined.end(), src, src + count);
        s.partialFrame.clear();
        data = s.joined.data();
        bytes = s.joined.size();
    }
    const size_t whole = bytes / align * align;
    if (whole > 0)
        if (MMRESULT r = Resample(s, data, static_cast<int>(whole / align)); r != MMSYSERR_NOERROR) return r;
    // A frame cut in two waits for its other half; at the end there is none.
    if (!end) s.partialFrame.assign(data + whole, data + bytes);
    // The flush follows the last input and precedes Encode, so that the resampler's tail is in the
    // FIFO before the last frame is padded.
    if (end)
        if (MMRESULT r = Resample(s, nullptr, 0); r != MMSYSERR_NOERROR) return r;
    if (s.codec != Codec::Pcm) return Encode(s, end);
    return MMSYSERR_NOERROR;
}

// The caller must fill in cbStruct; a header with another size is refused before its other fields
// are read.
bool HeaderIsOurs(const ACMSTREAMHEADER* header) {
    return header != nullptr && header->cbStruct == sizeof(ACMSTREAMHEADER);
}

}  // namespace

uint16_t AcmFormatDetails::FormatTag() const {
    // A record too short to hold a tag gives 0, the value that acmFormatEnum takes as "any tag".
    if (format.size() < sizeof(uint16_t)) return 0;
    return static_cast<uint16_t>(format[0] | format[1] << 8);
}

MMRESULT acmMetrics(const void* object, uint32_t metric, void* output) {
    if (object != nullptr) return MMSYSERR_INVALHANDLE;
    if (output == nullptr) return MMSYSERR_INVALPARAM;
    if (metric != ACM_METRIC_MAX_SIZE_FORMAT) return MMSYSERR_NOTSUPPORTED;
    const uint32_t largest = kFormatRecordBytes + kMaxExtraBytes;
    // The output must have room for 32 bits; copying bytes makes its alignment irrelevant.
    std::memcpy(output, &largest, sizeof largest);
    return MMSYSERR_NOERROR;
}

MMRESULT acmFormatEnum(const WAVEFORMATEX& reference, uint32_t flags, uint16_t formatTag,
                       std::vector<AcmFormatDetails>* formats) {
    if (formats == nullptr) return MMSYSERR_INVALPARAM;
    // Refused before the list is cleared, so the caller's list is unchanged after an error.
    if (flags & ~(ACM_FORMATENUMF_CONVERT | ACM_FORMATENUMF_NCHANNELS)) return MMSYSERR_INVALFLAG;
    formats->clear();
    // Without the channel restriction the other channel count is listed
    // too; converting keeps the channels, so CONVERT drops it again.
    std::vector<uint16_t> channelCounts = {reference.nChannels};
    if (!(flags & (ACM_FORMATENUMF_NCHANNELS | ACM_FORMATENUMF_CONVERT)))
        channelCounts.push_back(reference.nChannels == 1 ? 2 : 1);
    for (uint16_t channels : channelCounts) {
        WAVEFORMATEX source = MakePcmFormat(reference.nSamplesPerSec, channels, reference.wBitsPerSample);
        // The caller's own record is used as it is, so inconsistent fields in it are noticed by
        // IsPcmSource. A rebuilt record would hide them.
        if (channels == reference.nChannels) source = reference;
        for (AcmFormatDetails& d : OffersFor(source)) {
            WAVEFORMATEX f{};
            std::memcpy(&f, d.format.data(), sizeof f);
            if ((flags & ACM_FORMATENUMF_NCHANNELS) && f.nChannels != reference.nChannels) continue;
            if (formatTag != 0 && f.wFormatTag != formatTag) continue;
            formats->push_back(std::move(d));
        }
    }
    return MMSYSERR_NOERROR;
}

MMRESULT acmFormatTagEnum(const WAVEFORMATEX& reference, uint32_t flags, std::vector<AcmFormatTagDetails>* tags) {
    if (tags == nullptr) return MMSYSERR_INVALPARAM;
    std::vector<AcmFormatDetails> formats;
    if (MMRESULT r = acmFormatEnum(reference, flags, 0, &formats); r != MMSYSERR_NOERROR) return r;
    tags->clear();
    for (const Offer& offer : Catalogue()) {
        const uint16_t tag = FormatTagOf(offer.codec);
        // A tag is listed if at least one of its formats was offered, and once only: the twelve
        // PCM entries give a single PCM tag. Tags appear in the order in which the catalogue first
        // uses them.
        const bool offered = std::any_of(formats.begin(), formats.end(),
                                         [&](const AcmFormatDetails& d) { return d.FormatTag() == tag; });
        const bool listed =
            std::any_of(tags->begin(), tags->end(), [&](const AcmFormatTagDetails& t) { return t.formatTag == tag; });
        if (offered && !listed) tags->push_back({tag, TagName(offer.codec)});
    }
    return MMSYSERR_NOERROR;
}

std::vector<std::string> AcmFormatNames() {
    std::vector<std::string> names;
    // No source is considered here, so a listed name can still be refused when a stream is opened,
    // for example GSM 6.10 for stereo.
    for (const Offer& offer : Catalogue())
        if (EncoderInstalled(offer.codec)) names.push_back(offer.name);
    return names;
}

bool AcmFormatByName(const std::string& name, const WAVEFORMATEX& source, std::vector<uint8_t>* format) {
    for (const Offer& offer : Catalogue()) {
        // Only the name and the encoder are checked, not whether the source converts;
        // acmStreamOpen decides that. On false, *format is untouched.
        if (offer.name != name || !EncoderInstalled(offer.codec)) continue;
        *format = BuildRecord(offer, source);
        return true;
    }
    return false;
}

MMRESULT AcmCopyFormatToBlock(const std::vector<uint8_t>& format, std::vector<uint8_t>* block) {
    if (block == nullptr || format.size() < kFormatRecordBytes) return MMSYSERR_INVALPARAM;
    // The block keeps its size, so it must already be large enough for the record; acmMetrics
    // gives the largest size needed.
    if (format.size() > block->size()) return ACMERR_NOTPOSSIBLE;
    // Clears what a longer earlier record may have left behind the new one.
    std::fill(block->begin(), block->end(), 0);
    std::copy(format.begin(), format.end(), block->begin());
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamOpen(AcmStream** stream, const void* driver, const WAVEFORMATEX* source,
                       const WAVEFORMATEX* destination, const void* filter, uintptr_t /*callback*/,
                       uintptr_t /*instance*/, uint32_t flags) {
    if (flags & ~(ACM_STREAMOPENF_QUERY | ACM_STREAMOPENF_NONREALTIME)) return MMSYSERR_INVALFLAG;
    if (source == nullptr || destination == nullptr || driver != nullptr || filter != nullptr)
        return MMSYSERR_INVALPARAM;
    const bool query = (flags & ACM_STREAMOPENF_QUERY) != 0;
    if (!query && stream == nullptr) return MMSYSERR_INVALPARAM;
    // From here on a failed or query-only open leaves the handle null. The argument errors above
    // leave it as it was.
    if (stream) *stream = nullptr;

    // Only a record that is exactly one on offer for this source will do:
    // the file declares it, so the stream must produce just that.
    if (destination->cbSize > kMaxExtraBytes) return ACMERR_NOTPOSSIBLE;
    const auto* wanted = reinterpret_cast<const uint8_t*>(destination);
    const size_t wantedBytes = RecordSize(*destination);
    const Offer* match = nullptr;
    for (const Offer& offer : Catalogue()) {
        if (!IsPcmSource(*source) || !Converts(offer, *source)) continue;
        const std::vector<uint8_t> record = BuildRecord(offer, *source);
        if (record.size() == wantedBytes && std::memcmp(record.data(), wanted, wantedBytes) == 0) {
            match = &offer;
            break;
        }
    }
    if (!match || destination->nChannels != source->nChannels) return ACMERR_NOTPOSSIBLE;

    auto* s = new AcmStream;
    s->codec = match->codec;
    s->source = *source;
    std::memcpy(&s->destination, destination, sizeof s->destination);
    s->bitsPerSecond = match->bitsPerSecond;
    s->channels = source->nChannels;
    s->workRate = static_cast<int>(destination->nSamplesPerSec);
    MMRESULT result = MMSYSERR_NOERROR;
    if (s->codec == Codec::Pcm) {
        s->workFormat = destination->wBitsPerSample == 8 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_S16;
        // With equal rate and bits the bytes can be copied, since the channel counts already
        // match. Otherwise even PCM goes through the resampler.
        s->passThrough = destination->nSamplesPerSec == source->nSamplesPerSec &&
            destination->wBitsPerSample == source->wBitsPerSample;
    } else {
        // The encoder opens first because it decides the sample format that the resampler must
        // deliver.
        result = OpenEncoder(*s);
    }
    if (result == MMSYSERR_NOERROR) result = OpenResampler(*s);
    // A query goes through the whole opening and then discards the stream, so its answer covers
    // the encoder and the resampler and not just the record.
    if (result != MMSYSERR_NOERROR || query) {
        FreeStream(s);
        return result;
    }
    OpenStreams().insert(s);
    *stream = s;
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamClose(AcmStream* stream, uint32_t flags) {
    if (!IsOpen(stream)) return MMSYSERR_INVALHANDLE;
    if (flags != 0) return MMSYSERR_INVALFLAG;
    // Removed from the set before it is freed, so a second close gets an invalid handle. Output
    // not yet converted or fetched is lost; a caller that wants it must first convert with the end
    // flag.
    OpenStreams().erase(stream);
    FreeStream(stream);
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamSize(AcmStream* stream, uint32_t inputBytes, uint32_t* outputBytes, uint32_t flags) {
    if (!IsOpen(stream)) return MMSYSERR_INVALHANDLE;
    if (flags != ACM_STREAMSIZEF_SOURCE) return MMSYSERR_INVALFLAG;
    if (outputBytes == nullptr) return MMSYSERR_INVALPARAM;
    // Depends on what the stream holds at the moment, so it has to be asked again before each
    // conversion. It is the same bound that acmStreamConvert demands.
    const uint64_t bound = OutputBound(*stream, inputBytes);
    // A larger bound would be cut off in the 32-bit result and give a buffer that is too small.
    if (bound > UINT32_MAX) return ACMERR_NOTPOSSIBLE;
    *outputBytes = static_cast<uint32_t>(bound);
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamPrepareHeader(AcmStream* stream, ACMSTREAMHEADER* header, uint32_t flags) {
    if (!IsOpen(stream)) return MMSYSERR_INVALHANDLE;
    if (flags != 0) return MMSYSERR_INVALFLAG;
    if (!HeaderIsOurs(header)) return MMSYSERR_INVALPARAM;
    if ((header->pbSrc == nullptr && header->cbSrcLength > 0) || (header->pbDst == nullptr && header->cbDstLength > 0))
        return MMSYSERR_INVALPARAM;
    // A prepared header must be unprepared before it can be prepared again.
    if (header->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED) return ACMERR_BUSY;
    // Preparing only sets this mark, and drops other status bits such as the one for a finished
    // conversion. Nothing about the buffers is remembered.
    header->fdwStatus = ACMSTREAMHEADER_STATUSF_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamUnprepareHeader(AcmStream* stream, ACMSTREAMHEADER* header, uint32_t flags) {
    if (!IsOpen(stream)) return MMSYSERR_INVALHANDLE;
    if (flags != 0) return MMSYSERR_INVALFLAG;
    if (!HeaderIsOurs(header)) return MMSYSERR_INVALPARAM;
    if (!(header->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED)) return ACMERR_UNPREPARED;
    header->fdwStatus &= ~ACMSTREAMHEADER_STATUSF_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamConvert(AcmStream* stream, ACMSTREAMHEADER* header, uint32_t flags) {
    if (!IsOpen(stream)) return MMSYSERR_INVALHANDLE;
    constexpr uint32_t kKnownFlags = ACM_STREAMCONVERTF_BLOCKALIGN | ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END;
    if (flags & ~kKnownFlags) return MMSYSERR_INVALFLAG;
    if (!HeaderIsOurs(header)) return MMSYSERR_INVALPARAM;
    if (!(header->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED)) return ACMERR_UNPREPARED;
    // Cleared before the remaining checks, so a refused call reports no bytes read or written.
    header->cbSrcLengthUsed = 0;
    header->cbDstLengthUsed = 0;
    AcmStream& s = *stream;
    // An ended stream has flushed its encoder; it takes nothing more.
    if (s.ended) return ACMERR_NOTPOSSIBLE;
    // Checked before any source byte is taken, so the stream is unchanged and the call can be
    // repeated with a larger buffer. The bound is required even if the call then gives little or
    // no output.
    if (OutputBound(s, header->cbSrcLength) > header->cbDstLength) return MMSYSERR_INVALPARAM;

    // Of the accepted flags only this one has an effect; the start and block-align flags change
    // nothing here.
    const bool end = (flags & ACM_STREAMCONVERTF_END) != 0;
    MMRESULT result = Convert(s, header->pbSrc, header->cbSrcLength, end);
    // Set even if the conversion failed, because the resampler or the encoder may already have
    // been flushed.
    if (end) s.ended = true;
    // The whole input counts as used: bytes short of a source frame are kept in the stream, so the
    // caller must not pass them again.
    header->cbSrcLengthUsed = header->cbSrcLength;
    // The bound above makes everything fit; whatever did not stays for the next call.
    const size_t out = std::min<size_t>(s.pending.size(), header->cbDstLength);
    // Output is handed over even when the conversion reported an error; the result is returned
    // afterwards.
    if (out > 0) std::memcpy(header->pbDst, s.pending.data(), out);
    s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<long>(out));
    header->cbDstLengthUsed = static_cast<uint32_t>(out);
    header->fdwStatus |= ACMSTREAMHEADER_STATUSF_DONE;
    return result;
}

MMRESULT AcmStreamHeldBack(AcmStream* stream, AcmHeldBack* held) {
    if (!IsOpen(stream)) return MMSYSERR_INVALHANDLE;
    if (held == nullptr) return MMSYSERR_INVALPARAM;
    *held = {};
    const AcmStream& s = *stream;
    // Bytes go straight through, so the cleared result stands: nothing is held back.
    if (s.passThrough) return MMSYSERR_NOERROR;
    const uint64_t sourceRate = s.source.nSamplesPerSec;
    const auto workRate = static_cast<uint64_t>(s.workRate);
    // Rounds up to whole source frames. From 8000 to 44100 Hz, 320 samples are exactly 1764
    // frames, and 100 samples are 551.25, counted as 552.
    const auto toSource = [&](uint64_t samples) { return (samples * sourceRate + workRate - 1) / workRate; };
    // What the resampler keeps for its filter, in source frames.
    const uint64_t resampling =
        static_cast<uint64_t>(std::max<int64_t>(0, av::swr_get_delay(s.resampler, static_cast<int64_t>(sourceRate))));
    uint64_t coded = 0;
    uint64_t toNextBlock = 0;
    if (s.codec != Codec::Pcm) {
        // The first samples a decoder gives out are the encoder's delay and not audio, so they are
        // subtracted. With a delay of 1105, 5000 samples in and 3456 out, 2351 are complete and
        // 2649 are held back.
        const uint64_t complete = s.codedOut > s.startDelay ? s.codedOut - s.startDelay : 0;
        coded = s.codedIn > complete ? s.codedIn - complete : 0;
        if (!s.variableFrames) {
            const auto queued = static_cast<uint64_t>(av::av_audio_fifo_size(s.fifo));
            // With 100 of 320 samples queued, 220 are missing. An empty queue gives a whole frame,
            // not 0.
            toNextBlock =
                toSource(static_cast<uint64_t>(s.frameSamples) - queued % static_cast<uint64_t>(s.frameSamples));
        }
    }
    held->frames = toSource(coded) + resampling;
    // Stays 0 when nothing is held back. Otherwise at least 1, so that a caller adding silence
    // always moves forward; the resampler's share is added because it keeps that much of the new
    // input too.
    if (held->frames > 0) held->framesToNextBlock = std::max<uint64_t>(toNextBlock + resampling, 1);
    return MMSYSERR_NOERROR;
}

uint32_t AcmStartDelayFrames(const WAVEFORMATEX& coded) {
    // Other formats report no delay. Nor does MP3 when its encoder is missing or will not open, so
    // 0 can also mean that the delay is unknown.
    if (coded.wFormatTag != WAVE_FORMAT_MPEGLAYER3) return 0;
    const AVCodec* codec = FindEncoder(Codec::Mp3);
    if (codec == nullptr) return 0;
    AVCodecContext* ctx = av::avcodec_alloc_context3(codec);
    if (ctx == nullptr) return 0;
    // Opened as a recording's stream opens it: the delay is that encoder's.
    ctx->sample_rate = static_cast<int>(coded.nSamplesPerSec);
    av::av_channel_layout_default(&ctx->ch_layout, coded.nChannels);
    ctx->sample_fmt = PickEncoderFormat(codec);
    ctx->time_base = AVRational{1, ctx->sample_rate};
    // Reverses the division in BuildRecord: 16000 bytes a second are 128000 bits. The bit rate has
    // to match because the encoder is meant to open just as it does for the recording.
    ctx->bit_rate = static_cast<int64_t>(coded.nAvgBytesPerSec) * 8;
    uint32_t delay = 0;
    if (av::avcodec_open2(ctx, codec, nullptr) >= 0) delay = static_cast<uint32_t>(std::max(ctx->initial_padding, 0));
    // The encoder is opened only to read its delay, so each call costs a full opening.
    av::avcodec_free_context(&ctx);
    return delay;
}
