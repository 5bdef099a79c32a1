// SPDX-License-Identifier: GPL-3.0-or-later
// Theory of operation
//
// A scanner's audio is read in frames of 5 ms, after the DC correction. Each
// frame gives three figures: the voice-band level (250 Hz to 3 kHz), the
// level of a band above the voice band (from 3.4 kHz; only at 8000 Hz and
// more), and, over 100 ms blocks of the last two seconds, how much the level
// moves (speech moves; hiss, a dead carrier and interference do not). Levels
// are mean squares in dBFS, never below -90 dBFS, so digital zeros read as a
// floor like any other. Above 16000 Hz the bands are heard at 8000 Hz or a
// little more, each sample the sum of as many in a row: nothing the
// detector needs lies above 4 kHz, the hiss there folds into the high band,
// where it belongs, and the filters see a sixth of the samples at 48000 Hz.
//
// While the gate is closed the detector learns the channel: the floor is the
// 20th percentile of the voice-band levels of the last three seconds of
// closed frames (a low percentile, so clicks and the first frames of a
// transmission barely move it), and the hiss is the same percentile of the
// high band, learnt afresh after each transmission (the quieting cue waits
// for half a second of it). The loudness of an open gate is never learnt,
// so a long transmission does not become its own floor.
//
// Two cues open the gate: the level cue (the voice band a margin above the
// floor) and the quieting cue (the high band the margin, and at least 8 dB,
// below the hiss: an FM carrier quiets the receiver's hiss, and the speech
// it carries may be no louder than the hiss was). A cue must hold in seven
// frames in a row (the open delay, 35 ms) before the gate opens, so a click
// of up to 20 ms, which touches at most five frames and rings into a sixth,
// never opens it. The opening then reaches back to the first frame of the
// cue, a frame or two after the transmission began; when that frame lies in
// the buffer before, the gate opens at the start of this one, at most 40 ms
// after it, which the longer pre-roll of auto mode (40 ms) covers.
//
// While open, a frame is loud when the level of the last 50 ms holds the cue
// that opened the gate (quieting when both held): the level cue with the
// margin less the hysteresis (half the margin, at most 3 dB; the bound stays
// 3 dB above the floor, or at the margin when that is less), or the quieting
// cue as it opened (its drop is large). Only the opening cue: the other
// one's reference is stale by then. Quiet frames run the hang time, the
// gate's own, and the detector closes with the gate. Two things keep an open
// gate honest:
// - on a level cue, the floor follows the pauses between words: after two
//   seconds open, while the level moves, the 5th percentile of the
//   voice-band levels of the last ten seconds open is the floor, so a floor
//   that rose or fell during a long transmission neither holds the gate open
//   after it nor closes it in its middle;
// - a stuck carrier: a signal whose level has not moved (within 3 dB over two
//   seconds) for the re-baseline bound (20 s) becomes the new floor; the gate
//   closes and the reading says it re-baselined.
//
// The detector only marks frames (quiet, or loud with the channel louder
// over the last 50 ms); opening, hang time, beep, pre-roll and labels stay
// the gate's.
#include "signal/auto_squelch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "signal/sample_loops.h"

