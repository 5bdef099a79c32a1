// SPDX-License-Identifier: GPL-3.0-or-later
// The level graph (a chart-recorder view of the meter range, one column per
// scroll tick), the threshold band shown while the squelch slider moves, the
// squelch bar, the record lamp and the sunken frames around the drawn areas.
//
// The graph lives in an off-screen image so that any repaint can restore the
// whole history; the window's graph area is only ever drawn from it. The
// cursor line right of the newest column is shown on the window only, by the
// paint that the scroll tick asks for, so any later repaint removes it.
#pragma once

#include <QColor>
#include <QImage>
#include <QPainter>

#include <cstdint>

#include "ui/drawarea.h"

class QWidget;

inline const QColor kGraphBackgroundColour{0, 0, 0};
inline const QColor kGraphClosedColour{128, 255, 0};  // squelch closed: light green
inline const QColor kGraphOpenColour{255, 128, 0};  // squelch open: orange
inline const QColor kGraphCursorColour{255, 255, 255};
inline const QColor kLampDarkColour{32, 0, 0};
inline const QColor kLampBrightColour{255, 0, 0};

inline constexpr int32_t kNoCursor = -1;

struct LevelGraphState {
    RECT graph;  // G: the graph's area on the window
    QImage bitmap;  // W x H; pixel (x, y) is window pixel (G.left + x, G.top + y)
    int32_t writeColumn = 0;  // bitmap column the next scroll tick draws; kept across recordings
    int32_t cursorColumn = kNoCursor;  // bitmap column where the next paint shows the cursor line
    RepaintTarget* window = nullptr;  // asked to repaint what a scroll tick drew
};

// The process-wide graph of the status window.
LevelGraphState& LevelGraph();

// The area of the dialog's control `controlId` in the dialog's client
// coordinates. A control is found by its "controlId" property or, failing
// that, by its object name: the id in decimal, or "control" and the id. A missing control is a
// programming error: traced, then a debugger break.
void GetDialogIDRect(const QWidget* dialog, RECT* rect, int controlId);
// The control itself, or nullptr.
QWidget* FindDialogControl(const QWidget* dialog, int controlId);

// A black graph bitmap of G's size; asks for a repaint of G.
void CreateLevelGraph(RepaintTarget* window, const RECT& graph, LevelGraphState& g = LevelGraph());
// Draws the next column from the meter range in the squelch state's colour
// and asks for its repaint, with the cursor line just right of it.
void ScrollLevelGraph(LevelGraphState& g = LevelGraph());
// During a paint: the graph under `update`, from the bitmap. No cursor.
void PaintLevelGraph(QPainter& painter, const RECT& update, const LevelGraphState& g = LevelGraph());
// During a paint, right after PaintLevelGraph: the cursor line that the last
// scroll tick asked for, once.
void PaintGraphCursor(QPainter& painter, const RECT& update, LevelGraphState& g = LevelGraph());
// During a paint while the slider moves: the graph with the rows whose level
// would not open the squelch shown inverted.
void ShowSquelchBand(QPainter& painter, int32_t squelchLevelPercent, const LevelGraphState& g = LevelGraph());
// Rows above (and, mirrored, below) the inverted band for a squelch level on
// a graph `height` pixels high.
int32_t SquelchBandDepth(int32_t squelchLevelPercent, int32_t height);
void PaintControlRect(QPainter& painter, const RECT& rect, const QColor& colour);
// A one-pixel frame on the lines just outside `rect`: shadow on the top and
// left, highlight on the right and bottom, one pixel clear of the area there.
void DrawSunkenFrame(QPainter& painter, RECT rect);
void DeleteLevelGraph(LevelGraphState& g = LevelGraph());

QColor GraphColumnColour(int32_t squelchState);
QColor SquelchBarColour(int32_t squelchState);
QColor RecordLampColour(int32_t activity);
