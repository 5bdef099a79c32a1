// SPDX-License-Identifier: GPL-3.0-or-later
#include "signal/auto_squelch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <cstring>
#include <numbers>
#include <vector>

#include "radio_scenes.h"
#include "signal/squelch.h"

namespace {

constexpr uint32_t kHangMs = 1000;

GateRules AutoRules(double marginDb = kAutoMarginDbDefault) {
    return MakeAutoGateRules(MakePcmFormat(scenes::kRate, 1, 16), marginDb, kHangMs, false, true);
}

// The goals on each situation, through the gate as a recording runs it.
TEST(AutoSquelch, KeepsTransmissionsAndDropsTheRestInEachSituation) {
    for (const scenes::Scene& scene : scenes::AllScenes()) {
        SCOPED_TRACE(scene.name);
        const scenes::Score score = scenes::ScoreOf(scene, scenes::RunGate(scene, AutoRules()), kHangMs);
        std::printf("%-15s on-air kept %.2f%%  off-air kept %.2f%%  worst opening %.1f ms  false openings %d\n",
                    scene.name.c_str(), 100 * score.onAirKept, 100 * score.offAirKept, score.worstOpeningMs,
                    score.falseOpenings);
        EXPECT_GE(score.onAirKept, 0.97);
        EXPECT_LE(score.offAirKept, 0.03);
        EXPECT_LE(score.worstOpeningMs, 30.0);
        EXPECT_EQ(score.startsLost, 0);
        EXPECT_EQ(score.clickOpenings, 0);
    }
}

// The scene at `factor` times its rate, by linear interpolation: the
// detector hears a fast rate's bands on sums of samples in a row.
scenes::Scene Upsampled(const scenes::Scene& scene, uint32_t factor) {
    scenes::Scene out = scene;
    out.rate = scene.rate * factor;
    out.samples.assign(scene.samples.size() * factor, 0);
    for (size_t i = 0; i < scene.samples.size(); ++i) {
        const double from = scene.samples[i];
        const double to = i + 1 < scene.samples.size() ? scene.samples[i + 1] : from;
        for (uint32_t k = 0; k < factor; ++k)
            out.samples[i * factor + k] = static_cast<int16_t>(std::lround(from + (to - from) * k / factor));
    }
    for (auto* intervals : {&out.onAir, &out.clicks})
        for (scenes::Interval& t : *intervals) t = {t.from * factor, t.to * factor};
    return out;
}

// The same goals at 48000 Hz.
TEST(AutoSquelch, MeetsTheGoalsAtAFastRate) {
    constexpr uint32_t kFactor = 6;
    const GateRules rules =
        MakeAutoGateRules(MakePcmFormat(scenes::kRate * kFactor, 1, 16), kAutoMarginDbDefault, kHangMs, false, true);
    for (const scenes::Scene& slow : scenes::AllScenes()) {
        SCOPED_TRACE(slow.name);
        const scenes::Scene scene = Upsampled(slow, kFactor);
        const scenes::Score score = scenes::ScoreOf(scene, scenes::RunGate(scene, rules, 12288), kHangMs);
        EXPECT_GE(score.onAirKept, 0.97);
        EXPECT_LE(score.offAirKept, 0.03);
        EXPECT_LE(score.worstOpeningMs, 30.0);
        EXPECT_EQ(score.startsLost, 0);
        EXPECT_EQ(score.clickOpenings, 0);
    }
}

// Levels are dBFS whatever the rate: the index, the progress line and the
// window show them. A tone at -30 dBFS of peak is a mean square 3 dB lower.
TEST(AutoSquelch, ATonesLevelReadsTheSameAtEveryRate) {
    for (const uint32_t rate : {8000u, 11025u, 16000u, 44100u, 48000u}) {
        SCOPED_TRACE(rate);
        AutoSquelch detector;
        detector.Configure(MakePcmFormat(rate, 1, 16), AutoSquelchConfig{});
        std::vector<int16_t> tone(rate);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<int16_t>(std::lround(
                32768 * scenes::FromDb(-30) * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) / rate)));
        std::vector<uint8_t> marks(tone.size());
        detector.Mark(reinterpret_cast<const uint8_t*>(tone.data()), static_cast<uint32_t>(tone.size()), marks.data());
        EXPECT_NEAR(detector.Reading().levelDb, -33.0, 0.5);
    }
}

