// SPDX-License-Identifier: GPL-3.0-or-later
// A recording's side of the squelch gate: what the gate keeps is staged and
// goes to the recording file in blocks, the transmissions it closes get their
// log lines, and the counts the window shows are kept here. The gate's
// decisions come from the pure SquelchGate (signal/squelch.h).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "signal/queue.h"
#include "capture/recbuff.h"
#include "output/recording.h"
#include "platform/mmtypes.h"
#include "signal/squelch.h"
#include "signal/transmission.h"

// Where the gate's output goes; tests replace these to watch it without files.
// A block writer returns false when the block did not reach the file.
using BlockWriter = bool (*)(const uint8_t* block, uint32_t count);
using LogLineWriter = void (*)(const Transmission& transmission, const char* suffix);
struct GateSinks {
    BlockWriter writeBlock;
    LogLineWriter writeLogLine;
};
GateSinks& SquelchSinks();  // WriteToRecordFile and WriteLogLine unless replaced
// What the recording holds back of the frames given to it (a codec's
// unfinished block); RecordFileHeldBack unless replaced.
using HeldBackReader = RecordHeldBack (*)();
HeldBackReader& SquelchHeldBack();

// The gate's state in one recording, and what the recording keeps around it.
struct RecordingGate : SquelchGate {
    uint32_t squelchDelayMs = 1000;  // hang time; the Options window sets the live value
    // Set by `record`: a threshold finer than the setting's whole percent (a
    // level in dBFS, a decimal), and the automatic squelch's margin.
    std::optional<double> squelchPercent;
    double autoMarginDb = kAutoMarginDbDefault;
    WAVEFORMATEX format = MakePcmFormat(8000, 1, 8);  // the capture format
    // 64-bit: at 48000 Hz a 32-bit count wraps after 24.8 hours.
    uint64_t processedFrames = 0;  // frames through the gate since the last reset
    uint64_t writtenFrames = 0;  // frames staged since the last reset: the file position
    uint64_t fileFrames = 0;  // of those, the frames the file has taken so far
    // Of the frames written, those at the end that the file does not hold
    // in full yet (silence after a transmission, kept back by a codec): they
    // open the next transmission's slice.
    uint64_t heldFrames = 0;
    uint32_t stagedBytes = 0;  // bytes in `staging`, also its write position
    uint8_t staging[kStagingBytes] = {};
    RECBUFF* held = nullptr;  // the previous buffer, kept for the pre-roll
    Transmission transmission;
    // Transmissions that closed in the buffer being gated: their lines are
    // written when the buffer is done, after the audio they list.
    struct EndedTransmission {
        Transmission transmission;
        const char* suffix;
    };
    std::vector<EndedTransmission> endedInBuffer;

    std::vector<GateEvent> answerRoom;  // reused room for the gate's answer to one buffer

    // The beep in the capture format, made once per format.
    WAVEFORMATEX toneFormat = {};
    std::vector<uint8_t> tone;

    // Where blocks and lines go, and what the file holds back.
    GateSinks* sinks = &SquelchSinks();
    HeldBackReader* heldBack = &SquelchHeldBack();
};

// The window's gate: a part of its recording session (capture/session.h).
RecordingGate& Gate();

// The same steps for any recording's gate. GateBuffer gates every frame of
// the buffer by `rules`, then keeps it as the held buffer and gives the
// previously held one back to the queue.
void GateBuffer(RecordingGate& gate, const GateRules& rules, RECBUFF* rb, QUEUE& queue);
void GateStart(RecordingGate& gate, uint32_t delayMs, QUEUE& queue);
void GatePause(RecordingGate& gate);
void GateNewFile(RecordingGate& gate);
void GateReset(RecordingGate& gate, QUEUE& queue);
void StageBytes(RecordingGate& gate, const uint8_t* bytes, uint32_t count);
void CopyPreRoll(RecordingGate& gate, const RECBUFF* current, const RECBUFF* held, uint32_t openingFrame,
                 uint32_t preRollMs = kPreRollMs);
// The rules the window's settings give now (the automatic squelch when
// `SquelchAuto` is on).
GateRules GateRulesNow(const RecordingGate& gate);

// The window's recording, by the names it has always had.
// Recording starts or resumes.
void SquelchInit();
// Gates every frame of the buffer by the settings as they are now, then
// keeps it as the held buffer and gives the previously held one back to the
// queue.
void SquelchProcess(RECBUFF* rb, QUEUE& queue = FreeBufferQueue());
// Pause: a transmission in progress ends with its log line, and everything
// staged goes to the file.
void SquelchStop();
// The recording moves on to another file while no transmission is open:
// what is staged goes to the old file, and the file position starts over.
// The processed count and the held buffer (the next pre-roll) carry on.
void SquelchNewFile();
// Close: staged audio goes to the file, counts start over.
void SquelchReset(QUEUE& queue);

void StageByte(uint8_t byte);
// Same rule as StageByte for every byte, one copy per run.
void StageBytes(const uint8_t* bytes, uint32_t count);
// Stages up to 30 ms before the opening frame (a frame index in `current`).
void CopyPreRoll(const RECBUFF* current, const RECBUFF* held, uint32_t openingFrame);
