// SPDX-License-Identifier: GPL-3.0-or-later
#include "signal/source_clock.h"

#include <gtest/gtest.h>

#include <optional>

#include "scoped_zone.h"

namespace {

// Every frame that falls exactly on a millisecond is dated that millisecond,
// in both forms, whatever the rate and whether the start has a fraction.
TEST(SourceClock, AFrameOnAMillisecondIsDatedThatMillisecond) {
    const ScopedZone utc("UTC0");
    struct Case {
        double startSeconds;
        int64_t startMs;
        uint32_t rate;
        uint64_t framesPerStep;  // frames between two frames tried
        uint64_t msStep;  // the same step in milliseconds
    };
    const Case cases[] = {
        {1772600767.0, 1772600767000, 8000, 8, 1},
        {1772600767.0, 1772600767000, 48000, 48, 1},
        {1772600767.123, 1772600767123, 16000, 16, 1},
        {1772600767.5, 1772600767500, 44100, 441, 10},
        {1772600767.0, 1772600767000, 8000, 8 * 3600 * 1000 + 8, 3600 * 1000 + 1},  // hours into a long file
    };
    for (const Case& c : cases) {
        SetSourceStart(c.startSeconds, c.rate);
        for (uint64_t k = 0; k < 2000; ++k) {
            const uint64_t frame = k * c.framesPerStep;
            const int64_t ms = c.startMs + static_cast<int64_t>(k * c.msStep);
            const SourceMoment m = SourceMomentOfFrame(frame);
            ASSERT_EQ(m.epochMs, ms) << "rate " << c.rate << ", frame " << frame;
            ASSERT_EQ(m.local.millisecond, ms % 1000) << "rate " << c.rate << ", frame " << frame;
            ASSERT_EQ(m.local.second, (ms / 1000) % 60) << "rate " << c.rate << ", frame " << frame;
        }
    }
    SetSourceStart(std::nullopt, 0);
}

// Between two milliseconds a moment is the earlier one (times are never
// rounded up into a moment that had not come yet).
TEST(SourceClock, AFrameBetweenMillisecondsIsDatedTheEarlierOne) {
    SetSourceStart(1772600767.0, 8000);
    EXPECT_EQ(SourceMomentOfFrame(7).epochMs, 1772600767000);
    EXPECT_EQ(SourceMomentOfFrame(15).epochMs, 1772600767001);
    SetSourceStart(std::nullopt, 0);
}

// The start is taken to the nearest microsecond: one a fraction of a
// microsecond before a second (as a double holds it) is that second.
TEST(SourceClock, TheStartIsRoundedToTheMicrosecond) {
    const ScopedZone utc("UTC0");
    SetSourceStart(1772600766.9999998, 8000);
    EXPECT_EQ(SourceMomentOfFrame(0).epochMs, 1772600767000);
    EXPECT_EQ(SourceMomentOfFrame(0).local.second, 7);
    SetSourceStart(std::nullopt, 0);
}

}  // namespace