// Above 16000 Hz runs of samples are summed, wherever the buffers cut them:
// cut anywhere, the levels heard are those of one whole buffer, for each
// layout of the samples. (Marks may differ: a buffer's unfinished frame
// keeps the last decision.)
TEST(AutoSquelch, BuffersCutAnywhereReadTheSame) {
    constexpr uint32_t kRate = 48000;
    for (const uint16_t channels : {uint16_t{1}, uint16_t{2}})
        for (const uint16_t bits : {uint16_t{8}, uint16_t{16}}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, " << bits << " bits");
            const WAVEFORMATEX format = MakePcmFormat(kRate, channels, bits);
            scenes::Noise noise(7);
            const std::vector<double> speech = scenes::Speech(1, noise, kRate);
            const size_t frames = size_t{kRate} * 3;
            std::vector<uint8_t> data(frames * format.nBlockAlign);
            for (size_t i = 0; i < frames * channels; ++i) {
                const size_t frame = i / channels;
                const bool talking = frame >= kRate && frame - kRate < speech.size();
                const double v =
                    std::clamp(0.002 * noise.Gauss() + (talking ? 0.2 * speech[frame - kRate] : 0.0), -1.0, 0.99);
                if (bits == 8) {
                    data[i] = static_cast<uint8_t>(128 + std::lround(v * 128));
                } else {
                    const auto s = static_cast<int16_t>(std::lround(v * 32768));
                    std::memcpy(&data[2 * i], &s, sizeof s);
                }
            }
            const auto run = [&](uint32_t bufferFrames, AutoSquelchReading* reading) {
                AutoSquelch detector;
                detector.Configure(format, AutoSquelchConfig{});
                std::vector<uint8_t> marks(frames);
                for (size_t at = 0; at < frames; at += bufferFrames) {
                    const auto n = static_cast<uint32_t>(std::min<size_t>(bufferFrames, frames - at));
                    detector.Mark(&data[at * format.nBlockAlign], n, &marks[at]);
                }
                *reading = detector.Reading();
                return marks;
            };
            AutoSquelchReading whole;
            const std::vector<uint8_t> expected = run(static_cast<uint32_t>(frames), &whole);
            ASSERT_NE(std::count(expected.begin(), expected.end(), kMarkQuiet), static_cast<long>(frames));
            for (const uint32_t bufferFrames : {1u, 5u, 37u, 257u, 1001u}) {
                SCOPED_TRACE(bufferFrames);
                AutoSquelchReading cut;
                run(bufferFrames, &cut);
                // The same figures, up to the order of a frame's double sums.
                constexpr double kRounding = 1e-4;
                EXPECT_NEAR(cut.levelDb, whole.levelDb, kRounding);
                EXPECT_NEAR(cut.highDb, whole.highDb, kRounding);
                EXPECT_NEAR(cut.movementDb, whole.movementDb, kRounding);
                EXPECT_EQ(cut.floorDb, whole.floorDb);
                EXPECT_EQ(cut.hissDb, whole.hissDb);
            }
        }
}

// A floor of white noise with `burst` placed at `at`, as 16-bit samples.
std::vector<int16_t> FloorWith(double seconds, uint64_t at, const std::vector<double>& burst, uint32_t seed) {
    scenes::Noise noise(seed);
    std::vector<int16_t> out(static_cast<size_t>(seconds * scenes::kRate));
    for (size_t i = 0; i < out.size(); ++i) {
        double v = scenes::FromDb(-50) * noise.Gauss();
        if (i >= at && i - at < burst.size()) v += burst[i - at];
        out[i] = static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 0.99) * 32768));
    }
    return out;
}

size_t OpeningsIn(const std::vector<int16_t>& samples, uint32_t bufferFrames = 2048) {
    scenes::Scene scene;
    scene.samples = samples;
    return scenes::RunGate(scene, AutoRules(), bufferFrames).openings.size();
}

