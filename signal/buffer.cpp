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
inline constexpr uint8_t kByteMin = 0;
inline constexpr uint8_t kByteMax = 255;

uint32_t FrameBytes() { return Recorder().captureFormat.nBlockAlign; }

int16_t Load16(const uint8_t* p) {
    int16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void Store16(uint8_t* p, int16_t v) { std::memcpy(p, &v, sizeof v); }

// Integer channel sums: exact for a whole buffer, so the double rule applied
// to them afterwards gives the same means as summing in double frame by frame.
struct ChannelSums {
    int64_t left = 0;
    int64_t right = 0;
};

template <bool kByte, bool kStereo>
ChannelSums SumChannels(const uint8_t* data, uint32_t frames) {
    ChannelSums sums;
    int64_t left = 0;
    int64_t right = 0;
    for (uint32_t i = 0; i < frames; ++i) {
        if constexpr (kByte) {
            left += Sample8To16(data[i * (kStereo ? 2 : 1)]);
            if constexpr (kStereo) right += Sample8To16(data[i * 2 + 1]);
        } else {
            left += Load16(data + i * (kStereo ? 4 : 2));
            if constexpr (kStereo) right += Load16(data + i * 4 + 2);
        }
    }
    sums.left = left;
    sums.right = right;
    return sums;
}

int16_t MeanOf(int64_t sum, uint32_t frames) {
    return static_cast<int16_t>(static_cast<int32_t>(static_cast<double>(sum) * (1.0 / frames)));
}

int32_t Clamp16(int32_t v) { return std::clamp(v, kSample16Min, kSample16Max); }

template <bool kByte>
void CorrectSamples(uint8_t* data, uint32_t samples, uint32_t channels, int32_t leftOffset, int32_t rightOffset) {
    for (uint32_t i = 0; i < samples; ++i) {
        const int32_t offset = (channels == 2 && (i & 1)) ? rightOffset : leftOffset;
        if constexpr (kByte) {
            data[i] = Sample16To8(Clamp16(Sample8To16(data[i]) - offset));
        } else {
            Store16(data + 2 * i, static_cast<int16_t>(Clamp16(Load16(data + 2 * i) - offset)));
        }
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
        sums = stereo ? SumChannels<true, true>(rb->samplePtr, frames) : SumChannels<true, false>(rb->samplePtr, frames);
    } else {
        sums = stereo ? SumChannels<false, true>(rb->samplePtr, frames)
                      : SumChannels<false, false>(rb->samplePtr, frames);
    }
    DcMeans means;
    means.left = MeanOf(sums.left, frames);
    means.right = stereo ? MeanOf(sums.right, frames) : int16_t{0};
    return means;
}

void CorrectDcOffset(RECBUFF* rb) {
    const uint32_t frameBytes = FrameBytes();
    const uint32_t frames = frameBytes ? rb->hdr.dwBytesRecorded / frameBytes : 0;
    const uint32_t channels = IsStereo() ? 2 : 1;
    const CalibrationRecord& cal = Calibration();
    if (IsByteSample()) {
        CorrectSamples<true>(rb->samplePtr, frames * channels, channels, cal.leftOffset, cal.rightOffset);
    } else {
        CorrectSamples<false>(rb->samplePtr, frames * channels, channels, cal.leftOffset, cal.rightOffset);
    }
}

void UpdateMeter(const RECBUFF* rb) {
    const uint32_t bytes = rb->hdr.dwBytesRecorded;
    const uint8_t* data = rb->samplePtr;
    MeterRange& meter = Meter();
    if (IsByteSample()) {
        uint8_t lowest = kByteMax;
        uint8_t highest = kByteMin;
        for (uint32_t i = 0; i < bytes; ++i) {
            lowest = std::min(lowest, data[i]);
            highest = std::max(highest, data[i]);
        }
        meter.minimum = lowest;
        meter.maximum = highest;
    } else {
        // Both start at the zero line, so a 16-bit range always includes 128.
        int32_t lowest = 0;
        int32_t highest = 0;
        const uint32_t samples = bytes / 2;
        for (uint32_t i = 0; i < samples; ++i) {
            const int32_t v = Load16(data + 2 * i);
            lowest = std::min(lowest, v);
            highest = std::max(highest, v);
        }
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
