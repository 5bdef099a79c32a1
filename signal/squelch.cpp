// SPDX-License-Identifier: GPL-3.0-or-later
// Theory of operation
//
// The gate has two states. Closed: nothing is kept; the first frame whose
// level reaches the threshold opens it. An opening is preceded by the beep
// (rule `pip`) and the 30 ms before the opening frame (rule `antiClip`),
// which the recording stages. Open: every frame is kept; each loud frame
// restarts the hang time, and the quiet frame that finds the hang time
// already run out is kept too and closes the gate, which ends the
// transmission. So after the last loud frame, hang limit + 1 quiet frames
// are kept.
//
// Level: stereo takes the magnitude of each channel, left first (its label
// wins); mono takes the signed value, so negative swings never open it.
//
// The rules are per frame, but the work is per run: while closed the gate
// scans forward for the first loud frame; while open it looks back from the
// frame at which the hang time would run out for the last loud frame before
// it, and either restarts the hang time there or closes at that frame. Each
// open run is reported once, so the recording stages it with one copy.
//
// Auto mode: the loudness of each frame comes from the automatic squelch's
// marks (signal/auto_squelch.cpp) instead of the threshold; the marks take
// the samples' place in the same run-wise rule, and a mark names the louder
// channel. Opening, hang time and labels are as above; the pre-roll is
// longer, to cover the detector's open delay.
//
// The gate touches nothing outside itself: it is given its rules and a
// buffer and answers with what opened, what to keep and what closed, in
// order. What the recording does with that (staging, the file, the log, a
// codec's held-back audio) is told in capture/gating.cpp.
#include "signal/squelch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "signal/sample_loops.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

inline constexpr double kFullScale16 = 32768.0;
inline constexpr double kPercent = 0.01;
inline constexpr double kPerMillisecond = 0.001;
inline constexpr uint32_t kMillisecondsPerSecond = 1000;
inline constexpr double kDegreesPerCycle = 360.0;
inline constexpr double kRadiansPerDegree = 0.017453292519943334;
inline constexpr double kToneAngleWrap = 6.2831853071796;
inline constexpr double kByteZeroLine = 128.0;
// Frames tested together before looking for the exact one: wide enough for
// the compiler to test them as vectors.
inline constexpr uint32_t kScanChunkFrames = 64;

