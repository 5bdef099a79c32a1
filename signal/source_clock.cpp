// SPDX-License-Identifier: GPL-3.0-or-later
#include "signal/source_clock.h"

#include <cmath>
#include <ctime>

namespace {

constexpr int64_t kMillisecondsPerSecond = 1000;
constexpr long kNanosecondsPerMillisecond = 1000000;

struct SourceClock {
    std::optional<double> startEpochSeconds;
    uint32_t rate = 0;
};

SourceClock& Clock() {
    static SourceClock clock;
    return clock;
}

}  // namespace

void SetSourceStart(std::optional<double> epochSeconds, uint32_t rate) {
    Clock().startEpochSeconds = rate != 0 ? epochSeconds : std::nullopt;
    Clock().rate = rate;
}

SourceMoment SourceMomentOfFrame(uint64_t frame) {
    const SourceClock& clock = Clock();
    SourceMoment moment;
    if (!clock.startEpochSeconds) {
        // One reading of the clock for both forms, so that they never fall
        // on either side of a second.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        moment.local = LocalTimeAt(static_cast<double>(now.tv_sec));
        moment.local.millisecond = static_cast<int>(now.tv_nsec / kNanosecondsPerMillisecond);
        moment.epochMs = int64_t{now.tv_sec} * kMillisecondsPerSecond + moment.local.millisecond;
        return moment;
    }
    const double epochSeconds = *clock.startEpochSeconds + static_cast<double>(frame) / clock.rate;
    moment.local = LocalTimeAt(epochSeconds);
    moment.epochMs = static_cast<int64_t>(std::floor(epochSeconds)) * kMillisecondsPerSecond + moment.local.millisecond;
    return moment;
}

LocalTime SourceTimeOfFrame(uint64_t frame) { return SourceMomentOfFrame(frame).local; }

double SourceEpochOfFrame(uint64_t frame) {
    const SourceClock& clock = Clock();
    if (clock.startEpochSeconds) return *clock.startEpochSeconds + static_cast<double>(frame) / clock.rate;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
