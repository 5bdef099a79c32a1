// SPDX-License-Identifier: GPL-3.0-or-later
// Rotation's next boundary asked for before a clock change, and in a zone
// whose hours fall on the half hour and whose clock moves by half an hour.
#include <gtest/gtest.h>

#include <iterator>

#include "scoped_zone.h"
#include "transmissions/rotation.h"

namespace {

struct BoundaryCase {
    const char* what;
    double at;
    RotatePeriod period;
    double next;
};

void Expect(const BoundaryCase* begin, const BoundaryCase* end) {
    for (const BoundaryCase* c = begin; c != end; ++c)
        EXPECT_EQ(NextBoundaryAfter(c->at, c->period), c->next) << c->what;
}

// The midnight after a clock change, asked for on its day before the
// change: the boundary has the daylight saving of its own moment.
TEST(RotationBoundaryZones, MidnightAskedForBeforeTheChange) {
    const ScopedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const BoundaryCase cases[] = {
        {"2026-03-29 00:30 CET, the day of 23 hours", 1774740600, RotatePeriod::Daily, 1774821600},
        {"2026-10-25 00:30 CEST, the day of 25 hours", 1792881000, RotatePeriod::Daily, 1792969200},
    };
    Expect(std::begin(cases), std::end(cases));
}

// Lord Howe Island: UTC+10:30, and +11 in summer; the clock goes forward
// from 02:00 to 02:30 on 2026-10-04 and back from 02:00 to 01:30 on
// 2026-04-05.
TEST(RotationBoundaryZones, HoursOfAHalfHourZoneAcrossItsHalfHourChanges) {
    const ScopedZone zone("<+1030>-10:30<+11>-11,M10.1.0,M4.1.0");
    const BoundaryCase cases[] = {
        {"an ordinary hour, on the half hour of UTC", 1780278000, RotatePeriod::Hourly, 1780281000},
        {"01:45 before the clock goes forward: 03:00", 1791040500, RotatePeriod::Hourly, 1791043200},
        {"01:45 before the clock goes back: 02:00 of the new time", 1775313900, RotatePeriod::Hourly, 1775316600},
    };
    Expect(std::begin(cases), std::end(cases));
}

}  // namespace
