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
// The rules are per frame, but the work is per run: while closed the gate
// scans forward for the first loud frame; while open it looks back from the
// frame at which the hang time would run out for the last loud frame before
// it, and either restarts the hang time there or closes at that frame. Each
// open run is staged with one copy. Staging keeps the per-byte rule: a full
// staging buffer goes to the file only when the next byte arrives.
//
// The log must never list audio the file does not hold yet: when
// transmissions have closed in a buffer, what is staged goes to the file as
// a short block at the end of that buffer, and then their lines are written.
// A pause and a close write out what is staged in the same way.
//
// A codec keeps back the end of what it is given: the rest of an unfinished
// block, and an MP3 encoder a look-ahead of a few hundred milliseconds. So
// when a transmission ends with a codec in the way, silence follows it until
// the file holds every frame of it: as much as finishes the block, as often
// as it takes. The transmission's slice ends where what the file holds in
// full ends, so the index and the log never list what a crash would lose;
// silence still held back opens the next slice, and the slices still tile.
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
#include "signal/sample_loops.h"
#include "signal/source_clock.h"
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
// Silence after a transmission is staged this much at a time.
inline constexpr uint32_t kSilenceChunkBytes = 4096;

// Everything a buffer is gated by, fixed for the whole buffer. A sample is
// loud when it lies above `above` or below `below` on its own scale; the
// bounds are worked out once from the threshold so that the scans compare
// samples as they lie in the buffer, many at a time.
struct GateRules {
    uint32_t hangLimit;  // hang time in frames
    bool pip;
    bool antiClip;
    bool everyFrameLoud;  // the threshold lies below every possible level
    int16_t above16, below16;
    uint8_t aboveByte, belowByte;
};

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

// Adds a run of staged samples to the transmission's levels: one pass with
// the sample size decided outside the loop, so that it is compiled to vector
// code like the scans.
TESSALY_SAMPLE_LOOP void AddLevels(TransmissionLevels& levels, const uint8_t* bytes, uint32_t count, bool sixteenBit) {
    constexpr int32_t kByteScale = 256;
    constexpr int32_t kByteZero = 128;
    uint32_t peak = levels.peak;
    int64_t sumSquares = 0;  // a run is at most a buffer: no overflow
    uint32_t samples = 0;
    if (sixteenBit) {
        samples = count / static_cast<uint32_t>(sizeof(int16_t));
        for (uint32_t i = 0; i < samples; ++i) {
            const int32_t v = Load<int16_t>(bytes + size_t{i} * sizeof(int16_t));
            peak = std::max(peak, static_cast<uint32_t>(v < 0 ? -v : v));
            sumSquares += int64_t{v} * v;
        }
    } else {
        samples = count;
        for (uint32_t i = 0; i < samples; ++i) {
            const int32_t v = (int32_t{bytes[i]} - kByteZero) * kByteScale;
            peak = std::max(peak, static_cast<uint32_t>(v < 0 ? -v : v));
            sumSquares += int64_t{v} * v;
        }
    }
    levels.peak = peak;
    levels.sumSquares += static_cast<double>(sumSquares);
    levels.samples += samples;
}

// The one place the squelch state changes; the squelch bar follows it.
void SetSquelchState(SquelchGate& gate, int32_t state) {
    gate.squelchState = state;
    if (StatusWindowPort* status = StatusWindow()) status->InvalidateControl(IDC_SQUELCH_BAR);
    TraceLine("SquelchState changed to %d\n", state);
}

// A block that did not reach the file (the user answered Ignore or Abort)
// takes its frames out of the file: positions after it come that much
// earlier, positions inside it fall on where it would have begun. So the
// relative times of the lines still to come point at their audio.
void TakeOutLostFrames(SquelchGate& gate, uint64_t frames) {
    const uint64_t from = gate.fileFrames;
    const auto moved = [from, frames](uint64_t position) {
        if (position < from) return position;
        return position >= from + frames ? position - frames : from;
    };
    gate.transmission.startPosition = moved(gate.transmission.startPosition);
    for (SquelchGate::EndedTransmission& ended : gate.endedInBuffer) {
        ended.transmission.startPosition = moved(ended.transmission.startPosition);
        ended.transmission.endPosition = moved(ended.transmission.endPosition);
    }
    // The staging copy runs ahead of the count it adds to, so this may pass
    // below zero for a moment; the count it then adds brings it back.
    gate.writtenFrames -= frames;
}

