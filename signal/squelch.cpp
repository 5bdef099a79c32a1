// SPDX-License-Identifier: GPL-3.0-or-later
// Theory of operation
//
// The gate has two states. Closed: nothing is written; the first frame whose
// level reaches the threshold opens it. Opening notes the transmission's start
// time and file position, then stages the beep (setting `pip`) and the 30 ms
// before the opening frame (setting `AntiClip`). Open: every frame is staged;
// each loud frame restarts the hang time, and the quiet frame that finds the
// hang time already run out is staged too and closes the gate, which ends the
// transmission with its log line. So after the last loud frame, hang limit + 1
// quiet frames are written.
//
// Level: stereo takes the magnitude of each channel, left first (its label
// wins); mono takes the signed value, so negative swings never open it.
//
// The rules are per frame, but the work is per run: the gate scans for the
// next frame that changes something (a loud frame while closed, a quiet one
// while open, a loud one or the end of the hang time while quiet) and stages
// each run with one copy. Staging keeps the per-byte rule: a full staging
// buffer goes to the file only when the next byte arrives.
#include "signal/squelch.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "capture/recorder_state.h"
#include "output/recording.h"
#include "platform/system.h"
#include "platform/window.h"
#include "settings/settings.h"
#include "settings/trace.h"
#include "signal/buffer.h"
#include "signal/translog.h"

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

// Everything a buffer is gated by, fixed for the whole buffer.
struct GateRules {
    int32_t loudFrom;     // smallest loud level on the 16-bit scale
    uint32_t hangLimit;   // hang time in frames
    bool pip;
    bool antiClip;
};