namespace {

inline constexpr double kBinDb = 0.5;
inline constexpr double kFloorFraction = 0.2;
inline constexpr double kOpenFloorFraction = 0.05;
inline constexpr uint32_t kClosedWindowMs = 3000;
inline constexpr uint32_t kOpenWindowMs = 10000;
inline constexpr uint32_t kOpenFloorAfterMs = 2000;  // open frames needed before the pauses count
inline constexpr double kMaxHysteresisDb = 3.0;
// The level that holds an open gate lies at least this far above the floor:
// closer, plain noise reaches it often enough to hold the gate for good.
inline constexpr double kMinHoldDb = 3.0;
inline constexpr double kSteadyDb = 3.0;
inline constexpr uint32_t kWarmUpMs = 100;  // no opening before the floor has been heard
inline constexpr uint32_t kReseedFrames = 100;  // weight of a floor set while open
inline constexpr uint32_t kHissLearnMs = 500;  // closed time heard before the quieting cue counts
inline constexpr double kVoiceLowHz = 250.0;
inline constexpr double kVoiceHighHz = 3000.0;
inline constexpr double kHighBandHz = 3400.0;
inline constexpr uint32_t kHighBandMinRate = 8000;
inline constexpr uint32_t kDecimatedRate = 8000;  // the lowest rate the bands are heard at
inline constexpr double kButterworthQ = 0.7071067811865476;
inline constexpr float kStateFlushBelow = 1e-15f;  // keeps the filters out of denormals in silence
inline constexpr uint32_t kMsPerSecond = 1000;
inline constexpr int kVoiceLane = 0;  // and 1
inline constexpr int kHighLane = 2;  // and 3

// A few levels a frame: a float logarithm is precise to far less than the
// half-dB bins, at a fraction of a double one's cost.
double ToDb(double meanSquare) {
    constexpr double kDbPerOctave = 10.0 * std::numbers::ln2 / std::numbers::ln10;
    constexpr double kLowestSquare = 1e-9;  // kAutoLowestDb
    if (!(meanSquare > kLowestSquare)) return kAutoLowestDb;
    return std::max(kAutoLowestDb, kDbPerOctave * double{std::log2(static_cast<float>(meanSquare))});
}

uint32_t FramesOf(uint32_t ms, uint32_t frameMs) { return (ms + frameMs - 1) / frameMs; }

enum class FilterKind { kLowPass, kHighPass };

// A Butterworth section as g (1, middle, 1) over (1, a1, a2).
struct Coefficients {
    double gain = 1, middle = 2, a1 = 0, a2 = 0;
};

Coefficients MakeBiquad(FilterKind kind, double hz, double rate) {
    const double w0 = 2.0 * std::numbers::pi * std::min(hz, rate * 0.45) / rate;
    const double alpha = std::sin(w0) / (2.0 * kButterworthQ);
    const double c = std::cos(w0);
    const double a0 = 1.0 + alpha;
    const bool low = kind == FilterKind::kLowPass;
    Coefficients q;
    q.gain = (low ? 1.0 - c : 1.0 + c) / 2.0 / a0;
    q.middle = low ? 2.0 : -2.0;
    q.a1 = -2.0 * c / a0;
    q.a2 = (1.0 - alpha) / a0;
    return q;
}

// Puts a section on a band's two lanes: `lane` and the one after it.
void SetBand(SectionPairs& q, int lane, const Coefficients& c) {
    const auto f = [](double v) { return static_cast<float>(v); };
    q.middle[lane] = q.middle[lane + 1] = f(c.middle);
    q.ahead[lane] = 0;
    q.ahead[lane + 1] = f(-c.a1);
    q.last[lane] = f(-c.a1);
    q.last[lane + 1] = f(c.a1 * c.a1 - c.a2);
    q.before[lane] = f(-c.a2);
    q.before[lane + 1] = f(c.a1 * c.a2);
}

FilterLanes ZeroTiny(FilterLanes v) {
    const LaneMask tiny = (v < kStateFlushBelow) & (v > -kStateFlushBelow);
    return tiny ? FilterLanes{} : v;
}

void FlushTiny(SectionPairs& q) {
    q.u = ZeroTiny(q.u);
    q.y = ZeroTiny(q.y);
}

// A sample as a whole number of the smallest steps, and the size of a step.
template <class Sample>
int32_t Steps(Sample v) {
    constexpr int kByteZero = 128;
    if constexpr (sizeof(Sample) == 1)
        return int32_t{v} - kByteZero;
    else
        return v;
}

template <class Sample>
inline constexpr float kStep = sizeof(Sample) == 1 ? 1.0f / 128.0f : 1.0f / 32768.0f;

template <class Sample>
float ToUnit(Sample v) {
    return static_cast<float>(Steps(v)) * kStep<Sample>;
}

}  // namespace

const char* AutoCueName(AutoCue cue) {
    switch (cue) {
    case AutoCue::kLevel: return "level";
    case AutoCue::kQuieting: return "quieting";
    case AutoCue::kNone: break;
    }
    return "none";
}

void LevelPercentile::Reset(uint32_t window) {
    bins_.fill(0);
    ring_.assign(std::max<uint32_t>(window, 1), 0);
    next_ = 0;
    count_ = 0;
    at_ = 0;
    below_ = 0;
}

