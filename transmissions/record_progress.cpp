// SPDX-License-Identifier: GPL-3.0-or-later
#include "transmissions/record_progress.h"

#include <csignal>

#include <cmath>
#include <cstdio>
#include <vector>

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

// One figure of the status line in its long and short forms; `keep` for
// the figures that matter most, which are never left out.
struct Field {
    std::string full, brief;
    bool keep = false;
};

std::string Dbfs(double db, bool unit) {
    char text[32];
    std::snprintf(text, sizeof text, unit ? "%.1f dBFS" : "%.1f", db);
    return text;
}

void AddAutoSquelch(const ProgressFigures& f, std::vector<Field>* fields) {
    if (!f.autoSquelch) return;
    fields->push_back({"floor " + Dbfs(f.floorDb, true), "fl " + Dbfs(f.floorDb, false)});
    fields->push_back({"threshold " + Dbfs(f.thresholdDb, true), "thr " + Dbfs(f.thresholdDb, false)});
    fields->push_back({f.open ? "open" : "closed", f.open ? "open" : "shut", true});
}

std::string Joined(const std::vector<Field>& fields, const std::vector<int>& form) {
    std::string line;
    for (size_t k = 0; k < fields.size(); ++k) {
        if (form[k] == 0) continue;
        if (!line.empty()) line += "  ";
        line += form[k] == 2 ? fields[k].full : fields[k].brief;
    }
    return line;
}

// The widest line that fits in `columns`: every field in full; then the
// short forms, from the last field back; then the fields that are not
// kept left out, from the last back; and only then cut. A terminal that
// says no width (0) gets the full line.
std::string Fitted(const std::vector<Field>& fields, size_t columns) {
    std::vector<int> form(fields.size(), 2);  // 2 full, 1 brief, 0 left out
    std::string line = Joined(fields, form);
    // One column to spare: a line that fills the last one wraps on some terminals.
    if (columns == 0 || line.size() < columns) return line;
    for (size_t k = fields.size(); k-- > 0 && line.size() >= columns;) {
        form[k] = 1;
        line = Joined(fields, form);
    }
    for (size_t k = fields.size(); k-- > 0 && line.size() >= columns;) {
        if (fields[k].keep) continue;
        form[k] = 0;
        line = Joined(fields, form);
    }
    if (line.size() >= columns) line.resize(columns - 1);
    return line;
}

}  // namespace

std::string FramesAsClock(uint64_t frames, uint32_t rate) { return SecondsAsClock(rate ? frames / rate : 0); }

bool ProgressShowsLevel(uint64_t totalFrames) { return totalFrames == 0; }

std::string ProgressLine(const ProgressFigures& f, size_t columns) {
    std::vector<Field> fields;
    char text[32];
    if (ProgressShowsLevel(f.totalFrames)) {
        const std::string elapsed = FramesAsClock(f.processedFrames, f.rate);
        const std::string recorded = FramesAsClock(f.writtenFrames, f.rate);
        fields.push_back({"elapsed " + elapsed, elapsed, true});
        fields.push_back({"recorded " + recorded, "rec " + recorded, true});
        std::snprintf(text, sizeof text, "level %3d%%", f.levelPercent);
        fields.push_back({text, "lvl " + std::to_string(f.levelPercent) + "%"});
        fields.push_back({Transmissions(f.transmissions), std::to_string(f.transmissions) + " tx", true});
        AddAutoSquelch(f, &fields);
        return Fitted(fields, columns);
    }
    const uint64_t done = f.processedFrames < f.totalFrames ? f.processedFrames : f.totalFrames;
    const int percent = static_cast<int>(done * 100 / f.totalFrames);
    const double audioSeconds = f.rate ? static_cast<double>(done) / f.rate : 0.0;
    // No speed or time left until there is something to measure them by.
    std::string speed = "   -", left = "--:--:--";
    if (f.wallSeconds > 0 && audioSeconds > 0) {
        const double times = audioSeconds / f.wallSeconds;
        std::snprintf(text, sizeof text, times < 10 ? "%.1fx" : "%.0fx", times);
        speed = text;
        const double leftSeconds = static_cast<double>(f.totalFrames - done) / f.rate / times;
        left = SecondsAsClock(static_cast<uint64_t>(std::ceil(leftSeconds)));
    }
    std::snprintf(text, sizeof text, "%3d%%", percent);
    fields.push_back({text, std::to_string(percent) + "%", true});
    const std::string position = FramesAsClock(done, f.rate);
    fields.push_back({position + " / " + FramesAsClock(f.totalFrames, f.rate), position});
    std::snprintf(text, sizeof text, "%6s", speed.c_str());
    fields.push_back({text, speed});
    fields.push_back({"left " + left, left});
    fields.push_back({Transmissions(f.transmissions), std::to_string(f.transmissions) + " tx", true});
    AddAutoSquelch(f, &fields);
    return Fitted(fields, columns);
}

std::string SummaryLine(const ProgressFigures& f, const std::string& ending) {
    const uint64_t kept = f.writtenFrames;
    const uint64_t of = f.processedFrames;
    const int percent =
        of ? static_cast<int>(std::lround(100.0 * static_cast<double>(kept) / static_cast<double>(of))) : 0;
    // Rounded to the nearest second, as the log rounds each duration to
    // its tenth: 4.96 s kept is 000005.0 there and 00:00:05 here.
    const auto rounded = [&f](uint64_t frames) { return f.rate ? (frames + f.rate / 2) / f.rate * f.rate : 0; };
    std::string line = Transmissions(f.transmissions) + ", kept " + FramesAsClock(rounded(kept), f.rate) + " of " +
        FramesAsClock(rounded(of), f.rate) + " (" + std::to_string(percent) + "%)";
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
