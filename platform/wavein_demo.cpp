// SPDX-License-Identifier: GPL-3.0-or-later
// The "demo" source: a simulated scanner feed, the same bytes on every run.
// About two minutes of a low noise floor with a dozen transmissions of
// different lengths and levels, some on one stereo channel only; then the
// input ends like a file.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <new>
#include <numbers>

#include "platform/wavein_source.h"

namespace {

enum class Channels { kBoth, kLeftOnly, kRightOnly };

struct DemoTransmission {
    double silenceBeforeSeconds;
    double lengthSeconds;
    double levelDbfs;  // peak level
    double baseToneHz;
    Channels channels;
};

constexpr DemoTransmission kDemoFeed[] = {
    {3.0, 4.0, -12, 440, Channels::kBoth},     {5.0, 1.0, -20, 620, Channels::kBoth},
    {2.0, 9.0, -8, 350, Channels::kLeftOnly},  {7.0, 2.5, -15, 510, Channels::kRightOnly},
    {4.0, 15.0, -6, 300, Channels::kBoth},     {10.0, 3.0, -18, 700, Channels::kLeftOnly},
    {2.5, 6.0, -10, 460, Channels::kBoth},     {6.0, 1.5, -14, 580, Channels::kRightOnly},
    {3.5, 12.0, -9, 390, Channels::kBoth},     {8.0, 5.0, -16, 660, Channels::kLeftOnly},
    {2.0, 2.0, -7, 420, Channels::kRightOnly}, {5.0, 8.0, -11, 540, Channels::kBoth},
};
constexpr double kTrailingSilenceSeconds = 2.0;
constexpr double kNoiseFloorDbfs = -50;
// Uniform noise of peak a has an RMS of a / sqrt(3).
const double kNoisePeak = std::pow(10.0, kNoiseFloorDbfs / 20) * std::sqrt(3.0);
// Voice-like: three partials, loudness swinging at a syllable rate.
constexpr double kPartialRatios[] = {1.0, 2.3, 3.7};
constexpr double kPartialWeights[] = {0.5, 0.3, 0.2};
constexpr double kSyllableHz = 4.0;
constexpr double kEnvelopeFloor = 0.6;  // the envelope swings between 0.2 and 1
constexpr double kEdgeSeconds = 0.01;  // fade in and out, so no click opens a gate early
constexpr double kHighestToneOfNyquist = 0.8;
constexpr uint64_t kSeed = 0x5EED7E55A1ULL;

constexpr double kTwoPi = 2 * std::numbers::pi;

class DemoSource final : public WaveInSource {
public:
    explicit DemoSource(const WAVEFORMATEX& format)
        : rate_(format.nSamplesPerSec), channels_(format.nChannels), bits_(format.wBitsPerSample) {
        double seconds = 0;
        for (size_t i = 0; i < kTransmissions; ++i) {
            seconds += kDemoFeed[i].silenceBeforeSeconds;
            startFrame_[i] = ToFrames(seconds);
            seconds += kDemoFeed[i].lengthSeconds;
            endFrame_[i] = ToFrames(seconds);
        }
        totalFrames_ = ToFrames(seconds + kTrailingSilenceSeconds);
        // Two frames beyond the fade: no rounding can bring its factor below 1 there.
        edgeFrames_ = static_cast<uint64_t>(std::ceil(kEdgeSeconds * rate_)) + 2;
    }

    uint32_t Read(uint8_t* dst, uint32_t maxBytes) override {
        const uint32_t frameBytes = uint32_t{channels_} * bits_ / 8;
        uint64_t frames = maxBytes / frameBytes;
        if (frames > totalFrames_ - frame_) frames = totalFrames_ - frame_;
        for (uint64_t i = 0; i < frames; ++i) {
            const double tone = NextTone();
            const double left =
                Noise() + (current_ != nullptr && current_->channels != Channels::kRightOnly ? tone : 0);
            const double right =
                Noise() + (current_ != nullptr && current_->channels != Channels::kLeftOnly ? tone : 0);
            dst = Put(dst, left);
            if (channels_ == 2) dst = Put(dst, right);
            ++frame_;
        }
        return static_cast<uint32_t>(frames * frameBytes);
    }

    bool AtEnd() const override { return frame_ >= totalFrames_; }

private:
    static constexpr size_t kTransmissions = std::size(kDemoFeed);

    uint64_t ToFrames(double seconds) const { return static_cast<uint64_t>(std::llround(seconds * rate_)); }

    // A sine that advances by a fixed angle per frame, as a rotating unit
    // vector: two multiplies and adds per frame instead of a sin() call.
    struct Oscillator {
        double sine = 0, cosine = 1;
        double stepSine = 0, stepCosine = 1;

