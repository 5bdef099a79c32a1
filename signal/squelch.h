// SPDX-License-Identifier: GPL-3.0-or-later
// The squelch gate: decides frame by frame which captured audio reaches the
// recording, and where each transmission opens and closes. It is given its
// rules and a buffer and says what happened; the recording acts on that
// (capture/gating.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/mmtypes.h"
#include "signal/auto_squelch.h"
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

// Everything a buffer is gated by, fixed for the whole buffer. A sample is
// loud when it lies above `above` or below `below` on its own scale; the
// bounds are worked out once from the threshold so that the scans compare
// samples as they lie in the buffer, many at a time.
struct GateRules {
    uint32_t hangLimit = 0;  // hang time in frames
    bool pip = false;  // a beep opens each transmission
    bool antiClip = false;  // the 30 ms before the opening frame open it too
    bool everyFrameLoud = false;  // the threshold lies below every possible level
    int16_t above16 = 0, below16 = 0;
    uint8_t aboveByte = 0, belowByte = 0;
    uint16_t channels = 1;
    uint16_t bits = 8;
    uint32_t rate = 8000;  // frames per second
    // Auto mode: loudness comes from the detector (signal/auto_squelch.h),
    // not from the bounds above.
    bool autoSquelch = false;
    double autoMarginDb = kAutoMarginDbDefault;
    uint32_t preRollMs = kPreRollMs;  // what `antiClip` keeps before the opening frame
};

// The rules for the capture format: `squelchPercent` of full scale (not
// range-checked: levels beyond the scale's ends count too), a hang time of
// `delayMs`.
// A fraction of a percent counts too (a threshold given in dBFS).
GateRules MakeGateRules(const WAVEFORMATEX& format, double squelchPercent, uint32_t delayMs, bool pip, bool antiClip);
// The rules of auto mode: the detector's margin over the floor, and a
// pre-roll that covers its open delay.
GateRules MakeAutoGateRules(const WAVEFORMATEX& format, double marginDb, uint32_t delayMs, bool pip, bool antiClip);

// One thing that happened in a buffer, in order. Frames are indices in the buffer.
struct GateEvent {
    enum Kind : uint8_t {
        kOpen,  // the gate opened at frame `from` (beep and pre-roll come before it)
        kStage,  // frames [from, to) belong to the open transmission
        kClose,  // the gate closed after the last run; `label` names its channel
    };
    Kind kind = kStage;
    uint32_t from = 0;
    uint32_t to = 0;
    const char* label = kLabelNone;
};

// The gate itself: its state carries from buffer to buffer, and nothing
// outside it is touched. Opening (a loud frame while closed) and closing
// (the quiet frame that finds the hang time run out, staged too) follow the
// theory of operation in squelch.cpp.
class SquelchGate {
public:
    int32_t squelchState = kSquelchClosed;
    uint32_t hangCount = 0;  // quiet frames since the last loud one
    const char* channelLabel = kLabelNone;  // channel of the last loud stereo frame

    // Gates `bytes` bytes of `data` laid out as `rules` says. The view
    // stays valid until the next call.
    std::span<const GateEvent> Process(const GateRules& rules, const uint8_t* data, uint32_t bytes);
    // Recording starts, pauses or ends: closed, the hang time starts over
    // (the detector keeps its floor).
    void Close() {
        squelchState = kSquelchClosed;
        hangCount = 0;
        detector_.Close();
    }
    // What the automatic squelch reads now (meaningful in auto mode).
    AutoSquelchReading AutoReading() const { return detector_.Reading(); }

private:
    std::vector<GateEvent> events_;
    AutoSquelch detector_;
    std::vector<uint8_t> marks_;  // the detector's marks for the buffer being gated
};

// Where the 30 ms before an opening frame come from: the end of the held
// (previous) buffer, then the current buffer up to the opening frame.
struct PreRollSpan {
    uint32_t fromHeld = 0;  // bytes at the end of the held buffer
    uint32_t fromCurrent = 0;  // bytes just before the opening frame
};
PreRollSpan PreRollOf(const WAVEFORMATEX& format, uint32_t openingFrame, uint32_t heldBytes, bool haveHeld,
                      uint32_t preRollMs = kPreRollMs);

// Adds a run of samples to a transmission's levels.
void AddLevels(TransmissionLevels& levels, const uint8_t* bytes, uint32_t count, bool sixteenBit);

// The block's size is the vector's size.
std::vector<uint8_t> MakeTone(double frequencyHz, double durationS, double amplitude, const WAVEFORMATEX& format);
