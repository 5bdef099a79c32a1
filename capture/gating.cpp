// SPDX-License-Identifier: GPL-3.0-or-later
// What a recording does with the gate's answer
//
// An opening notes the transmission's start time and file position, then
// stages the beep and the pre-roll as the rules say; every run the gate keeps
// is staged with one copy, and its levels counted. Staging keeps the per-byte
// rule: a full staging buffer goes to the file only when the next byte
// arrives.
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
#include "capture/gating.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "signal/recorder_state.h"
#include "capture/filled_buffer.h"
#include "platform/current.h"
#include "platform/window.h"
#include "settings/settings.h"
#include "settings/trace.h"
#include "signal/buffer.h"
#include "signal/source_clock.h"
#include "signal/translog.h"

namespace {

// Silence after a transmission is staged this much at a time.
inline constexpr uint32_t kSilenceChunkBytes = 4096;

// The one place the squelch state is shown; the squelch bar follows it.
void SetSquelchState(RecordingGate& gate, int32_t state) {
    gate.squelchState = state;
    if (StatusWindowPort* status = StatusWindow()) status->InvalidateControl(IDC_SQUELCH_BAR);
    TraceLine("SquelchState changed to %d\n", state);
}

uint32_t FrameBytes(const RecordingGate& gate) { return std::max<uint32_t>(gate.format.nBlockAlign, 1); }

// A block that did not reach the file (the user answered Ignore or Abort)
// takes its frames out of the file: positions after it come that much
// earlier, positions inside it fall on where it would have begun. So the
// relative times of the lines still to come point at their audio.
void TakeOutLostFrames(RecordingGate& gate, uint64_t frames) {
    const uint64_t from = gate.fileFrames;
    const auto moved = [from, frames](uint64_t position) {
        if (position < from) return position;
        return position >= from + frames ? position - frames : from;
    };
    gate.transmission.startPosition = moved(gate.transmission.startPosition);
    for (RecordingGate::EndedTransmission& ended : gate.endedInBuffer) {
        ended.transmission.startPosition = moved(ended.transmission.startPosition);
        ended.transmission.endPosition = moved(ended.transmission.endPosition);
    }
    // The staging copy runs ahead of the count it adds to, so this may pass
    // below zero for a moment; the count it then adds brings it back.
    gate.writtenFrames -= frames;
}

void FlushStaging(RecordingGate& gate) {
    if (gate.stagedBytes == 0) return;
    const uint64_t frames = gate.stagedBytes / FrameBytes(gate);
    if (gate.sinks->writeBlock(gate.staging, gate.stagedBytes))
        gate.fileFrames += frames;
    else
        TakeOutLostFrames(gate, frames);
    gate.stagedBytes = 0;
}

// Silence in the capture format, staged outside any transmission's audio.
void StageSilence(RecordingGate& gate, uint64_t frames) {
    constexpr uint8_t kByteSilence = 0x80;
    const uint32_t frameBytes = FrameBytes(gate);
    uint8_t silence[kSilenceChunkBytes];
    std::memset(silence, gate.format.wBitsPerSample == 8 ? kByteSilence : 0, sizeof silence);
    const uint32_t chunkFrames = kSilenceChunkBytes / frameBytes;
    while (frames > 0) {
        const auto run = static_cast<uint32_t>(std::min<uint64_t>(frames, chunkFrames));
        StageBytes(gate, silence, run * frameBytes);
        gate.writtenFrames += run;
        frames -= run;
    }
}

// Where the slice of the transmission just ended ends: with a codec in the
// way, silence follows it until the file holds all of it (see the top), and
// what is staged has gone to the file.
uint64_t SettleSlice(RecordingGate& gate) {
    gate.heldFrames = 0;
    if (!(*gate.heldBack)().converts) return gate.writtenFrames;
    FlushStaging(gate);
    RecordHeldBack held = (*gate.heldBack)();
    // A second of silence is far more than any codec holds: past it, the
    // slice ends at what the file holds, whatever that is.
    const uint64_t limit = gate.format.nSamplesPerSec;
    uint64_t silence = 0;
    while (held.frames > silence && silence < limit) {
        const uint64_t fileBefore = gate.fileFrames;
        const uint64_t frames = std::max<uint64_t>(held.framesToNextBlock, 1);
        StageSilence(gate, frames);
        FlushStaging(gate);
        if (gate.fileFrames != fileBefore + frames) break;  // the file did not take it
        silence += frames;
        held = (*gate.heldBack)();
    }
    const uint64_t inFile =
        std::max(gate.writtenFrames - std::min(held.frames, gate.writtenFrames), gate.transmission.startPosition);
    gate.heldFrames = gate.writtenFrames - std::min(inFile, gate.writtenFrames);
    return inFile;
}

// The line's duration is the audio staged for the transmission; a block
// the file did not take shortened its slice, and the line must not list
// more than the slice holds.
void WriteLine(RecordingGate& gate, Transmission transmission, const char* suffix) {
    const uint64_t slice = transmission.endPosition - std::min(transmission.startPosition, transmission.endPosition);
    transmission.frameCount = std::min(transmission.frameCount, slice);
    gate.sinks->writeLogLine(transmission, suffix);
}

// The line tells the user this audio is recorded, so the audio goes to the
// file first, as a short block if need be: a crash after the line must not
// find it still waiting in the staging buffer, on a quiet channel perhaps
// for minutes until the next transmissions fill it.
void EndTransmission(RecordingGate& gate, const char* suffix) {
    FlushStaging(gate);
    gate.transmission.endPosition = SettleSlice(gate);
    WriteLine(gate, gate.transmission, suffix);
    gate.transmission.frameCount = 0;
}

// The lines of the transmissions that closed in the buffer just gated, after
// the audio they list has gone to the file.
void WriteEndedLines(RecordingGate& gate) {
    if (gate.endedInBuffer.empty()) return;
    FlushStaging(gate);
    // By index: a line's failure box must not leave this loop on a moved vector.
    for (size_t i = 0; i < gate.endedInBuffer.size(); ++i) {
        const RecordingGate::EndedTransmission ended = gate.endedInBuffer[i];
        WriteLine(gate, ended.transmission, ended.suffix);
    }
    gate.endedInBuffer.clear();
}

void ReleaseHeld(RecordingGate& gate, QUEUE& queue) {
    if (gate.held != nullptr) RecycleRecbuff(gate.held, queue);
    gate.held = nullptr;
}

// A transmission that buffers reopened after a pause has had no log line
// yet; it gets its own, so it is neither lost from the log nor counted into
// the next transmission.
void EndReopenedTransmission(RecordingGate& gate) {
    if (gate.transmission.frameCount == 0) return;
    EndTransmission(gate, kLabelNone);
    gate.channelLabel = kLabelNone;
}

bool SameToneFormat(const WAVEFORMATEX& a, const WAVEFORMATEX& b) {
    return a.nChannels == b.nChannels && a.nSamplesPerSec == b.nSamplesPerSec && a.nBlockAlign == b.nBlockAlign &&
        a.wBitsPerSample == b.wBitsPerSample;
}

void StageTone(RecordingGate& gate) {
    const WAVEFORMATEX& format = gate.format;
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
    StageBytes(gate, gate.tone.data(), static_cast<uint32_t>(gate.tone.size()));
    gate.writtenFrames += static_cast<uint32_t>(gate.tone.size()) / format.nBlockAlign;
}

void OpenTransmission(RecordingGate& gate, const RECBUFF* rb, uint32_t openingFrame, const GateRules& rules) {
    SetSquelchState(gate, kSquelchOpen);
    // The moment in the input, not in this run: a file gated flat out keeps
    // the times its transmissions had.
    const SourceMoment moment = SourceMomentOfFrame(gate.processedFrames + openingFrame);
    gate.transmission.startTime = moment.local;
    gate.transmission.startEpochMs = moment.epochMs;
    gate.transmission.startPosition = gate.writtenFrames - std::min(gate.heldFrames, gate.writtenFrames);
    gate.transmission.levels = {};
    gate.transmission.autoSquelch = {};
    if (rules.autoSquelch) {
        const AutoSquelchReading reading = gate.AutoReading();
        gate.transmission.autoSquelch = {true, reading.floorDb, reading.marginDb, AutoCueName(reading.cue), false};
    }
    if (rules.pip) StageTone(gate);
    if (rules.antiClip) CopyPreRoll(gate, rb, gate.held, openingFrame, rules.preRollMs);
}

// The line waits for the end of the buffer (WriteEndedLines), so that the
// transmissions ending in one buffer cost one short block between them.
void CloseTransmission(RecordingGate& gate, const char* label) {
    SetSquelchState(gate, kSquelchClosed);
    if (gate.transmission.autoSquelch.heard) {
        gate.transmission.autoSquelch.rebaselined = gate.AutoReading().rebaselined;
        if (gate.transmission.autoSquelch.rebaselined)
            TraceLine("SquelchProcess: a signal that did not move for the bound is the new floor (%.1f dBFS)\n",
                      gate.AutoReading().floorDb);
    }
    gate.transmission.endPosition = SettleSlice(gate);
    gate.endedInBuffer.push_back({gate.transmission, label});
    gate.transmission.frameCount = 0;
}

void StageFrames(RecordingGate& gate, const uint8_t* data, uint32_t from, uint32_t to, const GateRules& rules) {
    const uint32_t frameBytes = (rules.bits == 16 ? 2u : 1u) * (rules.channels == 2 ? 2u : 1u);
    const uint32_t frames = to - from;
    StageBytes(gate, data + size_t{from} * frameBytes, frames * frameBytes);
    AddLevels(gate.transmission.levels, data + size_t{from} * frameBytes, frames * frameBytes, rules.bits == 16);
    gate.writtenFrames += frames;
    gate.transmission.frameCount += frames;
}

// The named steps act on the window's recording, in the capture format of
// the moment.
RecordingGate& WindowGate() {
    RecordingGate& gate = Gate();
    gate.format = Recorder().captureFormat;
    return gate;
}

}  // namespace