// A static crash up to the open delay never opens, wherever it falls on the
// analysis frames; a burst a little longer does.
TEST(AutoSquelch, ClicksUpToTwentyMillisecondsNeverOpen) {
    struct Case {
        double ms;
        size_t openings;
    };
    for (const Case c : {Case{5, 0}, Case{12, 0}, Case{20, 0}, Case{45, 1}}) {
        for (uint64_t offset = 0; offset < 40; offset += 7) {  // across a 5 ms frame
            SCOPED_TRACE(testing::Message() << c.ms << " ms at +" << offset);
            scenes::Noise noise(static_cast<uint32_t>(offset) + 3);
            std::vector<double> burst(static_cast<size_t>(c.ms * scenes::kRate / 1000));
            for (double& v : burst) v = scenes::FromDb(-15) * noise.Gauss();
            EXPECT_EQ(OpeningsIn(FloorWith(3, 16000 + offset, burst, 5)), c.openings);
        }
    }
}

// Digital zeros give a floor, not minus infinity: a transmission after them
// opens, and the reading stays finite.
TEST(AutoSquelch, DigitalSilenceReadsAsTheLowestFloor) {
    std::vector<int16_t> samples(scenes::kRate * 3, 0);
    for (size_t i = 2 * scenes::kRate; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(3000 * std::sin(0.3 * static_cast<double>(i)));
    AutoSquelch detector;
    detector.Configure(MakePcmFormat(scenes::kRate, 1, 16), {});
    std::vector<uint8_t> marks(scenes::kRate);
    detector.Mark(reinterpret_cast<const uint8_t*>(samples.data()), scenes::kRate, marks.data());
    EXPECT_EQ(detector.Reading().floorDb, kAutoLowestDb);
    EXPECT_TRUE(std::isfinite(detector.Reading().thresholdDb));
    EXPECT_EQ(OpeningsIn(samples), 1u);
}

// A carrier that does not move holds the gate only up to the bound, then
// becomes the floor; the reading says so, and the next transmission opens.
TEST(AutoSquelch, StuckCarrierRebaselinesAfterTheBound) {
    scenes::Noise noise(21);
    const std::vector<double> speech = scenes::Speech(4, noise);
    std::vector<double> burst(static_cast<size_t>(70 * scenes::kRate));
    for (double& v : burst) v = scenes::FromDb(-35) * noise.Gauss();  // 15 dB over the floor, steady
    for (size_t i = 0; i < speech.size(); ++i) burst[60 * scenes::kRate + i] += scenes::FromDb(-20) * speech[i];
    scenes::Scene scene;
    scene.samples = FloorWith(75, scenes::kRate * 2, burst, 22);
    SquelchGate gate;
    const GateRules rules = AutoRules();
    std::vector<uint64_t> opens, closes;
    bool rebaselined = false;
    for (uint64_t at = 0; at < scene.samples.size(); at += 4000) {
        for (const GateEvent& e :
             gate.Process(rules, reinterpret_cast<const uint8_t*>(scene.samples.data() + at), 8000)) {
            if (e.kind == GateEvent::kOpen) opens.push_back(at + e.from);
            if (e.kind == GateEvent::kClose) {
                closes.push_back(at + e.from);
                rebaselined = rebaselined || gate.AutoReading().rebaselined;
            }
        }
    }
    ASSERT_GE(opens.size(), 2u);
    ASSERT_GE(closes.size(), 1u);
    const double heldSeconds = static_cast<double>(closes[0] - opens[0]) / scenes::kRate;
    EXPECT_GT(heldSeconds, 20.0);  // the bound
    EXPECT_LT(heldSeconds, 24.0);  // the bound, two seconds to see it steady, the hang time
    EXPECT_TRUE(rebaselined);
    EXPECT_EQ(gate.AutoReading().rebaselines, 1u);
    // The talk over the carrier later on is heard over the new floor.
    EXPECT_NEAR(static_cast<double>(opens[1]) / scenes::kRate, 62.0, 0.1);
}

// Where a buffer ends must not lose a transmission's start: the pre-roll
// covers an opening confirmed in the buffer after the one its cue began in.
TEST(AutoSquelch, NoStartLostWhateverTheBufferSize) {
    const scenes::Scene slow = scenes::ClosedSquelch(13, 60);
    const scenes::Scene fast = Upsampled(slow, 6);  // the sums cut anywhere too
    for (const scenes::Scene* scene : {&slow, &fast}) {
        const GateRules rules =
            MakeAutoGateRules(MakePcmFormat(scene->rate, 1, 16), kAutoMarginDbDefault, kHangMs, false, true);
        for (const uint32_t bufferFrames : {37u, 160u, 441u, 4096u}) {
            SCOPED_TRACE(testing::Message() << scene->rate << " Hz, buffers of " << bufferFrames);
            const scenes::Score score = scenes::ScoreOf(*scene, scenes::RunGate(*scene, rules, bufferFrames), kHangMs);
            EXPECT_EQ(score.startsLost, 0);
            EXPECT_GE(score.onAirKept, 0.97);
        }
    }
}

// In stereo the label names the channel that spoke, as the fixed gate's does.
TEST(AutoSquelch, StereoMarksNameTheLouderChannel) {
    for (const uint32_t rate : {scenes::kRate, 48000u})
        for (const bool rightSpeaks : {false, true}) {
            SCOPED_TRACE(rate);
            scenes::Noise noise(31);
            const std::vector<double> speech = scenes::Speech(2, noise, rate);
            std::vector<int16_t> samples(size_t{rate} * 5 * 2);
            for (size_t i = 0; i < samples.size() / 2; ++i) {
                const double talk = i >= rate && i - rate < speech.size() ? 0.1 * speech[i - rate] : 0.0;
                samples[2 * i] =
                    static_cast<int16_t>(std::lround(32768 * (0.003 * noise.Gauss() + (rightSpeaks ? 0 : talk))));
                samples[2 * i + 1] =
                    static_cast<int16_t>(std::lround(32768 * (0.003 * noise.Gauss() + (rightSpeaks ? talk : 0))));
            }
            SquelchGate gate;
            const GateRules rules = MakeAutoGateRules(MakePcmFormat(rate, 2, 16), 4, kHangMs, false, true);
            std::string label = "none";
            for (const GateEvent& e : gate.Process(rules, reinterpret_cast<const uint8_t*>(samples.data()),
                                                   static_cast<uint32_t>(samples.size() * 2)))
                if (e.kind == GateEvent::kClose) label = e.label;
            EXPECT_EQ(label, rightSpeaks ? kLabelRight : kLabelLeft);
        }
}

// Pieces of signal, each `seconds` long: a tone of `toneDb` (peak, dBFS) at
// `toneHz` over white noise of `noiseDb` (RMS, dBFS); -200 for none.
struct Piece {
    double seconds, toneDb, noiseDb;
    double toneHz = 1000;
};
std::vector<int16_t> Pieces(const std::vector<Piece>& pieces, uint32_t seed) {
    scenes::Noise noise(seed);
    std::vector<int16_t> out;
    for (const Piece& p : pieces)
        for (size_t i = 0; i < static_cast<size_t>(p.seconds * scenes::kRate); ++i) {
            const double t = static_cast<double>(out.size()) / scenes::kRate;
            const double v = scenes::FromDb(p.toneDb) * std::sin(2 * std::numbers::pi * p.toneHz * t) +
                scenes::FromDb(p.noiseDb) * noise.Gauss();
            out.push_back(static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 0.99) * 32768)));
        }
    return out;
}