int16_t Load16(const uint8_t* p) {
    int16_t v;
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

uint32_t HangLimitFrames(uint32_t delayMs, uint32_t sampleRate) {
    const double frames = delayMs * kPerMillisecond * sampleRate;
    constexpr double kMaxFrames = static_cast<double>(std::numeric_limits<uint32_t>::max());
    return frames >= kMaxFrames ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(frames);
}

// One type per capture layout, so each scan loop is compiled for it.
// SampleLoud: one sample reaches the threshold; a frame is loud when one of
// its samples is, so a run of samples can be tested without regard to frames.
struct Mono8 {
    static constexpr uint32_t kFrameBytes = 1;
    static constexpr bool kStereo = false;
    static bool SampleLoud(const uint8_t* s, int32_t from) { return Sample8To16(s[0]) >= from; }
    static bool Loud(const uint8_t* f, int32_t from) { return SampleLoud(f, from); }
};
struct Stereo8 {
    static constexpr uint32_t kFrameBytes = 2;
    static constexpr bool kStereo = true;
    static bool SampleLoud(const uint8_t* s, int32_t from) { return std::abs(Sample8To16(s[0])) >= from; }
    static bool LeftLoud(const uint8_t* f, int32_t from) { return SampleLoud(f, from); }
    static bool Loud(const uint8_t* f, int32_t from) {
        return std::max(std::abs(Sample8To16(f[0])), std::abs(Sample8To16(f[1]))) >= from;
    }
};
struct Mono16 {
    static constexpr uint32_t kFrameBytes = 2;
    static constexpr bool kStereo = false;
    static bool SampleLoud(const uint8_t* s, int32_t from) { return Load16(s) >= from; }
    static bool Loud(const uint8_t* f, int32_t from) { return SampleLoud(f, from); }
};
struct Stereo16 {
    static constexpr uint32_t kFrameBytes = 4;
    static constexpr bool kStereo = true;
    // In 32 bits, so that |-32768| is 32768.
    static bool SampleLoud(const uint8_t* s, int32_t from) { return std::abs(int32_t{Load16(s)}) >= from; }
    static bool LeftLoud(const uint8_t* f, int32_t from) { return SampleLoud(f, from); }
    static bool Loud(const uint8_t* f, int32_t from) {
        return std::max(std::abs(int32_t{Load16(f)}), std::abs(int32_t{Load16(f + 2)})) >= from;
    }
};

template <class Layout>
inline constexpr uint32_t kSampleBytes = Layout::kStereo ? Layout::kFrameBytes / 2 : Layout::kFrameBytes;

// The first frame in [from, to) whose loudness is kLoud, or `to`.
template <class Layout, bool kLoud>
uint32_t FindFrame(const uint8_t* data, uint32_t from, uint32_t to, int32_t loudFrom) {
    uint32_t i = from;
    while (to - i >= kScanChunkFrames) {
        const uint8_t* chunk = data + static_cast<size_t>(i) * Layout::kFrameBytes;
        unsigned found = 0;
        if constexpr (kLoud) {
            constexpr uint32_t kSamples = kScanChunkFrames * Layout::kFrameBytes / kSampleBytes<Layout>;
            for (uint32_t k = 0; k < kSamples; ++k) {
                found |= static_cast<unsigned>(Layout::SampleLoud(chunk + k * kSampleBytes<Layout>, loudFrom));
            }
        } else {
            for (uint32_t k = 0; k < kScanChunkFrames; ++k) {
                found |= static_cast<unsigned>(!Layout::Loud(chunk + k * Layout::kFrameBytes, loudFrom));
            }
        }
        if (found) break;
        i += kScanChunkFrames;
    }
    for (; i < to; ++i) {
        if (Layout::Loud(data + static_cast<size_t>(i) * Layout::kFrameBytes, loudFrom) == kLoud) return i;
    }
    return to;
}

// The one place the squelch state changes; the squelch bar follows it.
void SetSquelchState(SquelchGate& gate, int32_t state) {
    gate.squelchState = state;
    if (StatusWindowPort* status = StatusWindow()) status->InvalidateControl(IDC_SQUELCH_BAR);
    TraceLine("SquelchState changed to %d\n", state);
}

void EndTransmission(SquelchGate& gate, const char* suffix) {
    SquelchSinks().writeLogLine(gate.transmission, suffix);
    gate.transmission.frameCount = 0;
}

void FlushStaging(SquelchGate& gate) {
    if (gate.stagedBytes > 0) SquelchSinks().writeBlock(gate.staging, gate.stagedBytes);
    gate.stagedBytes = 0;
}

void ReleaseHeld(SquelchGate& gate, QUEUE& queue) {
    if (gate.held != nullptr) RecycleRecbuff(gate.held, queue);
    gate.held = nullptr;
}

// A transmission that buffers reopened after a pause has had no log line
// yet; it gets its own, so it is neither lost from the log nor counted into
// the next transmission.
void EndReopenedTransmission(SquelchGate& gate) {
    if (gate.transmission.frameCount == 0) return;
    EndTransmission(gate, kLabelNone);
    gate.channelLabel = kLabelNone;
}

bool SameToneFormat(const WAVEFORMATEX& a, const WAVEFORMATEX& b) {
    return a.nChannels == b.nChannels && a.nSamplesPerSec == b.nSamplesPerSec && a.nBlockAlign == b.nBlockAlign &&
           a.wBitsPerSample == b.wBitsPerSample;
}

void StageTone(SquelchGate& gate, const WAVEFORMATEX& format) {
    if (gate.tone.empty() || !SameToneFormat(gate.toneFormat, format)) {
        try {
            gate.tone = MakeTone(kToneFrequencyHz, kToneDurationS, kToneAmplitude, format);
            gate.toneFormat = format;
        } catch (const std::bad_alloc&) {
            // The transmission matters more than its beep.
            gate.tone.clear();
            TraceLine("SquelchProcess: no memory for the tone, opening without it\n");
            return;
        }
    }
    StageBytes(gate.tone.data(), static_cast<uint32_t>(gate.tone.size()));
    gate.writtenFrames += static_cast<uint32_t>(gate.tone.size()) / format.nBlockAlign;
}

void OpenGate(SquelchGate& gate, const RECBUFF* rb, uint32_t openingFrame, const GateRules& rules) {
    SetSquelchState(gate, kSquelchOpen);
    gate.transmission.startTime = GetLocalTime();
    gate.transmission.startPosition = gate.writtenFrames;
    if (rules.pip) StageTone(gate, Recorder().captureFormat);
    if (rules.antiClip) CopyPreRoll(rb, gate.held, openingFrame);
}

void CloseGate(SquelchGate& gate) {
    SetSquelchState(gate, kSquelchClosed);
    EndTransmission(gate, gate.channelLabel);
    gate.channelLabel = kLabelNone;
}

template <class Layout>
void StageFrames(SquelchGate& gate, const uint8_t* data, uint32_t from, uint32_t to) {
    const uint32_t frames = to - from;
    StageBytes(data + static_cast<size_t>(from) * Layout::kFrameBytes, frames * Layout::kFrameBytes);
    gate.writtenFrames += frames;
    gate.transmission.frameCount += frames;
}

template <class Layout>
void GateFrames(SquelchGate& gate, const RECBUFF* rb, const GateRules& rules) {
    const uint8_t* data = rb->samplePtr;
    const uint32_t frames = rb->hdr.dwBytesRecorded / Layout::kFrameBytes;
    const auto frameAt = [data](uint32_t i) { return data + static_cast<size_t>(i) * Layout::kFrameBytes; };
    uint32_t f = 0;
    uint32_t unstaged = 0;   // first frame of the open run not yet staged

    while (f < frames) {
        if (gate.squelchState == kSquelchClosed) {
            f = FindFrame<Layout, true>(data, f, frames, rules.loudFrom);
            if (f == frames) break;
            OpenGate(gate, rb, f, rules);
            unstaged = f;
        }

        // Loud frames hold the gate open and restart the hang time.
        const uint32_t quiet = FindFrame<Layout, false>(data, f, frames, rules.loudFrom);
        if (quiet > f) {
            gate.hangCount = 0;
            if constexpr (Layout::kStereo) {
                gate.channelLabel = Layout::LeftLoud(frameAt(quiet - 1), rules.loudFrom) ? kLabelLeft : kLabelRight;
            }
        }
        if (quiet == frames) break;

        // Quiet frames within the hang time are written and counted.
        const uint32_t hangLeft = rules.hangLimit - std::min(gate.hangCount, rules.hangLimit);
        const uint32_t hangEnd = quiet + std::min(hangLeft, frames - quiet);
        const uint32_t loud = FindFrame<Layout, true>(data, quiet, hangEnd, rules.loudFrom);
        gate.hangCount += loud - quiet;
        f = loud;
        if (loud < hangEnd || hangEnd == frames || Layout::Loud(frameAt(hangEnd), rules.loudFrom)) continue;

        // The hang time has run out: this quiet frame is the last one written.
        StageFrames<Layout>(gate, data, unstaged, hangEnd + 1);
        CloseGate(gate);
        ++gate.hangCount;
        f = hangEnd + 1;
    }

    if (gate.squelchState == kSquelchOpen) StageFrames<Layout>(gate, data, unstaged, frames);
}

}  // namespace

