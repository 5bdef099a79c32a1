// SPDX-License-Identifier: GPL-3.0-or-later
#include "signal/source_clock.h"

#include <cmath>
#include <ctime>

namespace {

constexpr int64_t kMillisecondsPerSecond = 1000;
constexpr int64_t kMicrosecondsPerSecond = 1000000;
constexpr int64_t kMicrosecondsPerMillisecond = 1000;
constexpr long kNanosecondsPerMillisecond = 1000000;

// The start is kept in whole microseconds and a frame's moment is counted
// from it in integers: summed as one double, an opening that falls exactly
// on a millisecond (start + 0.001) often came out a hair under it and was
// truncated a millisecond early. A start read from text (--start, a bext
// time) holds at most microseconds, which a double near today's epoch keeps
// to within a fifth of one, so rounding gives it back exactly.
struct SourceClock {
    std::optional<double> startEpochSeconds;
    int64_t startEpochUs = 0;
    uint32_t rate = 0;
};

int64_t FloorDiv(int64_t value, int64_t divisor) {
    const int64_t q = value / divisor;
    return (value % divisor != 0 && value < 0) ? q - 1 : q;
}

// Microseconds from the first frame to `frame`, rounded down.
int64_t MicrosecondsOfFrame(uint64_t frame, uint32_t rate) {
    const uint64_t whole = frame / rate;
    const uint64_t part = frame % rate;
    return static_cast<int64_t>(whole * kMicrosecondsPerSecond + part * kMicrosecondsPerSecond / rate);
}

SourceClock& Clock() {
    static SourceClock clock;
    return clock;
}

}  // namespace

void SetSourceStart(std::optional<double> epochSeconds, uint32_t rate) {
    Clock().startEpochSeconds = rate != 0 ? epochSeconds : std::nullopt;
    Clock().startEpochUs =
        Clock().startEpochSeconds ? std::llround(*Clock().startEpochSeconds * kMicrosecondsPerSecond) : 0;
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
    moment.epochMs = FloorDiv(clock.startEpochUs + MicrosecondsOfFrame(frame, clock.rate), kMicrosecondsPerMillisecond);
    const int64_t second = FloorDiv(moment.epochMs, kMillisecondsPerSecond);
    moment.local = LocalTimeAt(static_cast<double>(second));
    moment.local.millisecond = static_cast<int>(moment.epochMs - second * kMillisecondsPerSecond);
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