void FlushStaging(SquelchGate& gate) {
    if (gate.stagedBytes == 0) return;
    const uint32_t frameBytes = std::max<uint32_t>(Recorder().captureFormat.nBlockAlign, 1);
    const uint64_t frames = gate.stagedBytes / frameBytes;
    if (SquelchSinks().writeBlock(gate.staging, gate.stagedBytes))
        gate.fileFrames += frames;
    else
        TakeOutLostFrames(gate, frames);
    gate.stagedBytes = 0;
}

// Silence in the capture format, staged outside any transmission's audio.
void StageSilence(SquelchGate& gate, uint64_t frames) {
    constexpr uint8_t kByteSilence = 0x80;
    const WAVEFORMATEX& format = Recorder().captureFormat;
    const uint32_t frameBytes = std::max<uint32_t>(format.nBlockAlign, 1);
    uint8_t silence[kSilenceChunkBytes];
    std::memset(silence, format.wBitsPerSample == 8 ? kByteSilence : 0, sizeof silence);
    const uint32_t chunkFrames = kSilenceChunkBytes / frameBytes;
    while (frames > 0) {
        const auto run = static_cast<uint32_t>(std::min<uint64_t>(frames, chunkFrames));
        StageBytes(silence, run * frameBytes);
        gate.writtenFrames += run;
        frames -= run;
    }
}

// Where the slice of the transmission just ended ends: with a codec in the
// way, silence follows it until the file holds all of it (see the top), and
// what is staged has gone to the file.
uint64_t SettleSlice(SquelchGate& gate) {
    gate.heldFrames = 0;
    if (!SquelchHeldBack()().converts) return gate.writtenFrames;
    FlushStaging(gate);
    RecordHeldBack held = SquelchHeldBack()();
    // A second of silence is far more than any codec holds: past it, the
    // slice ends at what the file holds, whatever that is.
    const uint64_t limit = Recorder().captureFormat.nSamplesPerSec;
    uint64_t silence = 0;
    while (held.frames > silence && silence < limit) {
        const uint64_t fileBefore = gate.fileFrames;
        const uint64_t frames = std::max<uint64_t>(held.framesToNextBlock, 1);
        StageSilence(gate, frames);
        FlushStaging(gate);
        if (gate.fileFrames != fileBefore + frames) break;  // the file did not take it
        silence += frames;
        held = SquelchHeldBack()();
    }
    const uint64_t inFile =
        std::max(gate.writtenFrames - std::min(held.frames, gate.writtenFrames), gate.transmission.startPosition);
    gate.heldFrames = gate.writtenFrames - std::min(inFile, gate.writtenFrames);
    return inFile;
}

// The line tells the user this audio is recorded, so the audio goes to the
// file first, as a short block if need be: a crash after the line must not
// find it still waiting in the staging buffer, on a quiet channel perhaps
// for minutes until the next transmissions fill it.
void EndTransmission(SquelchGate& gate, const char* suffix) {
    FlushStaging(gate);
    gate.transmission.endPosition = SettleSlice(gate);
    SquelchSinks().writeLogLine(gate.transmission, suffix);
    gate.transmission.frameCount = 0;
}

