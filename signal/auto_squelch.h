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

// The bands' second-order sections, run two samples at a time. Lanes hold
// (voice n, voice n+1, high n, high n+1). Each section is a Butterworth low
// or high pass, whose numerator is g (1, +-2, 1): the gain g is left out of
// the loop and put back on the frame's sums, and the second sample of a pair
// is worked out from the outputs before the pair (one step of look-ahead),
// so that the feedback, the loop's longest chain, is walked once a pair.
using FilterLanes = float __attribute__((vector_size(16)));
using LaneMask = int32_t __attribute__((vector_size(16)));  // per lane -1 (true) or 0
struct SectionPairs {
    FilterLanes middle{};  // the numerator's middle tap over its gain: +-2
    FilterLanes ahead{};  // 0 for the first of a pair, -a1 for the second
    FilterLanes last{};  // weights of y[n-1]: -a1, a1 a1 - a2
    FilterLanes before{};  // weights of y[n-2]: -a2, a1 a2
    FilterLanes u{};  // the last pair of inputs
    FilterLanes y{};  // the last pair of outputs (over the gain)
    FilterLanes Step(FilterLanes in) {
        const FilterLanes previous = __builtin_shufflevector(u, in, 1, 4, 3, 6);
        const FilterLanes v = (in + u) + middle * previous;
        const FilterLanes first = __builtin_shufflevector(v, v, 0, 0, 2, 2);
        const FilterLanes y1 = __builtin_shufflevector(y, y, 1, 1, 3, 3);
        const FilterLanes y2 = __builtin_shufflevector(y, y, 0, 0, 2, 2);
        u = in;
        y = ((v + ahead * first) + before * y2) + last * y1;
        return y;
    }
};

// The two stages of both bands and a sample waiting for its pair: a frame
// has an even number of samples, but a buffer need not. Above 16000 Hz the
// bands are heard at a rate of at least 8000 Hz, each sample the sum of
// `decimation` samples in a row: the bands lie below 4 kHz, and a fraction
// of the samples through the filters is a fraction of the cost.
struct BandFilters {
    SectionPairs stage1, stage2;
    float gainVoice = 1, gainHigh = 1;  // the sections' gains, and the sums', per band
    uint32_t decimation = 1;
    bool waiting = false;
    float x = 0, left = 0, right = 0;  // the waiting sample
    int32_t sum = 0;  // of the samples summed so far into the next one, in steps
    uint32_t summed = 0;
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
    void AddSquares(const FilterLanes& bands, const FilterLanes& channels, uint32_t inFrame);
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
    // The first stage is the voice band's low pass and the high band's first
    // high pass, the second the voice band's high pass and the high band's
    // second.
    BandFilters filters_;
    uint32_t frameLength_ = 40;  // samples per analysis frame, even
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
