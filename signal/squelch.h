// SPDX-License-Identifier: GPL-3.0-or-later
// The squelch gate: decides frame by frame which captured audio reaches the
// recording file, and ends each transmission with its log line.
#pragma once

#include <cstdint>
#include <vector>

#include "capture/queue.h"
#include "capture/recbuff.h"
#include "output/recording.h"
#include "platform/mmtypes.h"
#include "signal/transmission.h"

inline constexpr int32_t kSquelchOpen = 0;
inline constexpr int32_t kSquelchClosed = 1;

inline constexpr uint32_t kStagingBytes = 32768;  // the recording file receives blocks of this size
inline constexpr uint32_t kPreRollMs = 30;

inline constexpr const char* kLabelLeft = "   Left";
inline constexpr const char* kLabelRight = "   Right";
inline constexpr const char* kLabelNone = "";

// The beep written at an opening when `pip` is on.
inline constexpr double kToneFrequencyHz = 2500.0;
inline constexpr double kToneDurationS = 0.05;
inline constexpr double kToneAmplitude = 0.5;  // fraction of full scale

struct SquelchGate {
    int32_t squelchState = kSquelchClosed;  // change only through the gate's own setter
    uint32_t squelchDelayMs = 1000;  // hang time; the Options window sets the live value
    uint32_t hangCount = 0;  // quiet frames since the last loud one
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
    const char* channelLabel = kLabelNone;  // channel of the last loud stereo frame
    Transmission transmission;
    // Transmissions that closed in the buffer being gated: their lines are
    // written when the buffer is done, after the audio they list.
    struct EndedTransmission {
        Transmission transmission;
        const char* suffix;
    };
    std::vector<EndedTransmission> endedInBuffer;

    // The beep in the capture format, made once per format.
    WAVEFORMATEX toneFormat = {};
    std::vector<uint8_t> tone;
};

// The process-wide gate.
SquelchGate& Gate();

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

// Recording starts or resumes.
void SquelchInit();
// Gates every frame of the buffer, then keeps it as the held buffer and gives
// the previously held one back to the queue.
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
// The block's size is the vector's size.
std::vector<uint8_t> MakeTone(double frequencyHz, double durationS, double amplitude, const WAVEFORMATEX& format);