GateSinks& SquelchSinks() {
    static GateSinks sinks{WriteToRecordFile, WriteLogLine};
    return Current<GateSinks>::Or(sinks);
}

HeldBackReader& SquelchHeldBack() {
    static HeldBackReader reader = RecordFileHeldBack;
    return Current<HeldBackReader>::Or(reader);
}

void StageBytes(RecordingGate& gate, const uint8_t* bytes, uint32_t count) {
    while (count > 0) {
        if (gate.stagedBytes == kStagingBytes) FlushStaging(gate);
        const uint32_t run = std::min(count, kStagingBytes - gate.stagedBytes);
        std::memcpy(gate.staging + gate.stagedBytes, bytes, run);
        gate.stagedBytes += run;
        bytes += run;
        count -= run;
    }
}

void CopyPreRoll(RecordingGate& gate, const RECBUFF* current, const RECBUFF* held, uint32_t openingFrame,
                 uint32_t preRollMs) {
    const WAVEFORMATEX& format = gate.format;
    const uint32_t frameBytes = format.nBlockAlign;
    const uint8_t* opening = current->samplePtr + static_cast<size_t>(openingFrame) * frameBytes;
    const PreRollSpan span =
        PreRollOf(format, openingFrame, held != nullptr ? held->hdr.dwBytesRecorded : 0, held != nullptr, preRollMs);

    const uint8_t* heldEnd = held != nullptr ? held->samplePtr + held->hdr.dwBytesRecorded : nullptr;
    const bool sixteenBit = format.wBitsPerSample == 16;
    if (span.fromHeld > 0) {
        StageBytes(gate, heldEnd - span.fromHeld, span.fromHeld);
        AddLevels(gate.transmission.levels, heldEnd - span.fromHeld, span.fromHeld, sixteenBit);
    }
    StageBytes(gate, opening - span.fromCurrent, span.fromCurrent);
    AddLevels(gate.transmission.levels, opening - span.fromCurrent, span.fromCurrent, sixteenBit);

    const uint32_t frames = (span.fromHeld + span.fromCurrent) / frameBytes;
    gate.writtenFrames += frames;
    gate.transmission.frameCount += frames;

    const auto address = [](const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); };
    const uint8_t* data = current->samplePtr;
    TraceLine("Sample Ptr: %0X\n", address(opening));
    TraceLine("BufferA: %0X to %0X, StartA: %0X, EndA: %0X, CountA: %0X\n", address(data),
              address(data + current->hdr.dwBytesRecorded - 1), address(opening - span.fromCurrent), address(opening),
              span.fromCurrent);
    if (span.fromHeld > 0) {
        TraceLine("BufferB: %0X to %0X, StartB: %0X, EndB: %0X, CountB: %0X\n", address(held->samplePtr),
                  address(heldEnd - 1), address(heldEnd - span.fromHeld), address(heldEnd), span.fromHeld);
    }
}