SquelchGate& Gate() {
    static SquelchGate gate;
    return gate;
}

GateSinks& SquelchSinks() {
    static GateSinks sinks{WriteToRecordFile, WriteLogLine};
    return sinks;
}

void StageByte(uint8_t byte) { StageBytes(&byte, 1); }

void StageBytes(const uint8_t* bytes, uint32_t count) {
    SquelchGate& gate = Gate();
    while (count > 0) {
        if (gate.stagedBytes == kStagingBytes) FlushStaging(gate);
        const uint32_t run = std::min(count, kStagingBytes - gate.stagedBytes);
        std::memcpy(gate.staging + gate.stagedBytes, bytes, run);
        gate.stagedBytes += run;
        bytes += run;
        count -= run;
    }
}

void CopyPreRoll(const RECBUFF* current, const RECBUFF* held, uint32_t openingFrame) {
    SquelchGate& gate = Gate();
    const WAVEFORMATEX& format = Recorder().captureFormat;
    const uint32_t frameBytes = format.nBlockAlign;
    const uint32_t wantBytes = frameBytes * (format.nSamplesPerSec / kMillisecondsPerSecond) * kPreRollMs;
    const uint8_t* opening = current->samplePtr + static_cast<size_t>(openingFrame) * frameBytes;
    const uint32_t before = openingFrame * frameBytes;   // bytes of this buffer before the opening frame

    uint32_t fromHeld = 0;
    uint32_t fromCurrent = before;
    if (before >= wantBytes) {
        fromCurrent = wantBytes;
    } else if (held != nullptr) {
        fromHeld = std::min(wantBytes - before, held->hdr.dwBytesRecorded);
    }

    const uint8_t* heldEnd = held != nullptr ? held->samplePtr + held->hdr.dwBytesRecorded : nullptr;
    if (fromHeld > 0) StageBytes(heldEnd - fromHeld, fromHeld);
    StageBytes(opening - fromCurrent, fromCurrent);

    const uint32_t frames = (fromHeld + fromCurrent) / frameBytes;
    gate.writtenFrames += frames;
    gate.transmission.frameCount += frames;

    const auto address = [](const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); };
    const uint8_t* data = current->samplePtr;
    TraceLine("Sample Ptr: %0X\n", address(opening));
    TraceLine("BufferA: %0X to %0X, StartA: %0X, EndA: %0X, CountA: %0X\n", address(data),
              address(data + current->hdr.dwBytesRecorded - 1), address(opening - fromCurrent), address(opening),
              fromCurrent);
    if (fromHeld > 0) {
        TraceLine("BufferB: %0X to %0X, StartB: %0X, EndB: %0X, CountB: %0X\n", address(held->samplePtr),
                  address(heldEnd - 1), address(heldEnd - fromHeld), address(heldEnd), fromHeld);
    }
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