void LevelPercentile::Add(double levelDb) {
    if (ring_.empty()) Reset(1);
    // Clamped first, the truncation is the floor: no call for it.
    const double position = std::clamp((levelDb - kAutoLowestDb) / kBinDb, 0.0, double{kBins - 1});
    const auto bin = static_cast<uint8_t>(position);
    const auto window = static_cast<uint32_t>(ring_.size());
    if (count_ == window) {
        const uint8_t old = ring_[next_];
        --bins_[old];
        if (old < at_) --below_;
    } else {
        ++count_;
    }
    ring_[next_] = bin;
    ++bins_[bin];
    if (bin < at_) ++below_;
    next_ = next_ + 1 == window ? 0 : next_ + 1;
}

double LevelPercentile::Level(double fraction) const {
    if (count_ == 0) return kAutoLowestDb;
    const auto wanted = static_cast<uint32_t>(fraction * (count_ - 1));
    // Levels below `at_`: `below_`; move until the wanted one lies in `at_`.
    while (at_ > 0 && below_ > wanted) {
        --at_;
        below_ -= bins_[at_];
    }
    while (at_ + 1 < kBins && below_ + bins_[at_] <= wanted) {
        below_ += bins_[at_];
        ++at_;
    }
    return kAutoLowestDb + at_ * kBinDb;
}

void AutoSquelch::Configure(const WAVEFORMATEX& format, const AutoSquelchConfig& config) {
    config_ = config;
    const uint32_t frameMs = kAutoFrameMs;
    hangFrames_ = FramesOf(config.hangMs, frameMs);
    rebaselineBlocks_ = std::max<uint32_t>(FramesOf(config.rebaselineMs, frameMs) / kBlockFrames, 1);
    if (format.nSamplesPerSec == format_.nSamplesPerSec && format.nChannels == format_.nChannels &&
        format.wBitsPerSample == format_.wBitsPerSample)
        return;
    // A new format: everything learnt is for another signal.
    *this = AutoSquelch{};
    config_ = config;
    hangFrames_ = FramesOf(config.hangMs, frameMs);
    rebaselineBlocks_ = std::max<uint32_t>(FramesOf(config.rebaselineMs, frameMs) / kBlockFrames, 1);
    format_ = format;
    const uint32_t decimation =
        format.nSamplesPerSec >= 2 * kDecimatedRate ? format.nSamplesPerSec / kDecimatedRate : 1;
    filters_.decimation = decimation;
    const double rate = std::max<uint32_t>(format.nSamplesPerSec / decimation, 1);
    // A whole number of pairs of the filters' samples, so that a pair never
    // straddles two frames.
    const uint32_t step = 2 * decimation;
    frameLength_ = std::max((format.nSamplesPerSec * frameMs / kMsPerSecond + step / 2) / step * step, step);
    openDelayFrames_ = kAutoOpenDelayMs / frameMs;
    highBand_ = format.nSamplesPerSec / decimation >= kHighBandMinRate;
    const Coefficients voiceLow = MakeBiquad(FilterKind::kLowPass, kVoiceHighHz, rate);
    const Coefficients voiceHigh = MakeBiquad(FilterKind::kHighPass, kVoiceLowHz, rate);
    const Coefficients highPass = MakeBiquad(FilterKind::kHighPass, kHighBandHz, rate);
    SetBand(filters_.stage1, kVoiceLane, voiceLow);
    SetBand(filters_.stage1, kHighLane, highPass);
    SetBand(filters_.stage2, kVoiceLane, voiceHigh);
    SetBand(filters_.stage2, kHighLane, highPass);
    filters_.gainVoice = static_cast<float>(voiceLow.gain * voiceHigh.gain / decimation);
    filters_.gainHigh = static_cast<float>(highPass.gain * highPass.gain / decimation);
    floor_.Reset(kClosedWindowMs / frameMs);
    hiss_.Reset(kClosedWindowMs / frameMs);
    openLow_.Reset(kOpenWindowMs / frameMs);
}

void AutoSquelch::Close() {
    if (open_) LeaveOpen();
    cueRun_ = 0;
    loud_ = false;
}

AutoSquelchReading AutoSquelch::Reading() const {
    AutoSquelchReading r;
    r.floorDb = floorDb_;
    r.marginDb = config_.marginDb;
    r.thresholdDb = floorDb_ + config_.marginDb;
    r.hissDb = hissDb_;
    r.levelDb = levelDb_;
    r.highDb = highDb_;
    r.movementDb = movementDb_;
    r.open = open_;
    r.cue = cue_;
    r.rebaselined = rebaselined_;
    r.rebaselines = rebaselines_;
    return r;
}

