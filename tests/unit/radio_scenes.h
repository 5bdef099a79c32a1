// SPDX-License-Identifier: GPL-3.0-or-later
// Generated scanner audio with its ground truth, for the automatic squelch's
// tests, its benchmark and its figure: four situations a scanner's output
// presents, each from a fixed seed. Also the score of what a gate kept.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "signal/squelch.h"

namespace scenes {

inline constexpr uint32_t kRate = 8000;

struct Interval {
    uint64_t from = 0;  // frames
    uint64_t to = 0;
};

struct Scene {
    std::string name;
    uint32_t rate = kRate;
    std::vector<int16_t> samples;  // mono
    std::vector<Interval> onAir;  // each transmission, its squelch tail included
    std::vector<Interval> clicks;
};

class Noise {
public:
    explicit Noise(uint32_t seed) : rng_(seed) {}
    double Uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(rng_); }
    double Gauss() { return normal_(rng_); }
    int Step() { return std::uniform_int_distribution<int>(-1, 1)(rng_); }

private:
    std::mt19937 rng_;
    std::normal_distribution<double> normal_{0.0, 1.0};
};

// A two-pole resonance (a formant) or, with zero width, a plain filter step.
struct Resonator {
    double a1 = 0, a2 = 0, y1 = 0, y2 = 0, gain = 1;
    Resonator(double hz, double widthHz, double rate) {
        const double r = std::exp(-std::numbers::pi * widthHz / rate);
        a1 = 2 * r * std::cos(2 * std::numbers::pi * hz / rate);
        a2 = -r * r;
        gain = 1 - r;
    }
    double Step(double x) {
        const double y = gain * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// The receiver's audio filter: speech reaches the line below 3 kHz.
struct LowPass3k {
    double b0, b1, b2, a1, a2, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    explicit LowPass3k(double rate) {
        const double w0 = 2 * std::numbers::pi * 2800 / rate;
        const double alpha = std::sin(w0) / (2 * 0.7071);
        const double c = std::cos(w0);
        const double a0 = 1 + alpha;
        b0 = (1 - c) / 2 / a0;
        b1 = (1 - c) / a0;
        b2 = b0;
        a1 = -2 * c / a0;
        a2 = (1 - alpha) / a0;
    }
    double Step(double x) {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Speech-like audio of `seconds`, RMS 1 over its voiced and unvoiced parts:
// syllables of a pitched pulse train through three formants, now and then a
// hiss-like consonant, gaps between syllables and longer ones between
// words (never as long as a hang time). It begins with a syllable.
inline std::vector<double> Speech(double seconds, Noise& noise, uint32_t rate = kRate) {
    const auto length = static_cast<size_t>(seconds * rate);
    std::vector<double> out(length, 0.0);
    std::vector<uint8_t> active(length, 0);
    size_t at = 0;
    while (at < length) {
        const int syllables = 1 + static_cast<int>(noise.Uniform(0, 3));
        for (int k = 0; k < syllables && at < length; ++k) {
            if (noise.Uniform(0, 1) < 0.25 && at > 0) {  // a consonant
                const auto n = static_cast<size_t>(noise.Uniform(0.04, 0.08) * rate);
                Resonator band(2200, 900, rate);
                for (size_t i = 0; i < n && at < length; ++i, ++at) {
                    out[at] = 0.6 * band.Step(noise.Gauss()) * 6;
                    active[at] = 1;
                }
            }
            const auto n = static_cast<size_t>(noise.Uniform(0.10, 0.25) * rate);
            const double pitch = noise.Uniform(95, 210);
            Resonator f1(noise.Uniform(400, 800), 90, rate), f2(noise.Uniform(1000, 1900), 120, rate),
                f3(noise.Uniform(2200, 2700), 160, rate);
            double phase = 0;
            const double attack = 0.008 * rate, decay = 0.03 * rate;
            for (size_t i = 0; i < n && at < length; ++i, ++at) {
                phase += pitch / rate;
                double pulse = 0;
                if (phase >= 1) {
                    phase -= 1;
                    pulse = 1;
                }
                const double env =
                    std::min({1.0, static_cast<double>(i + 1) / attack, static_cast<double>(n - i) / decay});
                out[at] = env * (4 * f1.Step(pulse) + 3 * f2.Step(pulse) + 2 * f3.Step(pulse)) * 8;
                active[at] = 1;
            }
            at += static_cast<size_t>(noise.Uniform(0.02, 0.08) * rate);
        }
        at += static_cast<size_t>(noise.Uniform(0.10, 0.45) * rate);
    }
    LowPass3k lp(rate), lp2(rate);
    double squares = 0;
    size_t count = 0;
    for (size_t i = 0; i < length; ++i) {
        out[i] = lp2.Step(lp.Step(out[i]));
        if (active[i]) {
            squares += out[i] * out[i];
            ++count;
        }
    }
    const double scale = count > 0 ? 1 / std::sqrt(squares / static_cast<double>(count)) : 1;
    for (double& v : out) v *= scale;
    return out;
}

inline double FromDb(double db) { return std::pow(10.0, db / 20.0); }

inline void Store(Scene& scene, const std::vector<double>& signal) {
    scene.samples.resize(signal.size());
    for (size_t i = 0; i < signal.size(); ++i)
        scene.samples[i] = static_cast<int16_t>(std::clamp(std::lround(signal[i] * 32768.0), -32768L, 32767L));
}

// Transmissions of `lengths` seconds, each followed by a gap; fills `onAir`.
struct Schedule {
    double startSeconds = 0;
    double lengthSeconds = 0;
};
inline std::vector<Schedule> Plan(Noise& noise, double totalSeconds, double minLength, double maxLength, double minGap,
                                  double maxGap) {
    std::vector<Schedule> plan;
    double t = noise.Uniform(minGap, maxGap);
    while (true) {
        const double length = noise.Uniform(minLength, maxLength);
        if (t + length + 2 > totalSeconds) break;
        plan.push_back({t, length});
        t += length + noise.Uniform(minGap, maxGap);
    }
    return plan;
}

// Receiver squelch closed, the line noisy (-55 dBFS and a hum); stations
// from 6 to 25 dB above it, with their own background; static crashes of 5
// to 20 ms, 20 to 35 dB above the floor, that are not transmissions.
inline Scene QuietFloor(uint32_t seed = 11, double seconds = 300) {
    Noise noise(seed);
    Scene scene;
    scene.name = "quiet floor";
    const auto n = static_cast<size_t>(seconds * kRate);
    const double floor = FromDb(-55);
    std::vector<double> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] =
            floor * noise.Gauss() + FromDb(-62) * std::sin(2 * std::numbers::pi * 60 * static_cast<double>(i) / kRate);
    const double levels[] = {6, 25, 9, 16, 12, 20, 7, 14};
    int k = 0;
    for (const Schedule& t : Plan(noise, seconds, 2, 12, 4, 16)) {
        const auto from = static_cast<size_t>(t.startSeconds * kRate);
        const std::vector<double> speech = Speech(t.lengthSeconds, noise);
        const double gain = floor * FromDb(levels[k++ % 8]);
        for (size_t i = 0; i < speech.size() && from + i < n; ++i)
            s[from + i] += gain * speech[i] + floor * noise.Gauss();
        scene.onAir.push_back({from, from + speech.size()});
    }
    for (int c = 0; c < 40; ++c) {
        const auto at = static_cast<size_t>(noise.Uniform(0.5, seconds - 1) * kRate);
        const double ms = noise.Uniform(5, 20);
        const auto length = static_cast<size_t>(ms * kRate / 1000);
        const double peak = floor * FromDb(noise.Uniform(20, 35));
        for (size_t i = 0; i < length && at + i < n; ++i)
            s[at + i] += peak * std::exp(-3.0 * static_cast<double>(i) / static_cast<double>(length)) * noise.Gauss();
        scene.clicks.push_back({at, at + length});
    }
    Store(scene, s);
    return scene;
}

// Receiver squelch open: loud hiss (-20 dBFS, the whole band). A carrier
// quiets it by 25 dB and carries speech no louder than the hiss was.
inline Scene OpenSquelch(uint32_t seed = 12, double seconds = 240) {
    Noise noise(seed);
    Scene scene;
    scene.name = "open squelch";
    const auto n = static_cast<size_t>(seconds * kRate);
    const double hiss = FromDb(-20);
    std::vector<double> quieting(n, 1.0);
    std::vector<double> voice(n, 0.0);
    const double levels[] = {0, -3, -1, -6};
    int k = 0;
    for (const Schedule& t : Plan(noise, seconds, 2, 12, 4, 14)) {
        const auto from = static_cast<size_t>(t.startSeconds * kRate);
        const std::vector<double> speech = Speech(t.lengthSeconds, noise);
        const double gain = hiss * FromDb(levels[k++ % 4]) * 0.8;  // the hiss's own voice band
        const double ramp = 0.005 * kRate;
        for (size_t i = 0; i < speech.size() && from + i < n; ++i) {
            const double edge =
                std::min({1.0, static_cast<double>(i) / ramp, static_cast<double>(speech.size() - i) / ramp});
            quieting[from + i] = 1 - edge * (1 - FromDb(-25));
            voice[from + i] = gain * speech[i];
        }
        scene.onAir.push_back({from, from + speech.size()});
    }
    std::vector<double> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = hiss * quieting[i] * noise.Gauss() + voice[i];
    Store(scene, s);
    return scene;
}

// Receiver squelch closed: digital zeros for the first half, one-step
// dither after; each transmission ends in a squelch tail (hiss, 80 to 250
// ms), which belongs to it.
inline Scene ClosedSquelch(uint32_t seed = 13, double seconds = 240) {
    Noise noise(seed);
    Scene scene;
    scene.name = "closed squelch";
    const auto n = static_cast<size_t>(seconds * kRate);
    std::vector<double> s(n, 0.0);
    for (size_t i = n / 2; i < n; ++i) s[i] = noise.Step() / 32768.0;
    const double levels[] = {-20, -30, -14, -26};
    int k = 0;
    for (const Schedule& t : Plan(noise, seconds, 2, 12, 4, 14)) {
        const auto from = static_cast<size_t>(t.startSeconds * kRate);
        const std::vector<double> speech = Speech(t.lengthSeconds, noise);
        const double gain = FromDb(levels[k++ % 4]);
        for (size_t i = 0; i < speech.size() && from + i < n; ++i)
            s[from + i] = gain * speech[i] + FromDb(-48) * noise.Gauss();
        const auto tail = static_cast<size_t>(noise.Uniform(0.08, 0.25) * kRate);
        const size_t end = std::min(n, from + speech.size() + tail);
        for (size_t i = from + speech.size(); i < end; ++i) s[i] = FromDb(-20) * noise.Gauss();
        scene.onAir.push_back({from, end});
    }
    Store(scene, s);
    return scene;
}

// A floor that rises and falls over minutes (-50 dBFS, 6 dB either way over
// a seven-minute period, and a neighbour's interference that comes up by 8
// dB and goes again), stations 10 to 20 dB above it where they are, and one
// carrier that stays on for two minutes with a long talk on it.
inline Scene DriftingFloor(uint32_t seed = 14, double seconds = 480) {
    Noise noise(seed);
    Scene scene;
    scene.name = "drifting floor";
    const auto n = static_cast<size_t>(seconds * kRate);
    std::vector<double> floorAt(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double hump = t > 300 && t < 420 ? std::sin(std::numbers::pi * (t - 300) / 120) : 0.0;
        floorAt[i] = FromDb(-50 + 6 * std::sin(2 * std::numbers::pi * t / 420)) * (1 + 1.5 * hump);
    }
    std::vector<double> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = floorAt[i] * noise.Gauss();
    std::vector<Schedule> plan = Plan(noise, 150, 2, 10, 4, 14);
    plan.push_back({155, 120});
    for (const Schedule& t : Plan(noise, seconds - 285, 2, 10, 4, 14))
        plan.push_back({t.startSeconds + 285, t.lengthSeconds});
    const double levels[] = {10, 18, 13, 20, 15};
    int k = 0;
    for (const Schedule& t : plan) {
        const auto from = static_cast<size_t>(t.startSeconds * kRate);
        const std::vector<double> speech = Speech(t.lengthSeconds, noise);
        const double db = levels[k++ % 5];
        for (size_t i = 0; i < speech.size() && from + i < n; ++i)
            s[from + i] += floorAt[from + i] * (FromDb(db) * speech[i] + noise.Gauss());
        scene.onAir.push_back({from, std::min(n, from + speech.size())});
    }
    Store(scene, s);
    return scene;
}

inline std::vector<Scene> AllScenes() { return {QuietFloor(), OpenSquelch(), ClosedSquelch(), DriftingFloor()}; }

// What a gate kept of a scene, frame by frame, and where it opened.
struct Kept {
    std::vector<uint8_t> frames;
    std::vector<uint64_t> openings;  // the opening frames (before the pre-roll)
};

// Runs a gate over the scene in buffers of `bufferFrames`, as a recording
// does: each opening keeps the pre-roll before it.
inline Kept RunGate(const Scene& scene, const GateRules& rules, uint32_t bufferFrames = 2048) {
    SquelchGate gate;
    Kept kept;
    kept.frames.assign(scene.samples.size(), 0);
    const uint64_t preRoll = uint64_t{rules.preRollMs} * rules.rate / 1000;
    for (uint64_t at = 0; at < scene.samples.size(); at += bufferFrames) {
        const auto frames = static_cast<uint32_t>(std::min<uint64_t>(bufferFrames, scene.samples.size() - at));
        const auto* data = reinterpret_cast<const uint8_t*>(scene.samples.data() + at);
        for (const GateEvent& e : gate.Process(rules, data, frames * 2)) {
            if (e.kind == GateEvent::kOpen) {
                kept.openings.push_back(at + e.from);
                if (rules.antiClip)
                    std::fill(kept.frames.begin() + static_cast<int64_t>(at + e.from - std::min(at + e.from, preRoll)),
                              kept.frames.begin() + static_cast<int64_t>(at + e.from), 1);
            } else if (e.kind == GateEvent::kStage) {
                std::fill(kept.frames.begin() + static_cast<int64_t>(at + e.from),
                          kept.frames.begin() + static_cast<int64_t>(at + e.to), 1);
            }
        }
    }
    return kept;
}

struct Score {
    double onAirKept = 0;  // fraction of the on-air time kept
    double offAirKept = 0;  // fraction of the off-air time kept
    double worstOpeningMs = 0;  // latest opening after a transmission's start
    int startsLost = 0;  // transmissions whose first frame was not kept
    int clickOpenings = 0;  // openings on a click, away from any transmission
    int falseOpenings = 0;  // openings away from any transmission
};

// Off-air is what lies outside each transmission, its hang time and half a
// second either side.
inline Score ScoreOf(const Scene& scene, const Kept& kept, uint32_t hangMs) {
    const uint64_t n = scene.samples.size();
    const uint64_t half = scene.rate / 2;
    const uint64_t hang = uint64_t{hangMs} * scene.rate / 1000;
    std::vector<uint8_t> on(n, 0), near(n, 0);
    for (const Interval& t : scene.onAir) {
        std::fill(on.begin() + static_cast<int64_t>(t.from), on.begin() + static_cast<int64_t>(t.to), 1);
        const uint64_t from = t.from - std::min(t.from, half);
        const uint64_t to = std::min(n, t.to + hang + half);
        std::fill(near.begin() + static_cast<int64_t>(from), near.begin() + static_cast<int64_t>(to), 1);
    }
    uint64_t onCount = 0, onKept = 0, offCount = 0, offKept = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (on[i]) {
            ++onCount;
            onKept += kept.frames[i];
        } else if (!near[i]) {
            ++offCount;
            offKept += kept.frames[i];
        }
    }
    Score score;
    score.onAirKept = onCount ? static_cast<double>(onKept) / static_cast<double>(onCount) : 1;
    score.offAirKept = offCount ? static_cast<double>(offKept) / static_cast<double>(offCount) : 0;
    for (const Interval& t : scene.onAir) {
        if (!kept.frames[t.from]) ++score.startsLost;
        const auto it = std::lower_bound(kept.openings.begin(), kept.openings.end(), t.from);
        if (it != kept.openings.end() && *it < t.to)
            score.worstOpeningMs =
                std::max(score.worstOpeningMs, static_cast<double>(*it - t.from) * 1000.0 / scene.rate);
    }
    for (const uint64_t at : kept.openings) {
        if (near[at]) continue;
        ++score.falseOpenings;
        for (const Interval& c : scene.clicks)
            if (at >= c.from && at < c.to + scene.rate / 20) ++score.clickOpenings;
    }
    return score;
}

}  // namespace scenes
