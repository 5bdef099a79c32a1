// SPDX-License-Identifier: GPL-3.0-or-later
#include "transmissions/record_progress.h"

#include <csignal>

#include <cmath>
#include <cstdio>

namespace {

constexpr uint64_t kSecondsPerHour = 3600;
constexpr uint64_t kSecondsPerMinute = 60;

std::string SecondsAsClock(uint64_t s) {
    char text[32];
    std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(s / kSecondsPerHour),
                  static_cast<unsigned long long>(s / kSecondsPerMinute % kSecondsPerMinute),
                  static_cast<unsigned long long>(s % kSecondsPerMinute));
    return text;
}

std::string Transmissions(int n) { return std::to_string(n) + (n == 1 ? " transmission" : " transmissions"); }

std::string AutoSquelchPart(const ProgressFigures& f) {
    if (!f.autoSquelch) return {};
    char text[96];
    std::snprintf(text, sizeof text, "  floor %.1f dBFS  threshold %.1f dBFS  %s", f.floorDb, f.thresholdDb,
                  f.open ? "open" : "closed");
    return text;
}

}  // namespace

std::string FramesAsClock(uint64_t frames, uint32_t rate) { return SecondsAsClock(rate ? frames / rate : 0); }

bool ProgressShowsLevel(uint64_t totalFrames) { return totalFrames == 0; }

std::string ProgressLine(const ProgressFigures& f) {
    char text[160];
    if (ProgressShowsLevel(f.totalFrames)) {
        std::snprintf(text, sizeof text, "elapsed %s  recorded %s  level %3d%%  %s",
                      FramesAsClock(f.processedFrames, f.rate).c_str(), FramesAsClock(f.writtenFrames, f.rate).c_str(),
                      f.levelPercent, Transmissions(f.transmissions).c_str());
        return text + AutoSquelchPart(f);
    }
    const uint64_t done = f.processedFrames < f.totalFrames ? f.processedFrames : f.totalFrames;
    const int percent = static_cast<int>(done * 100 / f.totalFrames);
    const double audioSeconds = f.rate ? static_cast<double>(done) / f.rate : 0.0;
    // No speed or time left until there is something to measure them by.
    std::string speed = "   -", left = "--:--:--";
    if (f.wallSeconds > 0 && audioSeconds > 0) {
        const double times = audioSeconds / f.wallSeconds;
        char t[32];
        std::snprintf(t, sizeof t, times < 10 ? "%.1fx" : "%.0fx", times);
        speed = t;
        const double leftSeconds = static_cast<double>(f.totalFrames - done) / f.rate / times;
        left = SecondsAsClock(static_cast<uint64_t>(std::ceil(leftSeconds)));
    }
    std::snprintf(text, sizeof text, "%3d%%  %s / %s  %6s  left %s  %s", percent, FramesAsClock(done, f.rate).c_str(),
                  FramesAsClock(f.totalFrames, f.rate).c_str(), speed.c_str(), left.c_str(),
                  Transmissions(f.transmissions).c_str());
    return text + AutoSquelchPart(f);
}

std::string SummaryLine(const ProgressFigures& f, const std::string& ending) {
    const uint64_t kept = f.writtenFrames;
    const uint64_t of = f.processedFrames;
    const int percent =
        of ? static_cast<int>(std::lround(100.0 * static_cast<double>(kept) / static_cast<double>(of))) : 0;
    std::string line = Transmissions(f.transmissions) + ", kept " + FramesAsClock(kept, f.rate) + " of " +
        FramesAsClock(of, f.rate) + " (" + std::to_string(percent) + "%)";
    if (!ending.empty()) line += ", " + ending;
    return line;
}

const char* SignalName(int signalNumber) {
    switch (signalNumber) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}
