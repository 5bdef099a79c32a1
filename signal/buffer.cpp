// SPDX-License-Identifier: GPL-3.0-or-later
#include "signal/buffer.h"

#include <algorithm>
#include <cstring>

#include "capture/recorder_state.h"
#include "platform/window.h"
#include "signal/squelch.h"

namespace {

inline constexpr int32_t kSample16Min = -32768;
inline constexpr int32_t kSample16Max = 32767;
inline constexpr int32_t kByteMin = 0;
inline constexpr int32_t kByteMax = 255;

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

template <bool kByte, uint32_t kChannels>
ChannelSums SumChannels(const uint8_t* data, uint32_t frames) {
    ChannelSums sums;
    uint32_t i = 0;
    for (; frames - i >= kChunkSamples; i += kChunkSamples) {
        const uint8_t* chunk = data + size_t{i} * kChannels * kSampleBytes<kByte>;
        int32_t left = 0;    // 64 samples of at most 32768 fit easily
        int32_t right = 0;
        for (uint32_t k = 0; k < kChunkSamples; ++k) {
            left += Level<kByte>(chunk, k * kChannels);
            if constexpr (kChannels == 2) right += Level<kByte>(chunk, k * 2 + 1);
        }
        sums.left += left;
        sums.right += right;
    }
    for (; i < frames; ++i) {
        sums.left += Level<kByte>(data, i * kChannels);
        if constexpr (kChannels == 2) sums.right += Level<kByte>(data, i * 2 + 1);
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

// Smallest and largest sample, both channels alike, starting from the given values.
template <bool kByte>
void SampleRange(const uint8_t* data, uint32_t samples, int32_t& lowest, int32_t& highest) {
    uint32_t i = 0;
    for (; samples - i >= kChunkSamples; i += kChunkSamples) {
        const uint8_t* chunk = data + size_t{i} * kSampleBytes<kByte>;
        int32_t low = lowest;
        int32_t high = highest;
        for (uint32_t k = 0; k < kChunkSamples; ++k) {
            const int32_t v = kByte ? int32_t{chunk[k]} : int32_t{Load16(chunk + 2 * k)};
            low = std::min(low, v);
            high = std::max(high, v);
        }
        lowest = low;
        highest = high;
    }
    for (; i < samples; ++i) {
        const int32_t v = kByte ? int32_t{data[i]} : int32_t{Load16(data + 2 * i)};
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
    }
}

int16_t RingMean(const int16_t (&ring)[kCalibrationRingSize]) {
    int32_t sum = 0;
    for (int16_t v : ring) sum += v;
    return static_cast<int16_t>(static_cast<int32_t>(sum * kCalibrationRingWeight));
}

// Mode Cal: the newest means go into the ring and the offsets follow its average.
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

}  // namespace

CalibrationRecord& Calibration() {
    static CalibrationRecord record;
    return record;
}

MeterRange& Meter() {
    static MeterRange meter;
    return meter;
}

bool IsStereo() { return Recorder().captureFormat.nChannels == 2; }

bool IsByteSample() {
    const WAVEFORMATEX& fmt = Recorder().captureFormat;
    return fmt.nChannels != 0 && fmt.nBlockAlign / fmt.nChannels == 1;
}

void RecycleRecbuff(RECBUFF* rb, QUEUE& queue) {
    if (RecordingIsOpen()) {
        queue.Enq(&rb->links);
    } else {
        FreeRecbuff(rb);
    }
}

DcMeans MeasureDcOffset(const RECBUFF* rb) {
    const uint32_t frameBytes = FrameBytes();
    const uint32_t frames = frameBytes ? rb->hdr.dwBytesRecorded / frameBytes : 0;
    if (frames == 0) return {};   // nothing to average; avoids 0 * infinity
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

void CorrectDcOffset(RECBUFF* rb) {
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

void UpdateMeter(const RECBUFF* rb) {
    const uint32_t bytes = rb->hdr.dwBytesRecorded;
    MeterRange& meter = Meter();
    if (IsByteSample()) {
        // Raw bytes: a range that stays on one side of the zero line shows so.
        int32_t lowest = kByteMax;
        int32_t highest = kByteMin;
        SampleRange<true>(rb->samplePtr, bytes, lowest, highest);
        meter.minimum = static_cast<uint8_t>(lowest);
        meter.maximum = static_cast<uint8_t>(highest);
    } else {
        // Both start at the zero line, so a 16-bit range always includes 128.
        int32_t lowest = 0;
        int32_t highest = 0;
        SampleRange<false>(rb->samplePtr, bytes / 2, lowest, highest);
        meter.minimum = Sample16To8(lowest);
        meter.maximum = Sample16To8(highest);
    }
}

void OnBufferFilled(WAVEHDR* hdr, QUEUE& queue) {
    RECBUFF* rb = RecbuffFromHeader(hdr);
    // The device gets its replacement before any work, so it never runs dry.
    if (RecordingIsOpen()) AddRecbuff(queue);

    if (rb->hdr.dwBytesRecorded == 0) {
        RecycleRecbuff(rb, queue);
        return;
    }

    CalibrationRecord& cal = Calibration();
    if (cal.mode == kDcModeCal) Calibrate(cal, MeasureDcOffset(rb));
    if (cal.mode == kDcModeCal || cal.mode == kDcModeLock) CorrectDcOffset(rb);

    const DcMeans remaining = MeasureDcOffset(rb);
    if (StatusWindowPort* status = StatusWindow()) {
        status->SetItemInt(IDC_OFFSET_LEFT, remaining.left, true);
        status->SetItemInt(IDC_OFFSET_RIGHT, remaining.right, true);
    }

    UpdateMeter(rb);
    SquelchProcess(rb, queue);
}
