// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/levelgraph.h"

#include <gtest/gtest.h>

#include <QWidget>

#include "display_test_support.h"
#include "signal/buffer.h"
#include "capture/engine_state.h"
#include "capture/gating.h"

namespace {

using displaytest::FakeWindow;
using displaytest::kWindowBackground;

// Right and bottom are exclusive, as RECT edges are: 195 - 20 = 175 columns and 130 - 10 = 120
// rows. The pixel at (right, bottom) is therefore already window background.
constexpr RECT kGraph{20, 10, 195, 130};  // the status window's graph: 175 x 120
constexpr int kW = 175;
constexpr int kH = 120;
const QColor kBlack{0, 0, 0};

// GoogleTest builds a new fixture for each test, so every test starts with an empty graph, its
// next column at 0 and the gate closed.
struct LevelGraphDisplay : ::testing::Test {
    FakeWindow window;
    LevelGraphState graph;
    EngineState engine;  // fresh: the meter at the zero line, the gate closed

    void SetUp() override {
        CreateLevelGraph(&window, kGraph, graph);
        PaintGraph();
    }
    void PaintGraph() {
        window.Paint([&](QPainter& p, const RECT& update) {
            PaintLevelGraph(p, update, graph);
            PaintGraphCursor(p, update, graph);
        });
    }
    // One step of the display: the meter is set first because ScrollLevelGraph makes the new
    // column from what the meter and the gate hold at that moment. The paint then brings the
    // column and the cursor to the window.
    void Tick(uint8_t minimum, uint8_t maximum) {
        engine.meter.minimum = minimum;
        engine.meter.maximum = maximum;
        ScrollLevelGraph(graph);
        PaintGraph();
    }
    // Window column of graph column x, one colour per row.
    QColor Pixel(int x, int row) const { return window.At(kGraph.left + x, kGraph.top + row); }
};

TEST_F(LevelGraphDisplay, StartsBlackOverTheWholeArea) {
    // Column 0 is black as well, so no cursor is shown before the first tick.
    EXPECT_EQ(Pixel(0, 0), kBlack);
    EXPECT_EQ(Pixel(kW - 1, kH - 1), kBlack);
    EXPECT_EQ(window.At(kGraph.right, kGraph.bottom), kWindowBackground);
}

TEST_F(LevelGraphDisplay, ColumnSpansTheMeterRangeRows) {
    struct Case {
        uint8_t minimum, maximum;
        int firstRow, lastRow;  // lit rows; firstRow > lastRow: none
    };
    // The rows fit value * 120 / 256 rounded down, with the minimum giving the first row and the
    // maximum the row after the last. For 100 and 160 that is 46 and 75, so rows 46 to 74 are lit.
    // When both ends meet, the bar is the single row above: 128 gives 60 and lights row 59, while
    // 0 gives row -1.
    const Case cases[] = {
        {128, 128, 59, 59},  // silence: never an empty bar
        {0, 255, 0, 118},  // full range: the last row stays black
        {100, 160, 46, 74},
        {0, 0, 1, 0},  // the bar would fall on row -1: nothing shown
    };
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        const Case& c = cases[i];
        // Each tick moves on by one column, so case i is found in column i.
        Tick(c.minimum, c.maximum);
        for (int row = 0; row < kH; ++row) {
            const bool lit = row >= c.firstRow && row <= c.lastRow;
            ASSERT_EQ(Pixel(i, row), lit ? kGraphClosedColour : kBlack)
                << "meter " << int(c.minimum) << ".." << int(c.maximum) << " row " << row;
        }
    }
}

TEST_F(LevelGraphDisplay, ColumnColourFollowsTheSquelchState) {
    Tick(100, 160);
    engine.session.gate.squelchState = kSquelchOpen;
    Tick(100, 160);
    // Column 0 keeps the colour it was drawn with although the gate has opened since; only columns
    // drawn afterwards take the new one. Row 60 lies inside the bar of rows 46 to 74.
    EXPECT_EQ(Pixel(0, 60), QColor(128, 255, 0));
    EXPECT_EQ(Pixel(1, 60), QColor(255, 128, 0));
}

TEST_F(LevelGraphDisplay, CursorFollowsTheNewestColumnUntilARepaint) {
    Tick(128, 128);
    for (int row : {0, 59, kH - 1}) EXPECT_EQ(Pixel(1, row), kGraphCursorColour) << row;
    EXPECT_EQ(Pixel(2, 0), kBlack);

    // Uncovering the window restores the graph from its bitmap, cursor not.
    window.PaintRegion(ToQRect(kGraph), [&](QPainter& p, const RECT& update) {
        PaintLevelGraph(p, update, graph);
        // The cursor is asked for here just as after a tick, yet column 1 comes out black below:
        // without a new scroll, a repaint does not bring the cursor back.
        PaintGraphCursor(p, update, graph);
    });
    EXPECT_EQ(Pixel(0, 59), kGraphClosedColour);
    EXPECT_EQ(Pixel(1, 0), kBlack);

    // The next column takes the cursor's place and moves it on.
    Tick(128, 128);
    EXPECT_EQ(Pixel(1, 59), kGraphClosedColour);
    EXPECT_EQ(Pixel(1, 0), kBlack);
    EXPECT_EQ(Pixel(2, 0), kGraphCursorColour);
}