template <class Sample>
Sample Load(const uint8_t* p) {
    Sample v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// For an integer level v, v >= threshold exactly when v >= ceil(threshold).
// Levels lie within -32768..32768, so a threshold beyond that is clamped.
int32_t LoudFrom(double threshold) {
    constexpr double kBeyondAnyLevel = 65536.0;
    if (threshold > kBeyondAnyLevel) return static_cast<int32_t>(kBeyondAnyLevel) + 1;
    if (threshold < -kBeyondAnyLevel) return -static_cast<int32_t>(kBeyondAnyLevel);
    return static_cast<int32_t>(std::ceil(threshold));
}

int32_t FloorDiv(int32_t a, int32_t b) { return a / b - (a % b != 0 && a < 0); }
int32_t CeilDiv(int32_t a, int32_t b) { return a / b + (a % b != 0 && a > 0); }

// Stereo: a sample is loud when its magnitude reaches `loudFrom`; mono: when
// its signed value does. Both become "above or below" bounds; a bound of the
// scale's own end can never be passed.
void SetLoudBounds(GateRules& rules, int32_t loudFrom, bool stereo) {
    constexpr int32_t kTop = 32767;
    constexpr int32_t kBottom = -32768;
    int32_t above = kTop;
    int32_t below = kBottom;
    rules.everyFrameLoud = false;
    if (stereo) {
        if (loudFrom <= 0) rules.everyFrameLoud = true;
        if (loudFrom > 0 && loudFrom <= kTop) above = loudFrom - 1;
        if (loudFrom > 0 && -loudFrom >= kBottom) below = 1 - loudFrom;
    } else {
        if (loudFrom <= kBottom) rules.everyFrameLoud = true;
        if (loudFrom > kBottom && loudFrom <= kTop) above = loudFrom - 1;
    }
    rules.above16 = static_cast<int16_t>(above);
    rules.below16 = static_cast<int16_t>(below);
    // A byte b stands for (b - 128) * 256, so the byte bounds are the 16-bit
    // ones divided by 256, rounded away from the loud side.
    constexpr int32_t kByteStep = 256;
    constexpr int32_t kByteZero = 128;
    rules.aboveByte = static_cast<uint8_t>(FloorDiv(above, kByteStep) + kByteZero);
    rules.belowByte = static_cast<uint8_t>(CeilDiv(below, kByteStep) + kByteZero);
}

uint32_t HangLimitFrames(uint32_t delayMs, uint32_t sampleRate) {
    const double frames = delayMs * kPerMillisecond * sampleRate;
    constexpr double kMaxFrames = static_cast<double>(std::numeric_limits<uint32_t>::max());
    return frames >= kMaxFrames ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(frames);
}

// One type per capture layout, so each scan loop is compiled for it. A frame
// is loud when one of its samples is, so a run of frames can be tested as a
// run of samples.
template <class SampleType, uint32_t kChannelCount>
struct Layout {
    using Sample = SampleType;
    static constexpr uint32_t kChannels = kChannelCount;
    static constexpr bool kStereo = kChannelCount == 2;
    static constexpr uint32_t kFrameBytes = sizeof(Sample) * kChannels;

    static Sample Above(const GateRules& r) {
        if constexpr (sizeof(Sample) == 1)
            return r.aboveByte;
        else
            return r.above16;
    }
    static Sample Below(const GateRules& r) {
        if constexpr (sizeof(Sample) == 1)
            return r.belowByte;
        else
            return r.below16;
    }
    static bool SampleLoud(const uint8_t* s, Sample above, Sample below) {
        const Sample v = Load<Sample>(s);
        return v > above || v < below;
    }
    static bool LeftLoud(const uint8_t* f, const GateRules& r) {
        return r.everyFrameLoud || SampleLoud(f, Above(r), Below(r));
    }
    static bool Loud(const uint8_t* f, const GateRules& r) {
        if (r.everyFrameLoud) return true;
        bool loud = false;
        for (uint32_t c = 0; c < kChannels; ++c) loud |= SampleLoud(f + c * sizeof(Sample), Above(r), Below(r));
        return loud;
    }
    // Whether any frame of a whole scan chunk is loud: one pass without
    // branches, which the compiler turns into vector compares.
    static bool ChunkLoud(const uint8_t* chunk, const GateRules& r) {
        const Sample above = Above(r);
        const Sample below = Below(r);
        unsigned found = 0;
        for (uint32_t k = 0; k < kScanChunkFrames * kChannels; ++k) {
            const Sample v = Load<Sample>(chunk + k * sizeof(Sample));
            found |= static_cast<unsigned>(v > above) | static_cast<unsigned>(v < below);
        }
        return found != 0 || r.everyFrameLoud;
    }
};

// Auto mode: the detector's marks, one byte per frame, take the samples'
// place; a mark names the louder channel.
template <bool kStereoMarks>
struct Marks {
    static constexpr uint32_t kFrameBytes = 1;
    static constexpr bool kStereo = kStereoMarks;
    static bool Loud(const uint8_t* f, const GateRules&) { return *f != kMarkQuiet; }
    static bool LeftLoud(const uint8_t* f, const GateRules&) { return *f == kMarkLeft; }
    static bool ChunkLoud(const uint8_t* chunk, const GateRules&) {
        unsigned found = 0;
        for (uint32_t k = 0; k < kScanChunkFrames; ++k) found |= chunk[k];
        return found != 0;
    }
};

using Mono8 = Layout<uint8_t, 1>;
using Stereo8 = Layout<uint8_t, 2>;
using Mono16 = Layout<int16_t, 1>;
using Stereo16 = Layout<int16_t, 2>;

// The first loud frame in [from, to), or `to`.
template <class L>
uint32_t FindFirstLoud(const uint8_t* data, uint32_t from, uint32_t to, const GateRules& rules) {
    uint32_t i = from;
    while (to - i >= kScanChunkFrames && !L::ChunkLoud(data + size_t{i} * L::kFrameBytes, rules)) {
        i += kScanChunkFrames;
    }
    for (; i < to; ++i) {
        if (L::Loud(data + size_t{i} * L::kFrameBytes, rules)) return i;
    }
    return to;
}

// The last loud frame in [from, to), or `to` when there is none.
template <class L>
uint32_t FindLastLoud(const uint8_t* data, uint32_t from, uint32_t to, const GateRules& rules) {
    uint32_t end = to;
    while (end - from >= kScanChunkFrames &&
           !L::ChunkLoud(data + size_t{end - kScanChunkFrames} * L::kFrameBytes, rules)) {
        end -= kScanChunkFrames;
    }
    for (uint32_t i = end; i > from; --i) {
        if (L::Loud(data + size_t{i - 1} * L::kFrameBytes, rules)) return i - 1;
    }
    return to;
}

// The run-wise rule (see the top). While the gate is open only two things
// matter: the last loud frame before the hang time would run out, which
// restarts it, and otherwise the frame at which it runs out. Scanning
// backwards from that frame finds the first of them at once in a
// transmission, so loud audio costs next to nothing to gate.
template <class L>
void GateFrames(SquelchGate& gate, std::vector<GateEvent>& events, const uint8_t* data, uint32_t frames,
                const GateRules& rules) {
    const auto frameAt = [data](uint32_t i) { return data + size_t{i} * L::kFrameBytes; };
    // A loud frame restarts the hang time and, in stereo, names its channel.
    const auto noteLoud = [&](uint32_t i) {
        gate.hangCount = 0;
        if constexpr (L::kStereo) gate.channelLabel = L::LeftLoud(frameAt(i), rules) ? kLabelLeft : kLabelRight;
    };
    uint32_t f = 0;
    uint32_t unkept = 0;  // first frame of the open run not yet reported

    while (f < frames) {
        if (gate.squelchState == kSquelchClosed) {
            f = FindFirstLoud<L>(data, f, frames, rules);
            if (f == frames) break;
            gate.squelchState = kSquelchOpen;
            events.push_back({GateEvent::kOpen, f, f, kLabelNone});
            noteLoud(f);
            unkept = f++;
            continue;
        }

        // Frame `closing` closes the gate unless a loud frame comes first.
        const uint32_t hangLeft = rules.hangLimit - std::min(gate.hangCount, rules.hangLimit);
        const uint64_t closing = uint64_t{f} + hangLeft;
        const uint32_t windowEnd = closing < frames ? static_cast<uint32_t>(closing) + 1 : frames;
        const uint32_t lastLoud = FindLastLoud<L>(data, f, windowEnd, rules);
        if (lastLoud < windowEnd) {
            noteLoud(lastLoud);
            f = lastLoud + 1;
            continue;
        }
        gate.hangCount += windowEnd - f;
        f = windowEnd;
        if (closing >= frames) break;  // the hang time goes on into the next buffer

        // The hang time has run out: this quiet frame is the last one kept.
        events.push_back({GateEvent::kStage, unkept, f, kLabelNone});
        events.push_back({GateEvent::kClose, f, f, gate.channelLabel});
        gate.squelchState = kSquelchClosed;
        gate.channelLabel = kLabelNone;
    }

    if (gate.squelchState == kSquelchOpen && unkept < frames)
        events.push_back({GateEvent::kStage, unkept, frames, kLabelNone});
}

}  // namespace

