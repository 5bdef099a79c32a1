// SPDX-License-Identifier: GPL-3.0-or-later
// The health alerts on synthetic buffer facts: each is said once per stretch,
// and what ends a stretch starts the count over.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "transmissions/health_events.h"

namespace {

constexpr uint32_t kRate = 1000;  // frames per second
constexpr uint64_t kBufferFrames = 500;

// One buffer's state, as the gate leaves it.
struct Step {
    bool open = false;
    int transmissions = 0;
    bool constant = false;
    uint32_t level = 0;
};

// Runs the steps, one buffer each, and gives "event@second" for every alarm.
std::vector<std::string> Alarms(const HealthAlerts& alerts, const std::vector<Step>& steps) {
    HealthWatch watch(alerts, kRate);
    std::vector<std::string> said;
    uint64_t frames = 0;
    for (const Step& step : steps) {
        frames += kBufferFrames;
        HealthWatch::BufferFacts facts;
        facts.processedFrames = frames;
        facts.transmissionOpen = step.open;
        facts.transmissions = step.transmissions;
        facts.constant = step.constant;
        facts.constantFrame = step.level;
        for (const HealthWatch::Alarm& alarm : watch.AfterBuffer(facts))
            said.push_back(std::string(HealthEventName(alarm.event)) + "@" +
                           std::to_string(static_cast<double>(frames) / kRate).substr(0, 3));
    }
    return said;
}

std::vector<Step> Repeat(const Step& step, int buffers) {
    return std::vector<Step>(static_cast<size_t>(buffers), step);
}

std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(HealthWatch, SilenceIsSaidOncePerQuietStretch) {
    HealthAlerts alerts;
    alerts.silenceSeconds = 2;
    // 3 s quiet, a transmission that opens and closes inside one buffer
    // (only the count shows it), 3 s quiet again.
    const auto steps = Join({Repeat({}, 6), Repeat({.transmissions = 1}, 1), Repeat({.transmissions = 1}, 6)});
    EXPECT_EQ(Alarms(alerts, steps), (std::vector<std::string>{"silence@2.0", "silence@5.5"}));
    // A gate that stays open is no silence.
    EXPECT_TRUE(Alarms(alerts, Repeat({.open = true}, 10)).empty());
}

TEST(HealthWatch, AStuckSquelchIsSaidOncePerOpening) {
    HealthAlerts alerts;
    alerts.openSeconds = 1;
    const auto steps = Join({Repeat({.open = true}, 5), Repeat({}, 1), Repeat({.open = true}, 2)});
    // Counted from the start of the buffer it opened in.
    EXPECT_EQ(Alarms(alerts, steps), (std::vector<std::string>{"open-too-long@1.0", "open-too-long@4.0"}));
}

TEST(HealthWatch, AFlatInputIsDeadOnlyWhileItStaysAtOneLevel) {
    HealthAlerts alerts;
    alerts.deadSeconds = 1;
    const Step zero{.constant = true, .level = 0};
    const Step other{.constant = true, .level = 7};
    // A change of level starts the count over; so does any live buffer.
    const auto steps = Join({Repeat(zero, 1), Repeat(other, 1), Repeat(other, 3), Repeat({}, 1), Repeat(zero, 2)});
    EXPECT_EQ(Alarms(alerts, steps), (std::vector<std::string>{"input-dead@1.5", "input-dead@4.0"}));
    // Off unless asked for.
    EXPECT_TRUE(Alarms(HealthAlerts{}, Repeat(zero, 20)).empty());
}

TEST(HealthWatch, ConstantFramesAreFoundWholeFramesAtATime) {
    const uint8_t stereo16[] = {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4};
    const uint8_t varied[] = {1, 2, 3, 4, 1, 2, 3, 5};
    uint32_t frame = 0;
    EXPECT_TRUE(FramesAreConstant(stereo16, sizeof stereo16, 4, &frame));
    EXPECT_EQ(frame, 0x04030201u);
    // Each sample differs from the next, yet every frame is the same.
    EXPECT_FALSE(FramesAreConstant(stereo16, sizeof stereo16, 2, &frame));
    EXPECT_FALSE(FramesAreConstant(varied, sizeof varied, 4, &frame));
    EXPECT_FALSE(FramesAreConstant(stereo16, 0, 4, &frame));
}

TEST(HealthWatch, DurationsAreReadAsTheUserWritesThem) {
    const struct {
        const char* text;
        double seconds;  // 0: refused
    } cases[] = {
        {"90", 90},   {"90s", 90}, {"2.5", 2.5}, {"10m", 600}, {"2h", 7200}, {"1d", 86400},
        {"0.5m", 30}, {"0", 0},    {"-5", 0},    {"", 0},      {"m", 0},     {"10x", 0},
        {"10 m", 0},  {"inf", 0},  {"nan", 0},   {"1e3", 0},   {"0x10", 0},  {"5mm", 0},
    };
    for (const auto& c : cases) {
        double seconds = -1;
        EXPECT_EQ(ParseAlertDuration(c.text, &seconds), c.seconds > 0) << c.text;
        if (c.seconds > 0) {
            EXPECT_DOUBLE_EQ(seconds, c.seconds) << c.text;
        }
    }
    EXPECT_EQ(DescribeAlertDuration(90), "1m30s");
    EXPECT_EQ(DescribeAlertDuration(7200), "2h");
    EXPECT_EQ(DescribeAlertDuration(2.5), "2.5s");
}

}  // namespace

// An event's line is read by JSON readers whatever bytes its detail holds (a
// path that is not UTF-8, say).
TEST(HealthEventLine, IsValidUtf8JsonWhateverTheDetailHolds) {
    EXPECT_EQ(HealthEventJson("2026-03-04T05:06:07.000+01:00", HealthEvent::DiskPaused, "can't write \"a\xff\".WAV\n",
                              {"night.WAV", "device:USB Audio"}),
              "{\"time\":\"2026-03-04T05:06:07.000+01:00\",\"event\":\"disk-paused\","
              "\"detail\":\"can't write \\\"a\\ufffd\\\".WAV\\u000a\","
              "\"recording\":\"night.WAV\",\"source\":\"device:USB Audio\"}");
}
