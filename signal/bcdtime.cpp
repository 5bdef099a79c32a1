// SPDX-License-Identifier: GPL-3.0-or-later
#include "signal/bcdtime.h"

#include "platform/system.h"

namespace {

constexpr uint32_t kSecondsPerMinute = 60;
constexpr uint32_t kSecondsPerHour = 3600;
// Durations wrap at 60 hours, not at a day: the clocks show two hour digits
// and the log has always printed the hours this way.
constexpr uint32_t kHoursWrap = 60;

uint32_t PackField(uint32_t v) { return ((v % 100) / 10) * 16 + (v % 10); }

}  // namespace

uint32_t BcdFromFields(uint32_t hours, uint32_t minutes, uint32_t seconds) {
    return (PackField(hours) << 16) | (PackField(minutes) << 8) | PackField(seconds);
}

uint32_t* GetBcdTimeOfDay(uint32_t* out) {
    const LocalTime now = GetLocalTime();
    *out = BcdFromFields(static_cast<uint32_t>(now.hour), static_cast<uint32_t>(now.minute),
                         static_cast<uint32_t>(now.second));
    return out;
}

uint32_t* BcdTimeFromCount(uint64_t count, uint32_t unitsPerSecond, uint32_t* out) {
    // A count of 0 is answered before dividing: before a recording has its
    // format the rate may still be 0.
    if (count == 0) {
        *out = 0;
        return out;
    }
    // A rate of 0 with frames counted cannot happen in a recording; show 0
    // rather than divide by zero.
    if (unitsPerSecond == 0) {
        *out = 0;
        return out;
    }
    const uint64_t s = count / unitsPerSecond;
    *out = BcdFromFields(static_cast<uint32_t>((s / kSecondsPerHour) % kHoursWrap),
                         static_cast<uint32_t>((s / kSecondsPerMinute) % kSecondsPerMinute),
                         static_cast<uint32_t>(s % kSecondsPerMinute));
    return out;
}