GateRules MakeGateRules(const WAVEFORMATEX& format, double squelchPercent, uint32_t delayMs, bool pip, bool antiClip) {
    GateRules rules;
    rules.antiClip = antiClip;
    rules.pip = pip;
    rules.hangLimit = HangLimitFrames(delayMs, format.nSamplesPerSec);
    rules.channels = format.nChannels;
    rules.bits = format.wBitsPerSample;
    rules.rate = format.nSamplesPerSec;
    SetLoudBounds(rules, LoudFrom(squelchPercent * kPercent * kFullScale16), format.nChannels == 2);
    return rules;
}

GateRules MakeAutoGateRules(const WAVEFORMATEX& format, double marginDb, uint32_t delayMs, bool pip, bool antiClip) {
    GateRules rules = MakeGateRules(format, 0, delayMs, pip, antiClip);
    rules.autoSquelch = true;
    rules.autoMarginDb = marginDb;
    rules.preRollMs = kAutoPreRollMs;
    return rules;
}

std::span<const GateEvent> SquelchGate::Process(const GateRules& rules, const uint8_t* data, uint32_t bytes) {
    events_.clear();
    const bool stereo = rules.channels == 2;
    if (rules.autoSquelch) {
        const WAVEFORMATEX format = MakePcmFormat(rules.rate, rules.channels, rules.bits);
        const uint32_t frames = bytes / std::max<uint32_t>(format.nBlockAlign, 1);
        const auto hangMs = static_cast<uint32_t>(
            std::min<uint64_t>(uint64_t{rules.hangLimit} * kMillisecondsPerSecond / std::max<uint32_t>(rules.rate, 1),
                               std::numeric_limits<uint32_t>::max()));
        detector_.Configure(format, {rules.autoMarginDb, hangMs, AutoSquelchConfig{}.rebaselineMs});
        marks_.resize(frames);
        detector_.Mark(data, frames, marks_.data());
        stereo ? GateFrames<Marks<true>>(*this, events_, marks_.data(), frames, rules)
               : GateFrames<Marks<false>>(*this, events_, marks_.data(), frames, rules);
        return events_;
    }
    if (rules.bits == 16) {
        stereo ? GateFrames<Stereo16>(*this, events_, data, bytes / Stereo16::kFrameBytes, rules)
               : GateFrames<Mono16>(*this, events_, data, bytes / Mono16::kFrameBytes, rules);
    } else {
        stereo ? GateFrames<Stereo8>(*this, events_, data, bytes / Stereo8::kFrameBytes, rules)
               : GateFrames<Mono8>(*this, events_, data, bytes / Mono8::kFrameBytes, rules);
    }
    return events_;
}