// The lines of the transmissions that closed in the buffer just gated, after
// the audio they list has gone to the file.
void WriteEndedLines(SquelchGate& gate) {
    if (gate.endedInBuffer.empty()) return;
    FlushStaging(gate);
    // By index: a line's failure box must not leave this loop on a moved vector.
    for (size_t i = 0; i < gate.endedInBuffer.size(); ++i) {
        const SquelchGate::EndedTransmission ended = gate.endedInBuffer[i];
        SquelchSinks().writeLogLine(ended.transmission, ended.suffix);
    }
    gate.endedInBuffer.clear();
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
    // The moment in the input, not in this run: a file gated flat out keeps
    // the times its transmissions had.
    const SourceMoment moment = SourceMomentOfFrame(gate.processedFrames + openingFrame);
    gate.transmission.startTime = moment.local;
    gate.transmission.startEpochMs = moment.epochMs;
    gate.transmission.startPosition = gate.writtenFrames - std::min(gate.heldFrames, gate.writtenFrames);
    gate.transmission.levels = {};
    if (rules.pip) StageTone(gate, Recorder().captureFormat);
    if (rules.antiClip) CopyPreRoll(rb, gate.held, openingFrame);
}

// The line waits for the end of the buffer (WriteEndedLines), so that the
// transmissions ending in one buffer cost one short block between them.
void CloseGate(SquelchGate& gate) {
    SetSquelchState(gate, kSquelchClosed);
    gate.transmission.endPosition = SettleSlice(gate);
    gate.endedInBuffer.push_back({gate.transmission, gate.channelLabel});
    gate.transmission.frameCount = 0;
    gate.channelLabel = kLabelNone;
}

template <class L>
void StageFrames(SquelchGate& gate, const uint8_t* data, uint32_t from, uint32_t to) {
    const uint32_t frames = to - from;
    StageBytes(data + size_t{from} * L::kFrameBytes, frames * L::kFrameBytes);
    AddLevels(gate.transmission.levels, data + size_t{from} * L::kFrameBytes, frames * L::kFrameBytes,
              sizeof(typename L::Sample) == 2);
    gate.writtenFrames += frames;
    gate.transmission.frameCount += frames;
}

// A loud frame restarts the hang time and, in stereo, names its channel.
template <class L>
void NoteLoudFrame(SquelchGate& gate, const uint8_t* frame, const GateRules& rules) {
    gate.hangCount = 0;
    if constexpr (L::kStereo) gate.channelLabel = L::LeftLoud(frame, rules) ? kLabelLeft : kLabelRight;
}