uint8_t AutoSquelch::LoudMark() const { return loud_ ? channelMark_ : kMarkQuiet; }

// Built for AVX2 too, like the sample loops, and for more than speed: each
// frame ends in libm's logarithm, which is built for AVX, and after the C
// library's AVX-512 copies each switch between that code and SSE code cost
// more than the frame's own work on some processors.
TESSALY_SAMPLE_LOOP void AutoSquelch::Mark(const uint8_t* data, uint32_t frames, uint8_t* marks) {
    const bool stereo = format_.nChannels == 2;
    if (format_.wBitsPerSample == 16) {
        stereo ? MarkFrames<int16_t, 2>(data, frames, marks) : MarkFrames<int16_t, 1>(data, frames, marks);
    } else {
        stereo ? MarkFrames<uint8_t, 2>(data, frames, marks) : MarkFrames<uint8_t, 1>(data, frames, marks);
    }
}

namespace {

template <class Sample, uint32_t kChannels>
void ReadFrame(const uint8_t* f, float& x, float& left, float& right) {
    Sample s0;
    std::memcpy(&s0, f, sizeof s0);
    left = ToUnit(s0);
    right = 0;
    x = left;
    if constexpr (kChannels == 2) {
        Sample s1;
        std::memcpy(&s1, f + sizeof(Sample), sizeof s1);
        right = ToUnit(s1);
        x = 0.5f * (left + right);
    }
}

struct RunSums {
    FilterLanes bands{};  // squares of the bands' outputs over their gains, per lane
    FilterLanes channels{};  // squares of left, right, left, right
};

// Two samples in a row through both stages of both bands, their squares
// added to `bands`.
inline void StepPair(SectionPairs& one, SectionPairs& two, float x0, float x1, FilterLanes& bands) {
    const FilterLanes out = two.Step(one.Step(FilterLanes{x0, x1, x0, x1}));
    bands += out * out;
}

// The filters and the sums over `count` frames: no calls and no decisions
// inside, so that the filters' state stays in registers.
template <class Sample, uint32_t kChannels>
RunSums FilterRun(const uint8_t* data, uint32_t count, BandFilters& filters) {
    constexpr uint32_t kFrameBytes = sizeof(Sample) * kChannels;
    RunSums sums;
    SectionPairs one = filters.stage1, two = filters.stage2;
    const auto pair = [&](float x0, float l0, float r0, float x1, float l1, float r1) {
        StepPair(one, two, x0, x1, sums.bands);
        if constexpr (kChannels == 2) {
            const FilterLanes channels{l0, r0, l1, r1};
            sums.channels += channels * channels;
        }
    };
    uint32_t i = 0;
    float x0 = 0, l0 = 0, r0 = 0, x1 = 0, l1 = 0, r1 = 0;
    if (filters.waiting && count > 0) {
        ReadFrame<Sample, kChannels>(data, x1, l1, r1);
        pair(filters.x, filters.left, filters.right, x1, l1, r1);
        filters.waiting = false;
        i = 1;
    }
    for (; i + 1 < count; i += 2) {
        const uint8_t* f = data + size_t{i} * kFrameBytes;
        ReadFrame<Sample, kChannels>(f, x0, l0, r0);
        ReadFrame<Sample, kChannels>(f + kFrameBytes, x1, l1, r1);
        pair(x0, l0, r0, x1, l1, r1);
    }
    if (i < count) {
        ReadFrame<Sample, kChannels>(data + size_t{i} * kFrameBytes, filters.x, filters.left, filters.right);
        filters.waiting = true;
    }
    filters.stage1 = one;
    filters.stage2 = two;
    return sums;
}

// Above 16000 Hz: each run of `decimation` frames summed into one sample
// for the filters, in order, whatever the buffers' sizes. The sums are of
// whole steps, in integers: a float sum of the same samples is exact too
// (at most 24 frames, under 2^21 steps), so this is the same figure. A block
// of frames is read four at a time into running totals of its steps, and
// each channel's squares (four frames in a row on the lanes, the rest on the
// first; in steps, scaled at the end by a power of two, which changes no
// rounding); a run's sum is then the difference of two totals.
template <class Sample, uint32_t kChannels>
RunSums DecimatedRun(const uint8_t* data, uint32_t count, BandFilters& filters) {
    constexpr uint32_t kFrameBytes = sizeof(Sample) * kChannels;
    constexpr uint32_t kLanes = 4;
    constexpr uint32_t kBlock = 256;  // at most 2^24 steps in a block's total
    // A mono sample is the mean of the channels: half their sum.
    constexpr float kScale = kStep<Sample> / kChannels;
    using Ints = int32_t __attribute__((vector_size(16)));
    using FourShorts = int16_t __attribute__((vector_size(8)));
    RunSums sums;
    FilterLanes leftSquares{}, rightSquares{};
    SectionPairs one = filters.stage1, two = filters.stage2;
    const auto feed = [&](int32_t summed) {
        const float x = static_cast<float>(summed) * kScale;
        if (filters.waiting)
            StepPair(one, two, filters.x, x, sums.bands);
        else
            filters.x = x;
        filters.waiting = !filters.waiting;
    };
    const uint32_t d = filters.decimation;
    // total[j]: the steps of the block's frames before j.
    std::array<int32_t, kBlock + 1> total;
    total[0] = 0;
    for (uint32_t at = 0; at < count; at += kBlock) {
        const uint32_t n = std::min(kBlock, count - at);
        const uint8_t* block = data + size_t{at} * kFrameBytes;
        uint32_t j = 0;
        if constexpr (sizeof(Sample) == 2) {
            Ints carry{};
            for (; j + kLanes <= n; j += kLanes) {
                const uint8_t* f = block + size_t{j} * kFrameBytes;
                Ints steps;
                if constexpr (kChannels == 2) {
                    // Four frames as four words: left in the low half, right in the high.
                    Ints words;
                    std::memcpy(&words, f, sizeof words);
                    const Ints l = (words << 16) >> 16;
                    const Ints r = words >> 16;
                    steps = l + r;
                    // In steps: the scale, a power of two, is put on the sums.
                    const FilterLanes lf = __builtin_convertvector(l, FilterLanes);
                    const FilterLanes rf = __builtin_convertvector(r, FilterLanes);
                    leftSquares += lf * lf;
                    rightSquares += rf * rf;
                } else {
                    FourShorts shorts;
                    std::memcpy(&shorts, f, sizeof shorts);
                    steps = __builtin_convertvector(shorts, Ints);
                }
                const Ints zero{};
                steps += __builtin_shufflevector(steps, zero, 4, 0, 1, 2);
                steps += __builtin_shufflevector(steps, zero, 4, 4, 0, 1);
                steps += carry;
                carry = __builtin_shufflevector(steps, steps, 3, 3, 3, 3);
                std::memcpy(&total[j + 1], &steps, sizeof steps);
            }
        }
        for (; j < n; ++j) {
            const uint8_t* f = block + size_t{j} * kFrameBytes;
            Sample s0;
            std::memcpy(&s0, f, sizeof s0);
            int32_t steps = Steps(s0);
            if constexpr (kChannels == 2) {
                Sample s1;
                std::memcpy(&s1, f + sizeof(Sample), sizeof s1);
                const int32_t right = Steps(s1);
                const auto l = static_cast<float>(steps), r = static_cast<float>(right);
                steps += right;
                const uint32_t lane = j < n / kLanes * kLanes ? j % kLanes : 0;
                leftSquares[lane] += l * l;
                rightSquares[lane] += r * r;
            }
            total[j + 1] = total[j] + steps;
        }
        uint32_t i = 0;
        if (filters.summed > 0) {
            i = std::min(d - filters.summed, n);
            filters.sum += total[i];
            filters.summed += i;
            if (filters.summed < d) continue;
            feed(filters.sum);
        }
        for (; i + d <= n; i += d) feed(total[i + d] - total[i]);
        filters.sum = total[n] - total[i];
        filters.summed = n - i;
    }
    filters.stage1 = one;
    filters.stage2 = two;
    constexpr float kSquare = kStep<Sample> * kStep<Sample>;
    sums.channels = FilterLanes{leftSquares[0] + leftSquares[1], rightSquares[0] + rightSquares[1],
                                leftSquares[2] + leftSquares[3], rightSquares[2] + rightSquares[3]} *
        kSquare;
    return sums;
}

}  // namespace

