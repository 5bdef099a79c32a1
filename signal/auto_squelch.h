// SPDX-License-Identifier: GPL-3.0-or-later
// The automatic squelch: a detector that follows the noise floor and hears a
// carrier that quiets the hiss. It is given buffers (after the DC
// correction) and marks which of their frames are loud; the gate
// (signal/squelch.h) opens, hangs and closes on those marks as it does on
// its fixed threshold. Theory of operation in auto_squelch.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/mmtypes.h"

inline constexpr double kAutoMarginDbDefault = 4.0;
// The quieting cue asks for at least this drop, whatever the margin: a
// carrier quiets the hiss by far more, and the high band is a narrow, noisy
// measure at low rates.
inline constexpr double kAutoQuietingMinDb = 8.0;
inline constexpr double kAutoMarginDbMin = 1.0;
inline constexpr double kAutoMarginDbMax = 40.0;
// Levels are read on a scale of dBFS (mean square against a full-scale
// square wave) that stops here, so digital zeros give a floor, not minus
// infinity.
inline constexpr double kAutoLowestDb = -90.0;
inline constexpr uint32_t kAutoFrameMs = 5;  // one analysis frame
// A cue must hold this long to open: a click of 20 ms touches up to five
// frames, and the voice filter's ringing may carry it into a sixth.
inline constexpr uint32_t kAutoOpenDelayMs = 35;
// The pre-roll in auto mode: an opening reaches back to its cue's first
// frame, except one confirmed in the buffer after the one its cue began in.
inline constexpr uint32_t kAutoPreRollMs = kAutoOpenDelayMs + kAutoFrameMs;

// A mark per frame: quiet, or loud with the louder channel (mono is left).
inline constexpr uint8_t kMarkQuiet = 0;
inline constexpr uint8_t kMarkLeft = 1;
inline constexpr uint8_t kMarkRight = 2;

enum class AutoCue : uint8_t {
    kNone,
    kLevel,  // the voice band a margin above the floor
    kQuieting,  // the high band a margin below the tracked hiss
};
const char* AutoCueName(AutoCue cue);  // "none", "level", "quieting"

struct AutoSquelchConfig {
    double marginDb = kAutoMarginDbDefault;
    uint32_t hangMs = 1000;  // the gate's hang time, so that both close together
    // An open gate on a signal that has not moved for this long takes it as
    // the new floor (a stuck carrier, a new interference).
    uint32_t rebaselineMs = 20000;
};

// What the detector reads now; the progress line, the window and the index
// show it.
struct AutoSquelchReading {
    double floorDb = kAutoLowestDb;  // voice-band floor, dBFS
    double thresholdDb = kAutoLowestDb;  // floor + margin: the level cue's bound, dBFS
    double hissDb = kAutoLowestDb;  // high-band level tracked while closed, dBFS
    double marginDb = kAutoMarginDbDefault;
    double levelDb = kAutoLowestDb;  // the last frame's voice-band level, dBFS
    double highDb = kAutoLowestDb;  // the last frame's high-band level, dBFS
    double movementDb = 0;  // how much the level moved over the last two seconds
    bool open = false;
    AutoCue cue = AutoCue::kNone;  // what opened the current (or last) transmission
    bool rebaselined = false;  // the current (or last) transmission ended by a re-baseline
    uint32_t rebaselines = 0;  // since the start
};

// Keeps a low percentile of the levels of the last frames it was given.
class LevelPercentile {
public:
    // Forgets every level; keeps the last `window` levels from now on.
    void Reset(uint32_t window);
    void Add(double levelDb);
    // The level below which `fraction` of the kept levels lie; lowest level
    // when nothing is kept.
    double Level(double fraction) const;
    uint32_t Count() const { return count_; }

private:
    static constexpr uint32_t kBins = 200;  // half-dB bins from kAutoLowestDb to +10 dBFS
    std::array<uint32_t, kBins> bins_{};
    std::vector<uint8_t> ring_;  // bins of the kept levels, oldest at next_ once full
    uint32_t next_ = 0;
    uint32_t count_ = 0;
    // The percentile's bin is found by moving from the last one found:
    // `below_` levels lie in the bins under `at_`.
    mutable uint32_t at_ = 0;
    mutable uint32_t below_ = 0;
};

