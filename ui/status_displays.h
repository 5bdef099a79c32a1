// SPDX-License-Identifier: GPL-3.0-or-later
// The Recorder Status window's drawn displays as one unit: the level graph,
// the squelch bar, the record lamp and the three digit clocks, with what the
// window does for them at initialisation, on its two timers, while the
// squelch slider moves, when it paints and when it is destroyed.
//
// The window calls these from its own handlers; it keeps nothing of the
// displays itself but the one StatusDisplays record.
#pragma once

#include <QPainter>

#include <cstdint>

#include "ui/clock.h"
#include "ui/drawarea.h"
#include "ui/levelgraph.h"

class QWidget;

// Hidden placeholder controls whose rectangles the displays draw on.
inline constexpr int kIdLevelGraphArea = 1008;
inline constexpr int kIdRecordLampArea = 1014;
inline constexpr int kIdElapsedClockArea = 1018;
inline constexpr int kIdSquelchBarArea = 1019;
inline constexpr int kIdRecordedClockArea = 1020;
inline constexpr int kIdTimeOfDayClockArea = 1022;
inline constexpr int32_t kStatusClockDigits = 6;  // HH:MM:SS

struct StatusDisplayAreas {
    RECT graph;
    RECT recordLamp;
    RECT squelchBar;
    RECT elapsedClock;
    RECT recordedClock;
    RECT timeOfDayClock;
};

struct StatusDisplays {
    StatusDisplayAreas areas;
    HCLOCK elapsedClock = nullptr;
    HCLOCK recordedClock = nullptr;
    HCLOCK timeOfDayClock = nullptr;
    bool showBand = false;  // set while the squelch slider moves
    // With the automatic squelch recording: its threshold in percent of full
    // scale, shown as the band all the time; -1 otherwise.
    int autoBandPercent = -1;
    RepaintTarget* window = nullptr;
    LevelGraphState* graph = nullptr;  // the process-wide graph unless a test gives its own
};

// The status window's displays.
StatusDisplays& Displays();

// The six placeholders' rectangles, in the dialog's client coordinates.
StatusDisplayAreas TakeDisplayAreas(const QWidget* dialog);
// The graph bitmap, the clock glyphs and the three clocks; asks for a
// repaint of each area.
void CreateStatusDisplays(RepaintTarget* window, const StatusDisplayAreas& areas, StatusDisplays& d = Displays(),
                          LevelGraphState& graph = LevelGraph());
// Scroll timer: one graph column while the recorder is Recording.
void OnScrollTimerTick(StatusDisplays& d = Displays());
// Display timer: the elapsed, recorded and time-of-day clocks; only changed
// digits are repainted, so an unchanged tick asks for nothing.
void OnDisplayTimerTick(StatusDisplays& d = Displays());
// The same with the three BCD times already worked out by the caller.
void SetDisplayClocks(uint32_t elapsedBcd, uint32_t recordedBcd, uint32_t timeOfDayBcd, StatusDisplays& d = Displays());
// Squelch slider: while it moves the graph shows the threshold band; when
// it is released the graph is repainted without it.
void SetSquelchBandShown(bool shown, StatusDisplays& d = Displays());
// The band follows the automatic squelch's threshold (dBFS), or, with
// `following` false, goes back to the slider's setting. Returns the percent
// of full scale shown (what the slider and its digits show).
int FollowAutoSquelchBand(bool following, double thresholdDb, StatusDisplays& d = Displays());
// The squelch digits for the automatic squelch's threshold (dBFS), in percent
// of full scale: a floor far below full scale puts it under 1%, where whole
// percents would read 0, so below 10 they take a decimal.
QString AutoSquelchDigits(double thresholdDb);
// After Record, Stop and Close: the lamp shows the new activity.
void RequestRecordLampRepaint(StatusDisplays& d = Displays());
// The window's paint: everything of the displays that meets `update`, the
// bounding rectangle of the region being painted (already erased).
void PaintStatusDisplays(QPainter& painter, const RECT& update, StatusDisplays& d = Displays());
void DestroyStatusDisplays(StatusDisplays& d = Displays());