        void Start(double hz, uint32_t rate) {
            sine = 0;
            cosine = 1;
            stepSine = std::sin(kTwoPi * hz / rate);
            stepCosine = std::cos(kTwoPi * hz / rate);
        }
        double Next() {
            const double value = sine;
            const double s = sine * stepCosine + cosine * stepSine;
            cosine = cosine * stepCosine - sine * stepSine;
            sine = s;
            return value;
        }
    };

    // The transmission's sample at the current frame, 0 between them.
    double NextTone() {
        while (next_ < kTransmissions && frame_ >= startFrame_[next_]) {
            current_ = &kDemoFeed[next_];
            currentIndex_ = next_++;
            amplitude_ = std::pow(10.0, current_->levelDbfs / 20);
            for (size_t p = 0; p < std::size(kPartialRatios); ++p) {
                const double hz = std::min(current_->baseToneHz * kPartialRatios[p], kHighestToneOfNyquist * rate_ / 2);
                partials_[p].Start(hz, rate_);
            }
            envelope_.Start(kSyllableHz, rate_);
        }
        if (current_ != nullptr && frame_ >= endFrame_[currentIndex_]) current_ = nullptr;
        if (current_ == nullptr) return 0;
        double sum = 0;
        for (size_t p = 0; p < std::size(kPartialRatios); ++p) sum += kPartialWeights[p] * partials_[p].Next();
        const double envelope = kEnvelopeFloor + (1 - kEnvelopeFloor) * envelope_.Next();
        const uint64_t intoFrames = frame_ - startFrame_[currentIndex_];
        const uint64_t leftFrames = endFrame_[currentIndex_] - frame_;
        double edge = 1.0;  // the divisions only near the edges, where they can give less
        if (intoFrames < edgeFrames_ || leftFrames < edgeFrames_) {
            const double intoSeconds = static_cast<double>(intoFrames) / rate_;
            const double leftSeconds = static_cast<double>(leftFrames) / rate_;
            edge = std::min({1.0, intoSeconds / kEdgeSeconds, leftSeconds / kEdgeSeconds});
        }
        return amplitude_ * envelope * edge * sum;
    }

    // Uniform noise from a fixed-seed xorshift generator: no time, no state
    // shared with anything else, so every run gives the same bytes.
    double Noise() {
        random_ ^= random_ << 13;
        random_ ^= random_ >> 7;
        random_ ^= random_ << 17;
        const double unit = static_cast<double>(random_ >> 11) / static_cast<double>(1ULL << 53);
        return (2 * unit - 1) * kNoisePeak;
    }

    // Half away from zero, as lround, without its library call per sample,
    // and without a branch that the noise's random sign would mispredict:
    // adding -0.5 is subtracting 0.5.
    static int RoundToInt(double v) { return static_cast<int>(v + std::copysign(0.5, v)); }

    uint8_t* Put(uint8_t* dst, double value) const {
        value = std::clamp(value, -1.0, 1.0);
        if (bits_ == 8) {
            *dst++ = static_cast<uint8_t>(RoundToInt(value * 127) + 128);
        } else {
            const auto sample = static_cast<int16_t>(RoundToInt(value * 32767));
            *dst++ = static_cast<uint8_t>(sample & 0xFF);
            *dst++ = static_cast<uint8_t>((sample >> 8) & 0xFF);
        }
        return dst;
    }

    uint32_t rate_;
    uint16_t channels_;
    uint16_t bits_;
    uint64_t startFrame_[kTransmissions] = {};
    uint64_t endFrame_[kTransmissions] = {};
    uint64_t totalFrames_ = 0;
    uint64_t edgeFrames_ = 0;  // frames from a transmission's edge beyond which its fade is 1
    uint64_t frame_ = 0;
    size_t next_ = 0;  // the next transmission to begin
    size_t currentIndex_ = 0;
    const DemoTransmission* current_ = nullptr;
    double amplitude_ = 0;  // the current transmission's peak, full scale 1
    Oscillator partials_[std::size(kPartialRatios)];
    Oscillator envelope_;
    uint64_t random_ = kSeed;
};

MMRESULT DemoCaps(const std::string&, WAVEINCAPS* caps) {
    FillWaveInCaps(caps, "Demo scanner feed", 2);
    return MMSYSERR_NOERROR;
}

MMRESULT DemoOpen(const std::string&, const WAVEFORMATEX& format, std::unique_ptr<WaveInSource>* source,
                  std::string* detail) {
    try {
        *source = std::make_unique<DemoSource>(format);
    } catch (const std::bad_alloc&) {
        *detail = "no memory for the demo feed";
        return MMSYSERR_NOMEM;
    }
    return MMSYSERR_NOERROR;
}

}  // namespace

double WaveInDemoSeconds() {
    double seconds = kTrailingSilenceSeconds;
    for (const DemoTransmission& t : kDemoFeed) seconds += t.silenceBeforeSeconds + t.lengthSeconds;
    return seconds;
}

const WaveInSourceKind kWaveInDemoSource = {"demo", "demo", false, DemoCaps, DemoOpen};