void GateBuffer(RecordingGate& gate, const GateRules& rules, RECBUFF* rb, QUEUE& queue) {
    const int32_t stateBefore = gate.squelchState;
    const std::span<const GateEvent> answer = gate.Process(rules, rb->samplePtr, rb->hdr.dwBytesRecorded);
    // A copy: a failure box while staging runs a nested loop that may gate
    // the next buffer before this one is done. Its room is kept for the next
    // buffer; a nested call finds none and makes its own.
    std::vector<GateEvent> events;
    events.swap(gate.answerRoom);
    events.assign(answer.begin(), answer.end());
    // The state is shown change by change, as the frames reach the staging.
    gate.squelchState = stateBefore;
    for (const GateEvent& event : events) {
        switch (event.kind) {
        case GateEvent::kOpen: OpenTransmission(gate, rb, event.from, rules); break;
        case GateEvent::kStage: StageFrames(gate, rb->samplePtr, event.from, event.to, rules); break;
        case GateEvent::kClose: CloseTransmission(gate, event.label); break;
        }
    }
    gate.answerRoom.swap(events);
    if (gate.format.nBlockAlign != 0) gate.processedFrames += rb->hdr.dwBytesRecorded / gate.format.nBlockAlign;
    WriteEndedLines(gate);

    ReleaseHeld(gate, queue);
    gate.held = rb;
}