// Per sample only the filters and the sums; the decisions are per frame, and
// a frame's marks are written once it is decided. The part of a frame that
// ends a buffer keeps the last decision.
template <class Sample, uint32_t kChannels>
void AutoSquelch::MarkFrames(const uint8_t* data, uint32_t frames, uint8_t* marks) {
    constexpr uint32_t kFrameBytes = sizeof(Sample) * kChannels;
    uint32_t frameStart = 0;  // first frame of this buffer in the analysis frame
    uint32_t runStart = 0;  // first frame of this buffer in the cue's run
    uint32_t i = 0;
    while (i < frames) {
        const uint32_t count = std::min(frameLength_ - sums_.frames, frames - i);
        const uint8_t* at = data + size_t{i} * kFrameBytes;
        const RunSums run = filters_.decimation > 1 ? DecimatedRun<Sample, kChannels>(at, count, filters_)
                                                    : FilterRun<Sample, kChannels>(at, count, filters_);
        AddSquares(run.bands, run.channels, sums_.frames + count);
        i += count;
        if (sums_.frames < frameLength_) break;
        FlushTiny(filters_.stage1);
        FlushTiny(filters_.stage2);
        const bool wasOpen = open_;
        EndFrame();
        if (cueRun_ == 1) runStart = frameStart;
        // An opening reaches back to the first frame of its cue in this buffer.
        const uint32_t from = !wasOpen && open_ ? runStart : frameStart;
        std::memset(marks + from, LoudMark(), i - from);
        frameStart = i;
    }
    if (frameStart < frames) std::memset(marks + frameStart, LoudMark(), frames - frameStart);
}