// The detector's marks for the samples, given in buffers of 2048 frames.
std::vector<uint8_t> MarksOf(const std::vector<int16_t>& samples, double marginDb) {
    AutoSquelch detector;
    AutoSquelchConfig config;
    config.marginDb = marginDb;
    detector.Configure(MakePcmFormat(scenes::kRate, 1, 16), config);
    std::vector<uint8_t> marks(samples.size());
    for (size_t at = 0; at < samples.size(); at += 2048) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(2048, samples.size() - at));
        detector.Mark(reinterpret_cast<const uint8_t*>(samples.data() + at), n, marks.data() + at);
    }
    return marks;
}

size_t LoudIn(const std::vector<uint8_t>& marks, double fromSeconds, double toSeconds) {
    const auto from = static_cast<size_t>(fromSeconds * scenes::kRate);
    const auto to = static_cast<size_t>(toSeconds * scenes::kRate);
    return static_cast<size_t>(std::count_if(marks.begin() + static_cast<long>(from),
                                             marks.begin() + static_cast<long>(to),
                                             [](uint8_t m) { return m != kMarkQuiet; }));
}

// Once open, a level under the margin but above the floor by more than the
// margin less the hysteresis (here 6 - 3 dB) holds the gate: the steady
// floor is a tone, so the levels are exact, and the one held lies 1.5 dB
// from either bound.
TEST(AutoSquelch, OnceOpenALevelJustUnderTheMarginHolds) {
    const std::vector<int16_t> samples =
        Pieces({{3, -50, -200}, {0.2, -35, -200}, {1.5, -45.5, -200}, {2, -50, -200}}, 1);
    const std::vector<uint8_t> marks = MarksOf(samples, 6);
    EXPECT_EQ(LoudIn(marks, 0, 3), 0u);
    EXPECT_GT(LoudIn(marks, 3.1, 3.2), 0u);
    const double held = 1.5 - 0.1;  // after the first 50 ms of it
    EXPECT_EQ(LoudIn(marks, 3.25, 3.25 + held), static_cast<size_t>(held * scenes::kRate));
    EXPECT_EQ(LoudIn(marks, 5.0, 6.7), 0u);
}