PreRollSpan PreRollOf(const WAVEFORMATEX& format, uint32_t openingFrame, uint32_t heldBytes, bool haveHeld,
                      uint32_t preRollMs) {
    const uint32_t frameBytes = format.nBlockAlign;
    const uint32_t wantBytes = frameBytes * (format.nSamplesPerSec / kMillisecondsPerSecond) * preRollMs;
    const uint32_t before = openingFrame * frameBytes;  // bytes of this buffer before the opening frame
    PreRollSpan span;
    span.fromCurrent = before;
    if (before >= wantBytes) {
        span.fromCurrent = wantBytes;
    } else if (haveHeld) {
        span.fromHeld = std::min(wantBytes - before, heldBytes);
    }
    return span;
}

namespace {

#if defined(__SSE2__)
// The 16-bit part of AddLevels that whole vectors of eight samples hold:
// their highest and lowest value and the exact sum of their squares. A
// multiply-add gives the sum of two squares, at most 2^31, which is read
// unsigned and summed as its upper and lower 16 bits, each of which can be
// summed for kVectorsPerBlock vectors in a 32-bit lane without overflow.
// Returns the samples it took.
uint32_t AddLevelVectors16(const uint8_t* bytes, uint32_t samples, int32_t& highest, int32_t& lowest,
                           uint64_t& sumSquares) {
    constexpr uint32_t kVectorSamples = 8;
    constexpr uint32_t kVectorsPerBlock = 1U << 15;
    constexpr int kLanes = 4;
    const __m128i lowHalf = _mm_set1_epi32(0xffff);
    __m128i high = _mm_setzero_si128();
    __m128i low = _mm_setzero_si128();
    uint32_t done = 0;
    while (samples - done >= kVectorSamples) {
        const uint32_t vectors = std::min(kVectorsPerBlock, (samples - done) / kVectorSamples);
        const auto* next = reinterpret_cast<const __m128i*>(bytes + size_t{done} * sizeof(int16_t));
        __m128i upperSums = _mm_setzero_si128();
        __m128i lowerSums = _mm_setzero_si128();
        for (uint32_t k = 0; k < vectors; ++k) {
            const __m128i v = _mm_loadu_si128(next + k);
            high = _mm_max_epi16(high, v);
            low = _mm_min_epi16(low, v);
            const __m128i pairs = _mm_madd_epi16(v, v);
            upperSums = _mm_add_epi32(upperSums, _mm_srli_epi32(pairs, 16));
            lowerSums = _mm_add_epi32(lowerSums, _mm_and_si128(pairs, lowHalf));
        }
        alignas(16) uint32_t upper[kLanes];
        alignas(16) uint32_t lower[kLanes];
        _mm_store_si128(reinterpret_cast<__m128i*>(upper), upperSums);
        _mm_store_si128(reinterpret_cast<__m128i*>(lower), lowerSums);
        for (int i = 0; i < kLanes; ++i) sumSquares += (uint64_t{upper[i]} << 16) + lower[i];
        done += vectors * kVectorSamples;
    }
    alignas(16) int16_t highs[kVectorSamples];
    alignas(16) int16_t lows[kVectorSamples];
    _mm_store_si128(reinterpret_cast<__m128i*>(highs), high);
    _mm_store_si128(reinterpret_cast<__m128i*>(lows), low);
    for (uint32_t i = 0; i < kVectorSamples; ++i) {
        highest = std::max<int32_t>(highest, highs[i]);
        lowest = std::min<int32_t>(lowest, lows[i]);
    }
    return done;
}
#endif

}  // namespace

