// SPDX-License-Identifier: GPL-3.0-or-later
// The automatic squelch against the fixed gate on the four generated
// situations (tests/unit/radio_scenes.h): for each, the on-air and off-air
// time kept by auto and by the best fixed threshold for that situation,
// then the best single fixed threshold over all four; then the time each
// gate takes over the same audio offline, and their ratio. Times are the
// best of several rounds, interleaved, so a busy machine weighs on both.
//
//   bench_auto_squelch [--csv SITUATION]   (--csv: the figure's data instead)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "signal/auto_squelch.h"
#include "signal/squelch.h"
#include "tests/unit/radio_scenes.h"

namespace {

constexpr uint32_t kHangMs = 1000;
constexpr double kLowestFixedDb = -70;
constexpr double kHighestFixedDb = -6;
constexpr int kTimingRounds = 7;

double PercentOf(double dbfs) { return 100.0 * std::pow(10.0, dbfs / 20.0); }

GateRules FixedRules(double dbfs) {
    return MakeGateRules(MakePcmFormat(scenes::kRate, 1, 16), PercentOf(dbfs), kHangMs, false, true);
}

GateRules AutoRules() {
    return MakeAutoGateRules(MakePcmFormat(scenes::kRate, 1, 16), kAutoMarginDbDefault, kHangMs, false, true);
}

// How good a setting is on one situation: on-air kept less off-air kept.
double Merit(const scenes::Score& s) { return s.onAirKept - s.offAirKept; }

void PrintRow(const char* who, const std::string& situation, const scenes::Score& s) {
    std::printf("  %-22s %-15s on-air kept %6.2f%%  off-air kept %6.2f%%  %s\n", who, situation.c_str(),
                100 * s.onAirKept, 100 * s.offAirKept,
                s.onAirKept >= 0.97 && s.offAirKept <= 0.03 ? "meets the goals" : "misses");
}

// Seconds the gate takes over every scene, in buffers as a recording gives them.
double GateSeconds(const std::vector<scenes::Scene>& all, const GateRules& rules) {
    constexpr uint32_t kBufferFrames = 2048;
    const auto start = std::chrono::steady_clock::now();
    size_t events = 0;
    for (const scenes::Scene& scene : all) {
        SquelchGate gate;
        for (uint64_t at = 0; at < scene.samples.size(); at += kBufferFrames) {
            const auto frames = static_cast<uint32_t>(std::min<uint64_t>(kBufferFrames, scene.samples.size() - at));
            events +=
                gate.Process(rules, reinterpret_cast<const uint8_t*>(scene.samples.data() + at), frames * 2).size();
        }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (events == static_cast<size_t>(-1)) std::puts("");  // keeps the work from being optimised away
    return took.count();
}

// The figure's data: per 5 ms frame the level, floor, threshold and gate.
int PrintCsv(const std::string& name) {
    for (const scenes::Scene& scene : scenes::AllScenes()) {
        if (scene.name != name) continue;
        AutoSquelch detector;
        detector.Configure(MakePcmFormat(scene.rate, 1, 16), {kAutoMarginDbDefault, kHangMs, 20000});
        const uint32_t frame = scene.rate * kAutoFrameMs / 1000;
        std::vector<uint8_t> marks(frame);
        std::vector<uint8_t> onAir(scene.samples.size(), 0);
        for (const scenes::Interval& t : scene.onAir)
            std::fill(onAir.begin() + static_cast<int64_t>(t.from), onAir.begin() + static_cast<int64_t>(t.to), 1);
        std::printf("seconds,level_db,floor_db,threshold_db,high_db,hiss_db,open,on_air\n");
        for (uint64_t at = 0; at + frame <= scene.samples.size(); at += frame) {
            detector.Mark(reinterpret_cast<const uint8_t*>(scene.samples.data() + at), frame, marks.data());
            const AutoSquelchReading r = detector.Reading();
            std::printf("%.3f,%.1f,%.1f,%.1f,%.1f,%.1f,%d,%d\n", static_cast<double>(at) / scene.rate, r.levelDb,
                        r.floorDb, r.thresholdDb, r.highDb, r.hissDb, r.open ? 1 : 0, onAir[at]);
        }
        return 0;
    }
    std::fprintf(stderr, "bench_auto_squelch: no situation '%s'\n", name.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--csv") == 0) return PrintCsv(argv[2]);
    const std::vector<scenes::Scene> all = scenes::AllScenes();

    std::printf("Kept time per situation (goals: on-air >= 97%%, off-air <= 3%%)\n");
    std::vector<double> thresholds;
    for (double db = kLowestFixedDb; db <= kHighestFixedDb; db += 1) thresholds.push_back(db);
    std::vector<std::vector<scenes::Score>> fixed(thresholds.size());
    for (size_t k = 0; k < thresholds.size(); ++k)
        for (const scenes::Scene& scene : all)
            fixed[k].push_back(scenes::ScoreOf(scene, scenes::RunGate(scene, FixedRules(thresholds[k])), kHangMs));

    for (size_t s = 0; s < all.size(); ++s) {
        PrintRow("auto", all[s].name, scenes::ScoreOf(all[s], scenes::RunGate(all[s], AutoRules()), kHangMs));
        size_t best = 0;
        for (size_t k = 0; k < thresholds.size(); ++k)
            if (Merit(fixed[k][s]) > Merit(fixed[best][s])) best = k;
        char who[48];
        std::snprintf(who, sizeof who, "fixed %.0f dBFS (%.2f%%)", thresholds[best], PercentOf(thresholds[best]));
        PrintRow(who, all[s].name, fixed[best][s]);
    }
    // One setting for all four, as a user leaves it: the best on average.
    size_t best = 0;
    double bestSum = -1e9;
    for (size_t k = 0; k < thresholds.size(); ++k) {
        double sum = 0;
        for (const scenes::Score& s : fixed[k]) sum += Merit(s);
        if (sum > bestSum) {
            bestSum = sum;
            best = k;
        }
    }
    std::printf("Best single fixed threshold over all four: %.0f dBFS (%.2f%%)\n", thresholds[best],
                PercentOf(thresholds[best]));
    for (size_t s = 0; s < all.size(); ++s) PrintRow("fixed, one for all", all[s].name, fixed[best][s]);

    double fixedBest = 1e9, autoBest = 1e9;
    const GateRules fixedRules = FixedRules(thresholds[best]);
    const GateRules autoRules = AutoRules();
    for (int round = 0; round < kTimingRounds; ++round) {
        fixedBest = std::min(fixedBest, GateSeconds(all, fixedRules));
        autoBest = std::min(autoBest, GateSeconds(all, autoRules));
    }
    double audioSeconds = 0;
    for (const scenes::Scene& scene : all) audioSeconds += static_cast<double>(scene.samples.size()) / scene.rate;
    std::printf("Gate alone over %.0f s of audio: fixed %.2f ms, auto %.2f ms (%.0fx real time), ratio %.1fx\n",
                audioSeconds, 1e3 * fixedBest, 1e3 * autoBest, audioSeconds / autoBest, autoBest / fixedBest);
    std::printf(
        "(the whole offline run, which reads, corrects and writes the audio too: "
        "bench/auto_squelch_cost.py)\n");
    return 0;
}
