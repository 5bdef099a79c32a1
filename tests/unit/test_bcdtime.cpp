// SPDX-License-Identifier: GPL-3.0-or-later
#include "signal/bcdtime.h"

#include <gtest/gtest.h>

#include "platform/system.h"

namespace {

struct CountCase {
    uint64_t count;
    uint32_t unitsPerSecond;
    uint32_t expected;
};

TEST(BcdTime, FromCount) {
    const CountCase cases[] = {
        {0, 0, 0x00000000},  // no division at all
        {0, 8000, 0x00000000},
        {7, 0, 0x00000000},  // a rate of 0 with frames: no crash
        {3599, 1, 0x00005959},
        {3600, 1, 0x00010000},
        {216000, 1, 0x00000000},  // 60 hours wrap to 00
        {216061, 1, 0x00000101},
        {215999, 1, 0x00595959},
        {15999, 8000, 0x00000001},  // truncating division
        {8000u * 3725u, 8000, 0x00010205},
        {0xFFFFFFFFu, 1, 0x00062815},  // 1193046 h 28 min 15 s
        {48000ull * 90000, 48000, 0x00250000},  // 25 hours at 48000 Hz: past 2^32 frames
    };
    for (const CountCase& c : cases) {
        uint32_t out = 0xDEADBEEF;
        EXPECT_EQ(BcdTimeFromCount(c.count, c.unitsPerSecond, &out), &out);
        EXPECT_EQ(out, c.expected) << "count " << c.count << " at " << c.unitsPerSecond;
    }
}

TEST(BcdTime, FromFields) {
    EXPECT_EQ(BcdFromFields(23, 59, 59), 0x00235959u);
    EXPECT_EQ(BcdFromFields(9, 5, 7), 0x00090507u);
    EXPECT_EQ(BcdFromFields(0, 0, 0), 0x00000000u);
    EXPECT_EQ(BcdFromFields(99, 99, 99), 0x00999999u);
}

TEST(BcdTime, TimeOfDayMatchesTheLocalClock) {
    // Retry across a second boundary so that both readings are of one second.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const LocalTime before = GetLocalTime();
        uint32_t out = 0xDEADBEEF;
        EXPECT_EQ(GetBcdTimeOfDay(&out), &out);
        const LocalTime after = GetLocalTime();
        if (before.second != after.second || before.minute != after.minute) continue;
        EXPECT_EQ(out,
                  BcdFromFields(static_cast<uint32_t>(after.hour), static_cast<uint32_t>(after.minute),
                                static_cast<uint32_t>(after.second)));
        return;
    }
    FAIL() << "the clock kept crossing a second";
}

}  // namespace