// A buffer's part of the current frame, the gains put back. A frame's sums
// are divided by its samples, and the bands were heard on one in
// `decimation`. Without a high band its lanes hold nothing.
void AutoSquelch::AddSquares(const FilterLanes& bands, const FilterLanes& channels, uint32_t inFrame) {
    const double voiceGain = filters_.gainVoice, highGain = filters_.gainHigh, each = filters_.decimation;
    sums_.voice += double{bands[kVoiceLane] + bands[kVoiceLane + 1]} * voiceGain * voiceGain * each;
    sums_.high += highBand_ ? double{bands[kHighLane] + bands[kHighLane + 1]} * highGain * highGain * each : 0.0;
    sums_.left += channels[0] + channels[2];
    sums_.right += channels[1] + channels[3];
    sums_.frames = inFrame;
}

void AutoSquelch::EndFrame() {
    const double n = std::max<uint32_t>(sums_.frames, 1);
    levelDb_ = ToDb(sums_.voice / n);
    highDb_ = highBand_ ? ToDb(sums_.high / n) : kAutoLowestDb;
    recentLeft_[recentNext_] = sums_.left;
    recentRight_[recentNext_] = sums_.right;
    const double voiceSquares = sums_.voice / n;
    recentVoice_[recentNext_] = voiceSquares;
    recentHigh_[recentNext_] = sums_.high / n;
    recentNext_ = (recentNext_ + 1) % kRecentFrames;
    sums_ = {};

    const bool warm = warmFrames_ >= kWarmUpMs / kAutoFrameMs;
    if (!warm) ++warmFrames_;
    const double margin = config_.marginDb;
    const double quietingDb = std::max(margin, kAutoQuietingMinDb);
    if (!open_) {
        const bool levelCue = levelDb_ >= floorDb_ + margin;
        const bool quietingCue =
            highBand_ && hiss_.Count() >= kHissLearnMs / kAutoFrameMs && highDb_ <= hissDb_ - quietingDb;
        cueRun_ = warm && (levelCue || quietingCue) ? cueRun_ + 1 : 0;
        if (cueRun_ >= openDelayFrames_) {
            Open(quietingCue ? AutoCue::kQuieting : AutoCue::kLevel);
            NameChannel();
        } else {
            loud_ = false;
            floor_.Add(levelDb_);
            hiss_.Add(highDb_);
            floorDb_ = floor_.Level(kFloorFraction);
            hissDb_ = hiss_.Level(kFloorFraction);
        }
        TrackMovement(voiceSquares);
        return;
    }

    NameChannel();
    // Only an open gate looks back over the last frames.
    double recentVoice = 0, recentHigh = 0;
    for (uint32_t k = 0; k < kRecentFrames; ++k) {
        recentVoice += recentVoice_[k] / kRecentFrames;
        recentHigh += recentHigh_[k] / kRecentFrames;
    }
    // Held on the levels of the last 50 ms: single frames of noise pass a
    // bound this close to the floor too often, and would hold the gate.
    const double holdDb = std::max(kMinHoldDb, margin - std::min(kMaxHysteresisDb, margin / 2));
    const bool stay = cue_ == AutoCue::kLevel ? ToDb(recentVoice) >= floorDb_ + std::min(holdDb, margin)
                                              : ToDb(recentHigh) <= hissDb_ - quietingDb;
    loud_ = stay;
    quietFrames_ = stay ? 0 : quietFrames_ + 1;
    openLow_.Add(levelDb_);
    TrackMovement(voiceSquares);
    if (quietFrames_ > hangFrames_) LeaveOpen();
}