void GateStart(RecordingGate& gate, uint32_t delayMs, QUEUE& queue) {
    EndReopenedTransmission(gate);
    gate.Close();
    SetSquelchState(gate, kSquelchClosed);
    gate.squelchDelayMs = delayMs;
    FlushStaging(gate);
    ReleaseHeld(gate, queue);
}

void GatePause(RecordingGate& gate) {
    gate.Close();
    SetSquelchState(gate, kSquelchClosed);
    if (gate.transmission.frameCount > 0) EndTransmission(gate, kLabelNone);
    // A pause may last: what is staged goes to the file now, not at the resumption.
    FlushStaging(gate);
}

void GateNewFile(RecordingGate& gate) {
    FlushStaging(gate);
    gate.writtenFrames = 0;
    gate.fileFrames = 0;
    gate.heldFrames = 0;
}

void GateReset(RecordingGate& gate, QUEUE& queue) {
    EndReopenedTransmission(gate);
    FlushStaging(gate);
    ReleaseHeld(gate, queue);
    gate.processedFrames = 0;
    gate.writtenFrames = 0;
    gate.fileFrames = 0;
    gate.heldFrames = 0;
    gate.Close();
    // A pause keeps the label; the next recording, maybe mono, must not inherit it.
    gate.channelLabel = kLabelNone;
    SetSquelchState(gate, kSquelchClosed);
}

void StageByte(uint8_t byte) { StageBytes(&byte, 1); }

void StageBytes(const uint8_t* bytes, uint32_t count) { StageBytes(WindowGate(), bytes, count); }

void CopyPreRoll(const RECBUFF* current, const RECBUFF* held, uint32_t openingFrame) {
    CopyPreRoll(WindowGate(), current, held, openingFrame);
}

GateRules GateRulesNow(const RecordingGate& gate) {
    // Read per buffer, so a change in the Options window counts from the next one.
    const bool antiClip = ReadSettingEveryBuffer(kKeyAntiClip) != 0;
    const bool pip = ReadSettingEveryBuffer(kKeyPip.AsRead()) != 0;
    if (ReadSettingEveryBuffer(kKeySquelchAuto) != 0)
        return MakeAutoGateRules(gate.format, gate.autoMarginDb, gate.squelchDelayMs, pip, antiClip);
    return MakeGateRules(gate.format, gate.squelchPercent.value_or(Settings().Squelch), gate.squelchDelayMs, pip,
                         antiClip);
}

void SquelchProcess(RECBUFF* rb, QUEUE& queue) {
    RecordingGate& gate = WindowGate();
    GateBuffer(gate, GateRulesNow(gate), rb, queue);
}

void SquelchInit() {
    TraceLine("SquelchInit Entered\n");
    RecordingGate& gate = WindowGate();
    GateStart(gate, ReadSquelchDelayMs(), FreeBufferQueue());
}

void SquelchStop() {
    TraceLine("SquelchStop Entered\n");
    GatePause(WindowGate());
}

void SquelchNewFile() { GateNewFile(WindowGate()); }

void SquelchReset(QUEUE& queue) {
    TraceLine("SquelchReset Entered\n");
    GateReset(WindowGate(), queue);
}
