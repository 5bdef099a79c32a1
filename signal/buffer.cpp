// SPDX-License-Identifier: GPL-3.0-or-later
#include "signal/buffer.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "platform/current.h"
#include "signal/recorder_state.h"
#include "signal/sample_loops.h"

namespace {

inline constexpr int32_t kSample16Min = -32768;
inline constexpr int32_t kSample16Max = 32767;
inline constexpr uint8_t kByteMin = 0;
inline constexpr uint8_t kByteMax = 255;

uint32_t FrameBytes() { return Recorder().captureFormat.nBlockAlign; }

int16_t Load16(const uint8_t* p) {
    int16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void Store16(uint8_t* p, int16_t v) { std::memcpy(p, &v, sizeof v); }

// Loops below work in chunks of a fixed count with a short tail, which the
// compiler turns into vector code even where it would not for a loop of
// unknown length.
inline constexpr uint32_t kChunkSamples = 64;

// A sample of either width on the 16-bit scale.
template <bool kByte>
int32_t Level(const uint8_t* data, uint32_t sample) {
    if constexpr (kByte) {
        return Sample8To16(data[sample]);
    } else {
        return Load16(data + 2 * sample);
    }
}

// Integer channel sums: exact for a whole buffer, so the double rule applied
// to them afterwards gives the same means as summing in double frame by frame.
struct ChannelSums {
    int64_t left = 0;
    int64_t right = 0;
};

template <bool kByte>
constexpr uint32_t kSampleBytes = kByte ? 1 : 2;

// Four 32-bit lanes: plain vector code on every target the compiler knows.
using Lanes = int32_t __attribute__((vector_size(16)));
// Bytes summed per vector pass before the lanes are added up; a lane then
// holds at most 64 samples' worth, far from overflowing.
inline constexpr uint32_t kSumChunkBytes = 256;

// One frame read as one unsigned word, so the channels are split with shifts
// rather than with strided loads, which the compiler vectorises poorly.
template <bool kByte, uint32_t kChannels>
using FrameWord = std::conditional_t<kByte, std::conditional_t<kChannels == 2, uint16_t, uint8_t>,
                                     std::conditional_t<kChannels == 2, uint32_t, uint16_t>>;

template <bool kByte, uint32_t kChannels>
int32_t LeftOf(FrameWord<kByte, kChannels> w) {
    if constexpr (kByte) return static_cast<int32_t>(w & 0xFFu);  // the raw byte
    if constexpr (kChannels == 1) return static_cast<int16_t>(w);
    return static_cast<int32_t>(w << 16) >> 16;  // the low half, sign-extended
}

template <bool kByte, uint32_t kChannels>
int32_t RightOf(FrameWord<kByte, kChannels> w) {
    if constexpr (kByte) return static_cast<int32_t>(w >> 8);
    return static_cast<int32_t>(w) >> 16;
}

// Channel sums on the 16-bit scale. Bytes are summed raw and moved to the
// 16-bit scale once at the end: the sum of (b - 128) * 256 over n bytes is
// (sum of b - 128 n) * 256, exactly.
template <bool kByte, uint32_t kChannels>
ChannelSums SumChannels(const uint8_t* data, uint32_t frames) {
    using Word = FrameWord<kByte, kChannels>;
    const auto word = [data](uint32_t i) {
        Word w;
        std::memcpy(&w, data + size_t{i} * sizeof(Word), sizeof w);
        return w;
    };
    ChannelSums sums;
    // Whole chunks as vectors of four 32-bit lanes, each lane holding two
    // 16-bit samples or four bytes, split with shifts and masks.
    constexpr uint32_t kChunkFrames = kSumChunkBytes / sizeof(Word);
    uint32_t i = 0;
    for (; frames - i >= kChunkFrames; i += kChunkFrames) {
        const uint8_t* chunk = data + size_t{i} * sizeof(Word);
        Lanes left = {};
        Lanes right = {};
        for (uint32_t v = 0; v < kSumChunkBytes; v += sizeof(Lanes)) {
            Lanes x;
            std::memcpy(&x, chunk + v, sizeof x);
            if constexpr (kByte) {
                const Lanes b0 = x & 0xFF, b1 = (x >> 8) & 0xFF, b2 = (x >> 16) & 0xFF, b3 = (x >> 24) & 0xFF;
                if constexpr (kChannels == 2) {
                    left += b0 + b2;
                    right += b1 + b3;
                } else {
                    left += b0 + b1 + b2 + b3;
                }
            } else {
                const Lanes low = (x << 16) >> 16, high = x >> 16;  // sign-extended halves
                if constexpr (kChannels == 2) {
                    left += low;
                    right += high;
                } else {
                    left += low + high;
                }
            }
        }
        sums.left += int64_t{left[0]} + left[1] + left[2] + left[3];
        sums.right += int64_t{right[0]} + right[1] + right[2] + right[3];
    }
    for (; i < frames; ++i) {
        sums.left += LeftOf<kByte, kChannels>(word(i));
        if constexpr (kChannels == 2) sums.right += RightOf<kByte, kChannels>(word(i));
    }
    if constexpr (kByte) {
        constexpr int64_t kZeroLine = 128;
        constexpr int64_t kByteStep = 256;
        sums.left = (sums.left - kZeroLine * frames) * kByteStep;
        sums.right = kChannels == 2 ? (sums.right - kZeroLine * frames) * kByteStep : 0;
    }
    return sums;
}

int16_t MeanOf(int64_t sum, uint32_t frames) {
    return static_cast<int16_t>(static_cast<int32_t>(static_cast<double>(sum) * (1.0 / frames)));
}

int32_t Clamp16(int32_t v) { return std::clamp(v, kSample16Min, kSample16Max); }

template <bool kByte>
void CorrectSample(uint8_t* data, uint32_t sample, int32_t offset) {
    const int32_t v = Clamp16(Level<kByte>(data, sample) - offset);
    if constexpr (kByte) {
        data[sample] = Sample16To8(v);
    } else {
        Store16(data + 2 * sample, static_cast<int16_t>(v));
    }
}

template <bool kByte, uint32_t kChannels>
void CorrectFrames(uint8_t* data, uint32_t frames, int32_t leftOffset, int32_t rightOffset) {
    uint32_t i = 0;
    for (; frames - i >= kChunkSamples; i += kChunkSamples) {
        uint8_t* chunk = data + size_t{i} * kChannels * kSampleBytes<kByte>;
        for (uint32_t k = 0; k < kChunkSamples; ++k) {
            CorrectSample<kByte>(chunk, k * kChannels, leftOffset);
            if constexpr (kChannels == 2) CorrectSample<kByte>(chunk, k * 2 + 1, rightOffset);
        }
    }
    for (; i < frames; ++i) {
        CorrectSample<kByte>(data, i * kChannels, leftOffset);
        if constexpr (kChannels == 2) CorrectSample<kByte>(data, i * 2 + 1, rightOffset);
    }
}

// Sixteen bytes of samples as one vector.
template <class Sample>
struct SixteenBytesOf;
template <>
struct SixteenBytesOf<uint8_t> {
    typedef uint8_t Type __attribute__((vector_size(16)));
};
template <>
struct SixteenBytesOf<int16_t> {
    typedef int16_t Type __attribute__((vector_size(16)));
};

// Smallest and largest sample, both channels alike, starting from the given
// values. Compared in the samples' own type, which vector units do directly.
template <class Sample>
void SampleRange(const uint8_t* data, uint32_t samples, Sample& lowest, Sample& highest) {
    const auto at = [data](uint32_t i) {
        Sample v;
        std::memcpy(&v, data + size_t{i} * sizeof v, sizeof v);
        return v;
    };
    // Sixteen bytes at a time, lane by lane; the lanes are folded at the end.
    using Vector = typename SixteenBytesOf<Sample>::Type;
    constexpr uint32_t kPerVector = sizeof(Vector) / sizeof(Sample);
    uint32_t i = 0;
    if (samples >= kPerVector) {
        Vector low;
        Vector high;
        for (uint32_t k = 0; k < kPerVector; ++k) {
            low[k] = lowest;
            high[k] = highest;
        }
        for (; samples - i >= kPerVector; i += kPerVector) {
            Vector v;
            std::memcpy(&v, data + size_t{i} * sizeof(Sample), sizeof v);
            low = v < low ? v : low;
            high = v > high ? v : high;
        }
        for (uint32_t k = 0; k < kPerVector; ++k) {
            lowest = std::min<Sample>(lowest, low[k]);
            highest = std::max<Sample>(highest, high[k]);
        }
    }
    for (; i < samples; ++i) {
        lowest = std::min(lowest, at(i));
        highest = std::max(highest, at(i));
    }
}

int16_t RingMean(const int16_t (&ring)[kCalibrationRingSize]) {
    int32_t sum = 0;
    for (int16_t v : ring) sum += v;
    return static_cast<int16_t>(static_cast<int32_t>(sum * kCalibrationRingWeight));
}

}  // namespace

void Calibrate(CalibrationRecord& cal, const DcMeans& means) {
    // The record comes from the settings file; a slot outside the ring would
    // write past it, so such an index starts the ring over.
    if (cal.ringIndex < 0 || cal.ringIndex >= kCalibrationRingSize) cal.ringIndex = 0;
    cal.leftRing[cal.ringIndex] = means.left;
    cal.rightRing[cal.ringIndex] = means.right;
    cal.ringIndex = (cal.ringIndex + 1) % kCalibrationRingSize;
    cal.leftOffset = RingMean(cal.leftRing);
    cal.rightOffset = RingMean(cal.rightRing);
}

CalibrationRecord& Calibration() {
    static CalibrationRecord record;
    return Current<CalibrationRecord>::Or(record);
}

MeterRange& Meter() {
    static MeterRange meter;
    return Current<MeterRange>::Or(meter);
}

bool IsStereo() { return Recorder().captureFormat.nChannels == 2; }

bool IsByteSample() {
    const WAVEFORMATEX& fmt = Recorder().captureFormat;
    return fmt.nChannels != 0 && fmt.nBlockAlign / fmt.nChannels == 1;
}

TESSALY_SAMPLE_LOOP DcMeans MeasureDcOffset(const RECBUFF* rb) {
    const uint32_t frameBytes = FrameBytes();
    const uint32_t frames = frameBytes ? rb->hdr.dwBytesRecorded / frameBytes : 0;
    if (frames == 0) return {};  // nothing to average; avoids 0 * infinity
    const bool stereo = IsStereo();
    ChannelSums sums;
    if (IsByteSample()) {
        sums = stereo ? SumChannels<true, 2>(rb->samplePtr, frames) : SumChannels<true, 1>(rb->samplePtr, frames);
    } else {
        sums = stereo ? SumChannels<false, 2>(rb->samplePtr, frames) : SumChannels<false, 1>(rb->samplePtr, frames);
    }
    DcMeans means;
    means.left = MeanOf(sums.left, frames);
    means.right = stereo ? MeanOf(sums.right, frames) : int16_t{0};
    return means;
}

TESSALY_SAMPLE_LOOP void CorrectDcOffset(RECBUFF* rb) {
    const uint32_t frameBytes = FrameBytes();
    const uint32_t frames = frameBytes ? rb->hdr.dwBytesRecorded / frameBytes : 0;
    const CalibrationRecord& cal = Calibration();
    const bool stereo = IsStereo();
    if (IsByteSample()) {
        stereo ? CorrectFrames<true, 2>(rb->samplePtr, frames, cal.leftOffset, cal.rightOffset)
               : CorrectFrames<true, 1>(rb->samplePtr, frames, cal.leftOffset, cal.rightOffset);
    } else {
        stereo ? CorrectFrames<false, 2>(rb->samplePtr, frames, cal.leftOffset, cal.rightOffset)
               : CorrectFrames<false, 1>(rb->samplePtr, frames, cal.leftOffset, cal.rightOffset);
    }
}

TESSALY_SAMPLE_LOOP void UpdateMeter(const RECBUFF* rb) {
    const uint32_t bytes = rb->hdr.dwBytesRecorded;
    MeterRange& meter = Meter();
    if (IsByteSample()) {
        // Raw bytes: a range that stays on one side of the zero line shows so.
        uint8_t lowest = kByteMax;
        uint8_t highest = kByteMin;
        SampleRange<uint8_t>(rb->samplePtr, bytes, lowest, highest);
        meter.minimum = lowest;
        meter.maximum = highest;
    } else {
        // Both start at the zero line, so a 16-bit range always includes 128.
        int16_t lowest = 0;
        int16_t highest = 0;
        SampleRange<int16_t>(rb->samplePtr, bytes / 2, lowest, highest);
        meter.minimum = Sample16To8(lowest);
        meter.maximum = Sample16To8(highest);
    }
}