// The channel that spoke over the last 50 ms, not the one whose noise
// happened to be louder in the last frame of a word. Only a loud mark names
// it.
void AutoSquelch::NameChannel() {
    double recentLeft = 0, recentRight = 0;
    for (uint32_t k = 0; k < kRecentFrames; ++k) {
        recentLeft += recentLeft_[k];
        recentRight += recentRight_[k];
    }
    channelMark_ = recentRight > recentLeft ? kMarkRight : kMarkLeft;
}

void AutoSquelch::Open(AutoCue cue) {
    open_ = true;
    loud_ = true;
    cue_ = cue;
    rebaselined_ = false;
    quietFrames_ = 0;
    steadyBlocks_ = 0;
    openLow_.Reset(kOpenWindowMs / kAutoFrameMs);
}

// Back to learning. A floor that rose while open is where the closed floor
// starts from, weighted so that a few real closed frames can still undo it.
void AutoSquelch::LeaveOpen() {
    open_ = false;
    loud_ = false;
    cueRun_ = 0;
    quietFrames_ = 0;
    // What the pauses of a long transmission opened on the level cue said
    // is newer than what was learnt before it.
    if (cue_ == AutoCue::kLevel && openLow_.Count() >= kOpenFloorAfterMs / kAutoFrameMs) Reseed(floorDb_);
    // The hiss is learnt again from the frames after it: what a long
    // transmission hid may have changed, and a stale hiss reads as quieting.
    hiss_.Reset(kClosedWindowMs / kAutoFrameMs);
}

void AutoSquelch::Reseed(double floorDb) {
    floor_.Reset(kClosedWindowMs / kAutoFrameMs);
    for (uint32_t i = 0; i < kReseedFrames; ++i) floor_.Add(floorDb);
    floorDb_ = floor_.Level(kFloorFraction);
}

void AutoSquelch::TrackMovement(double voiceSquares) {
    blockSquares_ += voiceSquares;
    if (++blockFrame_ < kBlockFrames) return;
    blockDb_[blockNext_] = ToDb(blockSquares_ / kBlockFrames);
    blockNext_ = (blockNext_ + 1) % kBlocks;
    blockCount_ = std::min(blockCount_ + 1, kBlocks);
    blockFrame_ = 0;
    blockSquares_ = 0;
    const auto begin = blockDb_.begin();
    const auto [low, high] = std::minmax_element(begin, begin + blockCount_);
    movementDb_ = *high - *low;
    if (!open_) return;

    const bool steady = blockCount_ == kBlocks && movementDb_ < kSteadyDb;
    // The pauses between the words of a long transmission tell where the
    // floor is now; a signal that does not move has no pauses to tell it.
    if (!steady && cue_ == AutoCue::kLevel && openLow_.Count() >= kOpenFloorAfterMs / kAutoFrameMs)
        floorDb_ = openLow_.Level(kOpenFloorFraction);
    steadyBlocks_ = steady ? steadyBlocks_ + 1 : 0;
    if (steadyBlocks_ >= rebaselineBlocks_) Rebaseline();
}

// A stuck carrier or a new interference: what is heard now is the channel.
void AutoSquelch::Rebaseline() {
    rebaselined_ = true;
    ++rebaselines_;
    steadyBlocks_ = 0;
    LeaveOpen();
    Reseed(std::max(floorDb_, levelDb_));
}