// While the gate is open only two things matter: the last loud frame before
// the hang time would run out, which restarts it, and otherwise the frame at
// which it runs out. Scanning backwards from that frame finds the first of
// them at once in a transmission, so loud audio costs next to nothing to gate.
template <class L>
void GateFrames(SquelchGate& gate, const RECBUFF* rb, const GateRules& rules) {
    const uint8_t* data = rb->samplePtr;
    const uint32_t frames = rb->hdr.dwBytesRecorded / L::kFrameBytes;
    const auto frameAt = [data](uint32_t i) { return data + size_t{i} * L::kFrameBytes; };
    uint32_t f = 0;
    uint32_t unstaged = 0;  // first frame of the open run not yet staged

    while (f < frames) {
        if (gate.squelchState == kSquelchClosed) {
            f = FindFirstLoud<L>(data, f, frames, rules);
            if (f == frames) break;
            OpenGate(gate, rb, f, rules);
            NoteLoudFrame<L>(gate, frameAt(f), rules);
            unstaged = f++;
            continue;
        }

        // Frame `closing` closes the gate unless a loud frame comes first.
        const uint32_t hangLeft = rules.hangLimit - std::min(gate.hangCount, rules.hangLimit);
        const uint64_t closing = uint64_t{f} + hangLeft;
        const uint32_t windowEnd = closing < frames ? static_cast<uint32_t>(closing) + 1 : frames;
        const uint32_t lastLoud = FindLastLoud<L>(data, f, windowEnd, rules);
        if (lastLoud < windowEnd) {
            NoteLoudFrame<L>(gate, frameAt(lastLoud), rules);
            f = lastLoud + 1;
            continue;
        }
        gate.hangCount += windowEnd - f;
        f = windowEnd;
        if (closing >= frames) break;  // the hang time goes on into the next buffer

        // The hang time has run out: this quiet frame is the last one written.
        StageFrames<L>(gate, data, unstaged, f);
        CloseGate(gate);
    }

    if (gate.squelchState == kSquelchOpen) StageFrames<L>(gate, data, unstaged, frames);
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

HeldBackReader& SquelchHeldBack() {
    static HeldBackReader reader = RecordFileHeldBack;
    return reader;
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
    const uint32_t before = openingFrame * frameBytes;  // bytes of this buffer before the opening frame

    uint32_t fromHeld = 0;
    uint32_t fromCurrent = before;
    if (before >= wantBytes) {
        fromCurrent = wantBytes;
    } else if (held != nullptr) {
        fromHeld = std::min(wantBytes - before, held->hdr.dwBytesRecorded);
    }

    const uint8_t* heldEnd = held != nullptr ? held->samplePtr + held->hdr.dwBytesRecorded : nullptr;
    const bool sixteenBit = format.wBitsPerSample == 16;
    if (fromHeld > 0) {
        StageBytes(heldEnd - fromHeld, fromHeld);
        AddLevels(gate.transmission.levels, heldEnd - fromHeld, fromHeld, sixteenBit);
    }
    StageBytes(opening - fromCurrent, fromCurrent);
    AddLevels(gate.transmission.levels, opening - fromCurrent, fromCurrent, sixteenBit);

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
    rules.antiClip = ReadSettingEveryBuffer(kKeyAntiClip) != 0;
    rules.pip = ReadSettingEveryBuffer(kKeyPip.AsRead()) != 0;
    rules.hangLimit = HangLimitFrames(gate.squelchDelayMs, format.nSamplesPerSec);
    const bool stereo = format.nChannels == 2;
    SetLoudBounds(rules, LoudFrom(Settings().Squelch * kPercent * kFullScale16), stereo);

    if (format.wBitsPerSample == 16) {
        stereo ? GateFrames<Stereo16>(gate, rb, rules) : GateFrames<Mono16>(gate, rb, rules);
    } else {
        stereo ? GateFrames<Stereo8>(gate, rb, rules) : GateFrames<Mono8>(gate, rb, rules);
    }
    if (format.nBlockAlign != 0) gate.processedFrames += rb->hdr.dwBytesRecorded / format.nBlockAlign;
    WriteEndedLines(gate);

    ReleaseHeld(gate, queue);
    gate.held = rb;
}

void SquelchInit() {
    TraceLine("SquelchInit Entered\n");
    SquelchGate& gate = Gate();
    EndReopenedTransmission(gate);
    gate.hangCount = 0;
    SetSquelchState(gate, kSquelchClosed);
    gate.squelchDelayMs = ReadSquelchDelayMs();
    FlushStaging(gate);
    ReleaseHeld(gate, FreeBufferQueue());
}

void SquelchStop() {
    TraceLine("SquelchStop Entered\n");
    SquelchGate& gate = Gate();
    gate.hangCount = 0;
    SetSquelchState(gate, kSquelchClosed);
    if (gate.transmission.frameCount > 0) EndTransmission(gate, kLabelNone);
    // A pause may last: what is staged goes to the file now, not at the resumption.
    FlushStaging(gate);
}

void SquelchNewFile() {
    SquelchGate& gate = Gate();
    FlushStaging(gate);
    gate.writtenFrames = 0;
    gate.fileFrames = 0;
    gate.heldFrames = 0;
}

void SquelchReset(QUEUE& queue) {
    TraceLine("SquelchReset Entered\n");
    SquelchGate& gate = Gate();
    EndReopenedTransmission(gate);
    FlushStaging(gate);
    ReleaseHeld(gate, queue);
    gate.processedFrames = 0;
    gate.writtenFrames = 0;
    gate.fileFrames = 0;
    gate.heldFrames = 0;
    gate.hangCount = 0;
    // A pause keeps the label; the next recording, maybe mono, must not inherit it.
    gate.channelLabel = kLabelNone;
    SetSquelchState(gate, kSquelchClosed);
}
