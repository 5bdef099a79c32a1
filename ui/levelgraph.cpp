// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/levelgraph.h"

#include <QGuiApplication>
#include <QPalette>
#include <QVariant>
#include <QWidget>

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include "signal/recorder_state.h"
#include "settings/trace.h"
#include "signal/buffer.h"
#include "capture/gating.h"
#include "platform/current.h"

namespace {

constexpr double kMeterSteps = 256.0;  // 8-bit meter values map onto the graph's height
// The band's percent factor is the single-precision 0.01; in double it is
// 0.0099999998, which moves d down by one for some levels (50 on 120 rows
// gives 29). The band must match the gate's threshold as users know it.
constexpr float kPercentFactor = 0.01f;
constexpr double kHalf = 0.5;
constexpr char kControlIdProperty[] = "controlId";

[[noreturn]] void DebuggerBreak() {
    std::raise(SIGTRAP);
    std::abort();  // SIGTRAP ignored: end anyway
}

RECT Intersect(const RECT& a, const RECT& b) {
    RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
    if (r.right <= r.left || r.bottom <= r.top) return RECT{};
    return r;
}

bool IsEmpty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

int32_t GraphWidth(const LevelGraphState& g) { return RectWidth(g.graph); }
int32_t GraphHeight(const LevelGraphState& g) { return RectHeight(g.graph); }

// Copies bitmap rows [firstRow, firstRow + rows) to the window, inverted or not.
void CopyRows(QPainter& painter, const LevelGraphState& g, int32_t firstRow, int32_t rows, bool inverted) {
    const int32_t top = std::max(firstRow, 0);
    const int32_t bottom = std::min(firstRow + rows, GraphHeight(g));
    if (bottom <= top) return;
    const QRect source(0, top, GraphWidth(g), bottom - top);
    const QPoint target(g.graph.left, g.graph.top + top);
    if (!inverted) {
        painter.drawImage(target, g.bitmap, source);
        return;
    }
    QImage band = g.bitmap.copy(source);
    band.invertPixels(QImage::InvertRgb);
    painter.drawImage(target, band);
}

}  // namespace

LevelGraphState& LevelGraph() {
    static LevelGraphState state;
    return Current<LevelGraphState>::Or(state);
}

QWidget* FindDialogControl(const QWidget* dialog, int controlId) {
    const QList<QWidget*> children = dialog->findChildren<QWidget*>();
    for (QWidget* w : children) {
        const QVariant id = w->property(kControlIdProperty);
        if (id.isValid() && id.toInt() == controlId) return w;
    }
    const QString names[] = {QString::number(controlId), QStringLiteral("control%1").arg(controlId)};
    for (QWidget* w : children)
        for (const QString& name : names)
            if (w->objectName() == name) return w;
    return nullptr;
}

void GetDialogIDRect(const QWidget* dialog, RECT* rect, int controlId) {
    const QWidget* control = FindDialogControl(dialog, controlId);
    if (control == nullptr) {
        TraceLine("Error 1 from GetDialogIDRect\n");
        DebuggerBreak();
    }
    const QPoint offset = control->mapTo(dialog, QPoint(0, 0));
    *rect = RECT{offset.x(), offset.y(), offset.x() + control->width(), offset.y() + control->height()};
}

void CreateLevelGraph(RepaintTarget* window, const RECT& graph, LevelGraphState& g) {
    g.graph = graph;
    g.window = window;
    g.cursorColumn = kNoCursor;
    g.bitmap = QImage(GraphWidth(g), GraphHeight(g), QImage::Format_RGB32);
    if (g.bitmap.isNull()) DebuggerBreak();
    g.bitmap.fill(kGraphBackgroundColour);
    if (g.window != nullptr) g.window->RequestRepaint(g.graph);
}