void SquelchProcess(RECBUFF* rb, QUEUE& queue) {
    SquelchGate& gate = Gate();
    const WAVEFORMATEX& format = Recorder().captureFormat;

    // Read per buffer, so a change in the Options window counts from the next one.
    GateRules rules;
    rules.antiClip = ReadSetting(kKeyAntiClip) != 0;
    rules.pip = ReadSetting(kKeyPipRead) != 0;
    rules.hangLimit = HangLimitFrames(gate.squelchDelayMs, format.nSamplesPerSec);
    rules.loudFrom = LoudFrom(Settings().Squelch * kPercent * kFullScale16);

    const bool stereo = format.nChannels == 2;
    if (format.wBitsPerSample == 16) {
        stereo ? GateFrames<Stereo16>(gate, rb, rules) : GateFrames<Mono16>(gate, rb, rules);
    } else {
        stereo ? GateFrames<Stereo8>(gate, rb, rules) : GateFrames<Mono8>(gate, rb, rules);
    }
    if (format.nBlockAlign != 0) gate.processedFrames += rb->hdr.dwBytesRecorded / format.nBlockAlign;

    ReleaseHeld(gate, queue);
    gate.held = rb;
}

void SquelchInit() {
    TraceLine("SquelchInit Entered\n");
    SquelchGate& gate = Gate();
    EndReopenedTransmission(gate);
    gate.hangCount = 0;
    SetSquelchState(gate, kSquelchClosed);
    gate.squelchDelayMs = static_cast<uint32_t>(ReadSetting(kKeySquelchDelayTimeMs));
    FlushStaging(gate);
    ReleaseHeld(gate, FreeBufferQueue());
}

void SquelchStop() {
    TraceLine("SquelchStop Entered\n");
    SquelchGate& gate = Gate();
    gate.hangCount = 0;
    SetSquelchState(gate, kSquelchClosed);
    if (gate.transmission.frameCount > 0) EndTransmission(gate, kLabelNone);
}

void SquelchReset(QUEUE& queue) {
    TraceLine("SquelchReset Entered\n");
    SquelchGate& gate = Gate();
    EndReopenedTransmission(gate);
    FlushStaging(gate);
    ReleaseHeld(gate, queue);
    gate.processedFrames = 0;
    gate.writtenFrames = 0;
    gate.hangCount = 0;
    SetSquelchState(gate, kSquelchClosed);
}
