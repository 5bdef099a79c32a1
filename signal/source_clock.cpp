// SPDX-License-Identifier: GPL-3.0-or-later
#include "signal/source_clock.h"

namespace {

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

LocalTime SourceTimeOfFrame(uint64_t frame) {
    const SourceClock& clock = Clock();
    if (!clock.startEpochSeconds) return GetLocalTime();
    return LocalTimeAt(*clock.startEpochSeconds + static_cast<double>(frame) / clock.rate);
}