void ScrollLevelGraph(LevelGraphState& g) {
    const int32_t width = GraphWidth(g);
    const int32_t height = GraphHeight(g);
    if (g.bitmap.isNull() || width <= 0) return;
    const int32_t column = g.writeColumn;

    // Larger sample values lie lower: row 0 is the top of the graph.
    const int32_t rowMax = static_cast<int32_t>(Meter().maximum * height / kMeterSteps);
    int32_t rowMin = static_cast<int32_t>(Meter().minimum * height / kMeterSteps);
    QPainter bitmapPainter(&g.bitmap);
    bitmapPainter.fillRect(QRect(column, 0, 1, height), kGraphBackgroundColour);
    if (rowMin == rowMax) --rowMin;  // never an empty bar; at the top it falls outside the graph
    const int32_t top = std::max(rowMin, 0);
    const int32_t bottom = std::min(rowMax, height);
    if (bottom > top)
        bitmapPainter.fillRect(QRect(column, top, 1, bottom - top), GraphColumnColour(Gate().squelchState));
    bitmapPainter.end();

    const bool hasCursor = column < width - 1;
    g.cursorColumn = hasCursor ? column + 1 : kNoCursor;
    const int32_t shownColumns = hasCursor ? 2 : 1;
    if (g.window != nullptr) {
        const int32_t x = g.graph.left + column;
        g.window->RequestRepaint(RECT{x, g.graph.top, x + shownColumns, g.graph.bottom});
    }
    g.writeColumn = column + 1 < width ? column + 1 : 0;
}

void PaintLevelGraph(QPainter& painter, const RECT& update, const LevelGraphState& g) {
    const RECT i = Intersect(update, g.graph);
    if (IsEmpty(i) || g.bitmap.isNull()) return;
    const QRect source(i.left - g.graph.left, i.top - g.graph.top, RectWidth(i), RectHeight(i));
    painter.drawImage(QPoint(i.left, i.top), g.bitmap, source);
}

void PaintGraphCursor(QPainter& painter, const RECT& update, LevelGraphState& g) {
    if (g.cursorColumn == kNoCursor) return;
    const int32_t x = g.graph.left + g.cursorColumn;
    const RECT line{x, g.graph.top, x + 1, g.graph.bottom};
    if (IsEmpty(Intersect(update, line))) return;
    painter.fillRect(ToQRect(line), kGraphCursorColour);
    g.cursorColumn = kNoCursor;
}

int32_t SquelchBandDepth(int32_t squelchLevelPercent, int32_t height) {
    constexpr int32_t kFullPercent = 100;
    return static_cast<int32_t>((kFullPercent - squelchLevelPercent) * static_cast<double>(kPercentFactor) * height *
                                kHalf);
}

void ShowSquelchBand(QPainter& painter, int32_t squelchLevelPercent, const LevelGraphState& g) {
    if (g.bitmap.isNull()) return;
    const int32_t height = GraphHeight(g);
    const int32_t d = SquelchBandDepth(squelchLevelPercent, height);
    CopyRows(painter, g, 0, d, false);
    CopyRows(painter, g, height - d, d, false);
    // A level above 100 (possible from a hand-edited settings file) gives a
    // negative d; the band then covers the whole graph, clipped to it.
    if (d < height - d) CopyRows(painter, g, d, height - 2 * d, true);
}

void PaintControlRect(QPainter& painter, const RECT& rect, const QColor& colour) {
    painter.fillRect(ToQRect(rect), colour);
}

void DrawSunkenFrame(QPainter& painter, RECT rect) {
    const int32_t l = rect.left - 1;
    const int32_t t = rect.top - 1;
    const int32_t r = rect.right + 1;
    const int32_t b = rect.bottom + 1;
    const QPalette palette = QGuiApplication::palette();
    const QColor shadow = palette.color(QPalette::Dark);
    const QColor highlight = palette.color(QPalette::Light);
    // Four one-pixel lines, each without its end point, drawn as fills so
    // that no pen width or antialiasing can move them.
    painter.save();
    painter.fillRect(QRect(l, t, r - l, 1), shadow);  // (l,t) -> (r,t)
    painter.fillRect(QRect(r, t, 1, b - t), highlight);  // (r,t) -> (r,b)
    painter.fillRect(QRect(l + 1, b, r - l, 1), highlight);  // (r,b) -> (l,b)
    painter.fillRect(QRect(l, t + 1, 1, b - t), shadow);  // (l,b) -> (l,t)
    painter.restore();
}

void DeleteLevelGraph(LevelGraphState& g) {
    g.bitmap = QImage();
    g.cursorColumn = kNoCursor;
    g.window = nullptr;
}

QColor GraphColumnColour(int32_t squelchState) {
    return squelchState == kSquelchClosed ? kGraphClosedColour : kGraphOpenColour;
}

QColor SquelchBarColour(int32_t squelchState) {
    return squelchState == kSquelchClosed ? kLampDarkColour : kLampBrightColour;
}

QColor RecordLampColour(int32_t activity) {
    return activity == kActivityCapturing ? kLampBrightColour : kLampDarkColour;
}