// Second-order filter sections (direct form I) on float samples, four side
// by side in one vector: each lane is its own filter, computed with the same
// operations in the same order as a scalar section would, so the vector form
// gives the same figures bit for bit at a quarter of the instructions.
using FilterLanes = float __attribute__((vector_size(16)));
using LaneMask = int32_t __attribute__((vector_size(16)));  // per lane -1 (true) or 0
struct BiquadLanes {
    FilterLanes b0{1, 1, 1, 1}, b1{}, b2{}, a1{}, a2{};
    FilterLanes x1{}, x2{}, y1{}, y2{};
    FilterLanes Step(FilterLanes x) {
        const FilterLanes y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

class AutoSquelch {
public:
    // Sets the format and rules; a new format starts the detector over.
    void Configure(const WAVEFORMATEX& format, const AutoSquelchConfig& config);
    // Marks each of `frames` frames of `data` (laid out as the configured
    // format): `marks` must hold `frames` bytes.
    void Mark(const uint8_t* data, uint32_t frames, uint8_t* marks);
    // Recording pauses or a file ends: closed, the floor kept.
    void Close();
    AutoSquelchReading Reading() const;

private:
    struct FrameSums {
        double voice = 0, high = 0, left = 0, right = 0;
        uint32_t frames = 0;
    };
    template <class Sample, uint32_t kChannels>
    void MarkFrames(const uint8_t* data, uint32_t frames, uint8_t* marks);
    void AddSquares(const FilterLanes& squares, uint32_t inFrame);
    void EndFrame();
    void NameChannel();
    void Open(AutoCue cue);
    void LeaveOpen();
    void Reseed(double floorDb);
    void TrackMovement(double voiceSquares);
    void Rebaseline();
    uint8_t LoudMark() const;

    WAVEFORMATEX format_{};
    AutoSquelchConfig config_;
    bool highBand_ = false;  // the rate leaves room for a band above the voice band
    // Lane 0 the voice band, lane 1 the high band (the other two idle): the
    // first stage is the voice band's low pass and the high band's first high
    // pass, the second the voice band's high pass and the high band's second.
    BiquadLanes stage1_, stage2_;
    uint32_t frameLength_ = 40;  // samples per analysis frame
    uint32_t openDelayFrames_ = 6;
    uint32_t hangFrames_ = 200;
    uint32_t rebaselineBlocks_ = 200;
    FrameSums sums_;
    static constexpr uint32_t kRecentFrames = 10;  // the levels an open gate holds on (50 ms)
    std::array<double, kRecentFrames> recentVoice_{}, recentHigh_{}, recentLeft_{}, recentRight_{};
    uint32_t recentNext_ = 0;
    LevelPercentile floor_, hiss_;  // closed frames
    LevelPercentile openLow_;  // voice-band levels of the open frames
    double floorDb_ = kAutoLowestDb, hissDb_ = kAutoLowestDb;
    double levelDb_ = kAutoLowestDb, highDb_ = kAutoLowestDb;
    bool open_ = false;
    bool loud_ = false;  // the current frame counts as loud
    uint8_t channelMark_ = kMarkLeft;
    uint32_t cueRun_ = 0;  // frames in a row with a cue while closed
    uint32_t quietFrames_ = 0;  // frames in a row with no cue while open
    AutoCue cue_ = AutoCue::kNone;
    // How much the level moves: mean squares of blocks of 20 frames (100 ms),
    // the last 20 of them.
    static constexpr uint32_t kBlockFrames = 20;
    static constexpr uint32_t kBlocks = 20;
    std::array<double, kBlocks> blockDb_{};
    uint32_t blockNext_ = 0, blockCount_ = 0, blockFrame_ = 0;
    double blockSquares_ = 0;
    double movementDb_ = 0;
    uint32_t steadyBlocks_ = 0;  // blocks in a row, open, with the level steady
    bool rebaselined_ = false;
    uint32_t rebaselines_ = 0;
    uint32_t warmFrames_ = 0;  // frames seen since the start, up to the warm-up
};