TEST_F(LevelGraphDisplay, LastColumnHasNoCursorAndTheGraphWraps) {
    // Two columns before the end: the first tick fills column 173 and puts the cursor on 174, the
    // second fills 174 and wraps the write position to 0.
    graph.writeColumn = kW - 2;
    Tick(0, 255);
    EXPECT_EQ(Pixel(kW - 1, 0), kGraphCursorColour);
    Tick(0, 255);
    EXPECT_EQ(Pixel(kW - 1, 0), kGraphClosedColour);
    EXPECT_EQ(Pixel(0, 0), kBlack);  // no cursor drawn past the end
    EXPECT_EQ(window.At(kGraph.right, kGraph.top), kWindowBackground);  // nor outside the graph
    EXPECT_EQ(graph.writeColumn, 0);

    engine.meter = MeterRange{};
    engine.session.gate.squelchState = kSquelchOpen;
    Tick(128, 128);
    EXPECT_EQ(Pixel(0, 59), kGraphOpenColour);
}

TEST_F(LevelGraphDisplay, ScrollTickAsksOnlyForItsColumnAndCursor) {
    // Drops whatever creating the graph asked for, so that only the request of this tick is
    // counted.
    window.requests.clear();
    graph.writeColumn = 10;
    Tick(128, 128);
    ASSERT_EQ(window.requests.size(), 1u);
    const RECT r = window.requests[0];
    EXPECT_EQ(r.left, kGraph.left + 10);
    // Two columns wide with an exclusive right edge: column 10 for the new bar and column 11 for
    // the cursor.
    EXPECT_EQ(r.right, kGraph.left + 12);
    EXPECT_EQ(r.top, kGraph.top);
    EXPECT_EQ(r.bottom, kGraph.bottom);
}

TEST(LevelGraphBand, DepthUsesTheSinglePrecisionPercent) {
    struct Case {
        int level, depth;
    };
    for (const Case c : {Case{50, 29}, Case{100, 0}, Case{0, 59}, Case{5, 56}})
        EXPECT_EQ(SquelchBandDepth(c.level, kH), c.depth) << "level " << c.level;
}

TEST_F(LevelGraphDisplay, BandInvertsTheRowsBelowTheThreshold) {
    // A full-range column everywhere: rows 0-118 lit, 119 black.
    for (int i = 0; i < kW; ++i) Tick(0, 255);
    // The closed colour (128, 255, 0) with each channel inverted. Row 119 is black and turns white
    // instead, which happens only when the band covers the full height.
    const QColor inverted(255 - 128, 255 - 255, 255 - 0);
    const QColor invertedBlack(255, 255, 255);
    struct Case {
        int level, firstInverted, lastInverted;
    };
    // The band lies symmetrically about the middle, from row depth to row 119 - depth: level 50
    // has depth 29 and covers rows 29 to 90. Level 0 still leaves the two middle rows inverted,
    // and 150 gives the same band as 100.
    for (const Case c :
         {Case{0, 59, 60}, Case{5, 56, 63}, Case{50, 29, 90}, Case{100, 0, kH - 1}, Case{150, 0, kH - 1}}) {
        window.PaintRegion(ToQRect(kGraph), [&](QPainter& p, const RECT& update) {
            // The graph has to be painted first: the band inverts what is already there, so the
            // previous case's band must be gone before the next is drawn.
            PaintLevelGraph(p, update, graph);
            ShowSquelchBand(p, c.level, graph);
        });
        for (int row = 0; row < kH; ++row) {
            const bool lastRow = row == kH - 1;
            const bool in = row >= c.firstInverted && row <= c.lastInverted;
            const QColor expected = in ? (lastRow ? invertedBlack : inverted) : (lastRow ? kBlack : kGraphClosedColour);
            ASSERT_EQ(Pixel(kW / 2, row), expected) << "level " << c.level << " row " << row;
        }
    }
    // Released: an ordinary repaint shows the graph as it is.
    window.PaintRegion(ToQRect(kGraph), [&](QPainter& p, const RECT& update) { PaintLevelGraph(p, update, graph); });
    // Row 60 was inside the band in every case, so it would show an inversion that had reached the
    // graph's own bitmap.
    EXPECT_EQ(Pixel(kW / 2, 60), kGraphClosedColour);
}