// No opening before the floor has been heard: audio that is there from
// (nearly) the first sample on is the floor, not a transmission, also after
// a few frames of digital silence; a transmission later on still opens.
TEST(AutoSquelch, AudioFromTheFirstSampleIsTheFloor) {
    const std::vector<int16_t> samples =
        Pieces({{0.02, -200, -200}, {1.98, -40, -45}, {1, -20, -45}, {1, -40, -45}}, 2);
    const std::vector<uint8_t> marks = MarksOf(samples, kAutoMarginDbDefault);
    EXPECT_EQ(LoudIn(marks, 0, 2), 0u);
    EXPECT_GT(LoudIn(marks, 2, 3), static_cast<size_t>(0.9 * scenes::kRate));
}

// After a transmission the hiss is learnt again: a receiver whose hiss is
// far lower afterwards (the transmission hid the change) reads as the new
// hiss, not as a carrier quieting the old one.
TEST(AutoSquelch, TheHissIsLearntAgainAfterATransmission) {
    const std::vector<int16_t> samples = Pieces({{3, -200, -40}, {1, -20, -40}, {5, -200, -65}}, 3);
    scenes::Scene scene;
    scene.samples = samples;
    const scenes::Kept kept = scenes::RunGate(scene, AutoRules());
    ASSERT_GE(kept.openings.size(), 1u);
    EXPECT_NEAR(static_cast<double>(kept.openings[0]) / scenes::kRate, 3.0, 0.05);
    EXPECT_EQ(kept.openings.size(), 1u);
    EXPECT_EQ(kept.frames.back(), 0);
}

// The hiss falling by less than the quieting cue's least drop (8 dB) is no
// carrier, whatever the margin: a receiver's hiss wanders that much. The
// hiss here is a steady tone in the high band, so its level is exact.
TEST(AutoSquelch, AHissThatFallsLessThanTheLeastDropIsNoCarrier) {
    const std::vector<int16_t> samples = Pieces({{3, -40, -200, 3700}, {2, -46, -200, 3700}}, 4);
    const std::vector<uint8_t> marks = MarksOf(samples, kAutoMarginDbDefault);
    EXPECT_EQ(LoudIn(marks, 0, 5), 0u);
}

// A signal that moves (here by 5 dB every half second) is never taken for
// a stuck carrier, however long it lasts.
TEST(AutoSquelch, ASignalThatMovesIsNeverRebaselined) {
    std::vector<Piece> pieces{{2, -200, -50}};
    for (int k = 0; k < 50; ++k) pieces.push_back({0.5, k % 2 == 0 ? -25.0 : -30.0, -50});
    const std::vector<int16_t> samples = Pieces(pieces, 5);
    AutoSquelch detector;
    detector.Configure(MakePcmFormat(scenes::kRate, 1, 16), AutoSquelchConfig{});
    std::vector<uint8_t> marks(samples.size());
    detector.Mark(reinterpret_cast<const uint8_t*>(samples.data()), static_cast<uint32_t>(samples.size()),
                  marks.data());
    EXPECT_TRUE(detector.Reading().open);
    EXPECT_EQ(detector.Reading().rebaselines, 0u);
}

}  // namespace
