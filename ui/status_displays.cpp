// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/status_displays.h"

#include <algorithm>
#include <cmath>

#include "signal/recorder_state.h"
#include "settings/settings.h"
#include "signal/bcdtime.h"
#include "capture/gating.h"

StatusDisplays& Displays() {
    static StatusDisplays displays;
    return displays;
}

StatusDisplayAreas TakeDisplayAreas(const QWidget* dialog) {
    StatusDisplayAreas a;
    GetDialogIDRect(dialog, &a.graph, kIdLevelGraphArea);
    GetDialogIDRect(dialog, &a.recordLamp, kIdRecordLampArea);
    GetDialogIDRect(dialog, &a.squelchBar, kIdSquelchBarArea);
    GetDialogIDRect(dialog, &a.elapsedClock, kIdElapsedClockArea);
    GetDialogIDRect(dialog, &a.recordedClock, kIdRecordedClockArea);
    GetDialogIDRect(dialog, &a.timeOfDayClock, kIdTimeOfDayClockArea);
    return a;
}

void CreateStatusDisplays(RepaintTarget* window, const StatusDisplayAreas& areas, StatusDisplays& d,
                          LevelGraphState& graph) {
    d.areas = areas;
    d.window = window;
    d.graph = &graph;
    d.showBand = false;
    CreateLevelGraph(window, areas.graph, graph);
    LoadClockBitmaps();
    d.elapsedClock = CreateClock(window, &areas.elapsedClock, kStatusClockDigits);
    window->RequestRepaint(areas.elapsedClock);
    d.recordedClock = CreateClock(window, &areas.recordedClock, kStatusClockDigits);
    window->RequestRepaint(areas.recordedClock);
    d.timeOfDayClock = CreateClock(window, &areas.timeOfDayClock, kStatusClockDigits);
    window->RequestRepaint(areas.timeOfDayClock);
}

void OnScrollTimerTick(StatusDisplays& d) {
    if (Recorder().state == kRecorderRecording) ScrollLevelGraph(*d.graph);
}

void OnDisplayTimerTick(StatusDisplays& d) {
    const uint32_t rate = Recorder().captureFormat.nSamplesPerSec;
    uint32_t elapsed = 0;
    uint32_t recorded = 0;
    uint32_t timeOfDay = 0;
    BcdTimeFromCount(Gate().processedFrames, rate, &elapsed);
    BcdTimeFromCount(Gate().writtenFrames, rate, &recorded);
    GetBcdTimeOfDay(&timeOfDay);
    SetDisplayClocks(elapsed, recorded, timeOfDay, d);
}

void SetDisplayClocks(uint32_t elapsedBcd, uint32_t recordedBcd, uint32_t timeOfDayBcd, StatusDisplays& d) {
    SetClock(d.elapsedClock, &elapsedBcd, 0);
    SetClock(d.recordedClock, &recordedBcd, 0);
    SetClock(d.timeOfDayClock, &timeOfDayBcd, 0);
}

void SetSquelchBandShown(bool shown, StatusDisplays& d) {
    d.showBand = shown;
    // The band covers the whole graph and a paint draws only inside the
    // region it was asked for, so the graph is asked for along with the bar.
    if (shown) d.window->RequestRepaint(d.areas.squelchBar);
    d.window->RequestRepaint(d.areas.graph);
}

int FollowAutoSquelchBand(bool following, double thresholdDb, StatusDisplays& d) {
    constexpr double kFullPercent = 100.0;
    const int percent = following ? static_cast<int>(std::lround(std::clamp(
                                        kFullPercent * std::pow(10.0, thresholdDb / 20.0), 0.0, kFullPercent)))
                                  : -1;
    if (percent != d.autoBandPercent) {
        d.autoBandPercent = percent;
        if (d.window != nullptr) d.window->RequestRepaint(d.areas.graph);
    }
    return percent >= 0 ? percent : Settings().Squelch;
}

QString AutoSquelchDigits(double thresholdDb) {
    constexpr double kDecimalsBelow = 9.95;
    const double percent = std::clamp(100.0 * std::pow(10.0, thresholdDb / 20.0), 0.0, 100.0);
    return percent < kDecimalsBelow ? QString::number(percent, 'f', 1) : QString::number(std::lround(percent));
}

void RequestRecordLampRepaint(StatusDisplays& d) { d.window->RequestRepaint(d.areas.recordLamp); }

void PaintStatusDisplays(QPainter& painter, const RECT& update, StatusDisplays& d) {
    PaintLevelGraph(painter, update, *d.graph);
    PaintGraphCursor(painter, update, *d.graph);
    if (d.autoBandPercent >= 0)
        ShowSquelchBand(painter, d.autoBandPercent, *d.graph);
    else if (d.showBand)
        ShowSquelchBand(painter, Settings().Squelch, *d.graph);
    RefreshClock(d.elapsedClock, painter, update);
    RefreshClock(d.recordedClock, painter, update);
    RefreshClock(d.timeOfDayClock, painter, update);
    if (RectsMeet(update, d.areas.squelchBar))
        PaintControlRect(painter, d.areas.squelchBar, SquelchBarColour(Gate().squelchState));
    if (RectsMeet(update, d.areas.recordLamp))
        PaintControlRect(painter, d.areas.recordLamp, RecordLampColour(Recorder().activity));
    for (const RECT& area : {d.areas.graph, d.areas.elapsedClock, d.areas.recordedClock, d.areas.timeOfDayClock,
                             d.areas.recordLamp, d.areas.squelchBar})
        DrawSunkenFrame(painter, area);
}

void DestroyStatusDisplays(StatusDisplays& d) {
    DeleteLevelGraph(*d.graph);
    for (HCLOCK* clock : {&d.elapsedClock, &d.recordedClock, &d.timeOfDayClock}) {
        DeleteClock(*clock);
        *clock = nullptr;
    }
    FreeClockBitmaps();
    d.window = nullptr;
}
