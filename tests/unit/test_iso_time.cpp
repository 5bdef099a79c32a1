// SPDX-License-Identifier: GPL-3.0-or-later
// The --start times a user types: what is accepted, to the second, and what
// is refused rather than read as something else.
#include <gtest/gtest.h>

#include <string>

#include "platform/system.h"

namespace {

TEST(IsoTime, ZonedTimesGiveTheirMomentAndBadTextIsRefused) {
    struct Case {
        const char* text;
        bool ok;
        double epoch;  // when ok
    };
    const Case cases[] = {
        {"2026-03-04T05:06:07Z", true, 1772600767},
        {"2026-03-04 05:06:07Z", true, 1772600767},
        {"2026-03-04T05:06:07.25Z", true, 1772600767.25},
        {"2026-03-04T05:06:07+01:00", true, 1772600767 - 3600},
        {"2026-03-04T05:06:07-0530", true, 1772600767 + 5.5 * 3600},
        {"2026-03-04T05:06:07+01", true, 1772600767 - 3600},
        // A leap second is the first second of the next minute, as in a
        // Broadcast Wave stamp, also on the last day of a month or year.
        {"2016-12-31T23:59:60Z", true, 1483228800},
        {"2016-12-31T23:59:60.5Z", true, 1483228800.5},
        {"2015-06-30T23:59:60+00:00", true, 1435708800},
        {"2016-12-31T23:59:61Z", false, 0},
        {"2026-02-31T05:06:07Z", false, 0},  // no such day
        {"2026-03-04T24:00:00Z", false, 0},
        {"2026-03-04", false, 0},
        {"2026-03-04T05:06:07Zulu", false, 0},
        {"2026-03-04T05:06:07.Z", false, 0},
        {"04/03/2026 05:06:07", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        double epoch = -1;
        EXPECT_EQ(ParseIsoTime(c.text, &epoch), c.ok);
        if (c.ok) {
            EXPECT_DOUBLE_EQ(epoch, c.epoch);
        }
    }
}

TEST(IsoTime, LocalTimeWithoutAZoneRoundTrips) {
    double epoch = 0;
    ASSERT_TRUE(ParseIsoTime("2026-07-08T09:10:11.5", &epoch));
    const LocalTime t = LocalTimeAt(epoch);
    EXPECT_EQ(std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day) + " " +
                  std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" + std::to_string(t.second) + "." +
                  std::to_string(t.millisecond),
              "2026-7-8 9:10:11.500");
}

}  // namespace