TEST_F(LevelGraphDisplay, PaintCopiesOnlyTheUpdatedPart) {
    Tick(0, 255);
    // Scribble on the window, then repaint a piece that covers half of column 0.
    QPainter(&window.screen).fillRect(ToQRect(kGraph), Qt::blue);
    // The region is 21 pixels wide and 60 high from the window's corner. Of the graph that leaves
    // column 0, rows 0 to 49, so row 50 and column 1 must stay blue.
    window.PaintRegion(QRect(0, 0, kGraph.left + 1, kGraph.top + 50),
                       [&](QPainter& p, const RECT& update) { PaintLevelGraph(p, update, graph); });
    EXPECT_EQ(Pixel(0, 49), kGraphClosedColour);
    EXPECT_EQ(Pixel(0, 50), QColor(Qt::blue));
    EXPECT_EQ(Pixel(1, 0), QColor(Qt::blue));
}

TEST(LevelGraphFrame, LiesOnTheLinesJustOutsideTheArea) {
    FakeWindow window;
    const RECT area{10, 20, 110, 40};
    window.PaintRegion(QRect(0, 0, 200, 100), [&](QPainter& p, const RECT&) { DrawSunkenFrame(p, area); });
    // QColor's comparison also looks at colour spec and alpha, so the palette colours are reduced
    // to plain opaque RGB first.
    const QColor shadow(QGuiApplication::palette().color(QPalette::Dark).rgb());
    const QColor highlight(QGuiApplication::palette().color(QPalette::Light).rgb());
    // With equal colours the checks below could not tell which line owns a corner.
    ASSERT_NE(shadow, highlight);
    // The loop bounds also settle the corners: the left line takes the bottom left one at (9, 41),
    // and the right line takes the top right one at (111, 19).
    for (int x = 9; x <= 110; ++x) EXPECT_EQ(window.At(x, 19), shadow) << "top x " << x;
    for (int y = 20; y <= 41; ++y) EXPECT_EQ(window.At(9, y), shadow) << "left y " << y;
    for (int y = 19; y <= 40; ++y) EXPECT_EQ(window.At(111, y), highlight) << "right y " << y;
    for (int x = 10; x <= 111; ++x) EXPECT_EQ(window.At(x, 41), highlight) << "bottom x " << x;
    // The gap between the area and the right and bottom lines, and the area itself.
    for (int y = 20; y < 40; ++y) EXPECT_EQ(window.At(110, y), kWindowBackground);
    for (int x = 10; x < 110; ++x) EXPECT_EQ(window.At(x, 40), kWindowBackground);
    EXPECT_EQ(window.At(10, 20), kWindowBackground);
    EXPECT_EQ(window.At(112, 30), kWindowBackground);
    EXPECT_EQ(window.At(60, 42), kWindowBackground);
}

TEST(LevelGraphLamps, ColoursFollowStateAndActivity) {
    EXPECT_EQ(SquelchBarColour(kSquelchClosed), QColor(32, 0, 0));
    EXPECT_EQ(SquelchBarColour(kSquelchOpen), QColor(255, 0, 0));
    EXPECT_EQ(RecordLampColour(1), QColor(255, 0, 0));
    EXPECT_EQ(RecordLampColour(0), QColor(32, 0, 0));
    // A value other than 0 and 1: the lamp does not light for just any nonzero activity.
    EXPECT_EQ(RecordLampColour(4), QColor(32, 0, 0));
}

TEST(LevelGraphRects, ControlAreaInDialogCoordinates) {
    // Qt aborts when a QWidget is created without a QApplication, and this test has no fixture to
    // set one up.
    displaytest::EnsureApplication();
    QWidget dialog;
    QWidget panel(&dialog);
    panel.setGeometry(5, 7, 300, 200);
    QWidget placeholder(&panel);
    placeholder.setGeometry(30, 40, 50, 20);
    // The three widgets are found in different ways: this one by its controlId property, although
    // hidden and nested in a panel, the others by the object names "1019" and "control1014".
    placeholder.setProperty("controlId", 1008);
    placeholder.hide();
    QWidget named(&dialog);
    named.setObjectName("1019");
    named.setGeometry(1, 2, 3, 4);
    QWidget built(&dialog);
    built.setObjectName("control1014");
    built.setGeometry(10, 20, 30, 5);

    RECT r;
    GetDialogIDRect(&dialog, &r, 1008);
    // The panel's offset is added to the widget's own: 5 + 30 = 35 and 7 + 40 = 47. Right and
    // bottom are exclusive, so 35 + 50 = 85 and 47 + 20 = 67.
    EXPECT_EQ(r.left, 35);
    EXPECT_EQ(r.top, 47);
    EXPECT_EQ(r.right, 85);
    EXPECT_EQ(r.bottom, 67);
    GetDialogIDRect(&dialog, &r, 1019);
    EXPECT_EQ(r.right, 4);
    EXPECT_EQ(r.bottom, 6);
    GetDialogIDRect(&dialog, &r, 1014);
    EXPECT_EQ(r.left, 10);
    EXPECT_EQ(r.bottom, 25);

    // An unknown id ends the process. The threadsafe style runs the test binary anew for the child
    // instead of only forking, which matters when other threads may exist. The empty pattern
    // accepts any error output.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(GetDialogIDRect(&dialog, &r, 4242), "");
}

}  // namespace