// Adds a run of samples to the levels: the sample size decided outside the
// loop, and 16-bit samples (by far the most written) taken eight at a time.
TESSALY_SAMPLE_LOOP void AddLevels(TransmissionLevels& levels, const uint8_t* bytes, uint32_t count, bool sixteenBit) {
    constexpr int32_t kByteScale = 256;
    constexpr int32_t kByteZero = 128;
    uint64_t sumSquares = 0;  // a run is at most a buffer: no overflow
    uint32_t samples = 0;
    if (sixteenBit) {
        samples = count / static_cast<uint32_t>(sizeof(int16_t));
        int32_t highest = 0;
        int32_t lowest = 0;
        uint32_t i = 0;
#if defined(__SSE2__)
        i = AddLevelVectors16(bytes, samples, highest, lowest, sumSquares);
#endif
        for (; i < samples; ++i) {
            const int32_t v = Load<int16_t>(bytes + size_t{i} * sizeof(int16_t));
            highest = std::max(highest, v);
            lowest = std::min(lowest, v);
            sumSquares += static_cast<uint64_t>(v * v);
        }
        levels.peak = std::max(levels.peak, static_cast<uint32_t>(std::max(highest, -lowest)));
    } else {
        samples = count;
        uint32_t peak = levels.peak;
        for (uint32_t i = 0; i < samples; ++i) {
            const int32_t v = (int32_t{bytes[i]} - kByteZero) * kByteScale;
            peak = std::max(peak, static_cast<uint32_t>(v < 0 ? -v : v));
            sumSquares += static_cast<uint64_t>(int64_t{v} * v);
        }
        levels.peak = peak;
    }
    levels.sumSquares += static_cast<double>(sumSquares);
    levels.samples += samples;
}

std::vector<uint8_t> MakeTone(double frequencyHz, double durationS, double amplitude, const WAVEFORMATEX& format) {
    const double samplesPerCycle = format.nSamplesPerSec / frequencyHz;
    const uint32_t frames = static_cast<uint32_t>(std::floor(frequencyHz * durationS) * samplesPerCycle);
    const double step = (kDegreesPerCycle / samplesPerCycle) * kRadiansPerDegree;
    const bool sixteenBit = format.wBitsPerSample == 16;
    const uint32_t channels = format.nChannels;

    std::vector<uint8_t> block(static_cast<size_t>(frames) * format.nBlockAlign);
    uint8_t* out = block.data();
    double angle = 0.0;
    for (uint32_t i = 0; i < frames; ++i) {
        if (angle >= kToneAngleWrap) angle -= kToneAngleWrap;
        const double s = std::sin(angle) * amplitude;
        for (uint32_t c = 0; c < channels; ++c) {
            if (sixteenBit) {
                const int16_t v = static_cast<int16_t>(static_cast<int32_t>(s * kFullScale16));
                std::memcpy(out, &v, sizeof v);
                out += sizeof v;
            } else {
                *out++ = static_cast<uint8_t>(static_cast<int32_t>((s + 1.0) * kByteZeroLine));
            }
        }
        angle += step;
    }
    return block;
}
