// SPDX-License-Identifier: GPL-3.0-or-later
// The drawn displays on the real Recorder Status window, read back from a
// grab of its client area.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPalette>
#include <QTest>

#include "signal/recorder_state.h"
#include "resources/status_template.h"
#include "settings/settings.h"
#include "signal/buffer.h"
#include "capture/engine_state.h"
#include "capture/gating.h"
#include "ui/levelgraph.h"
#include "ui/status_window.h"

namespace {

int CountPixels(const QImage& image, const QRect& area, const QColor& colour) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) n += QColor(image.pixel(x, y)) == colour;
    return n;
}

TEST(StatusWindowDisplays, GraphClocksLampsAndFramesOnTheWindow) {
    ASSERT_NE(QApplication::instance(), nullptr);
    EngineState engine;  // fresh: idle, the gate closed
    Fresh<LevelGraphState> graph;  // drawn from column 0
    auto window = std::make_unique<RecorderStatusWindow>();
    window->show();
    QTest::qWait(30);

    engine.session.recorder.state = kRecorderRecording;
    engine.meter = MeterRange{0, 255};
    window->OnScrollTimer();
    engine.session.gate.squelchState = kSquelchOpen;
    engine.meter = MeterRange{100, 160};
    window->OnScrollTimer();
    engine.session.recorder.activity = kActivityCapturing;
    window->InvalidateControl(IDC_RECORD_LAMP);
    window->InvalidateControl(IDC_SQUELCH_BAR);
    QTest::qWait(30);

    const QImage shot = window->Body()->grab().toImage();
    ASSERT_EQ(shot.devicePixelRatio(), 1.0);
    const QRect g = window->ControlRect(IDC_LEVEL_GRAPH);
    const int h = g.height();
    // Column 0: the full range in the closed colour; column 1: open, its own rows.
    EXPECT_EQ(QColor(shot.pixel(g.left(), g.top())), kGraphClosedColour);
    EXPECT_EQ(QColor(shot.pixel(g.left(), g.top() + h - 1)), QColor(0, 0, 0));
    EXPECT_EQ(QColor(shot.pixel(g.left() + 1, g.top() + 160 * h / 256 - 1)), kGraphOpenColour);
    EXPECT_EQ(QColor(shot.pixel(g.left() + 1, g.top())), QColor(0, 0, 0));
    // A grab repaints the whole window: the graph comes back, the cursor does not.
    EXPECT_EQ(CountPixels(shot, QRect(g.left() + 2, g.top(), 1, h), kGraphCursorColour), 0);

    const QRect bar = window->ControlRect(IDC_SQUELCH_BAR);
    const QRect lamp = window->ControlRect(IDC_RECORD_LAMP);
    EXPECT_EQ(QColor(shot.pixel(bar.center())), kLampBrightColour);
    EXPECT_EQ(QColor(shot.pixel(lamp.center())), kLampBrightColour);

    for (int id : {IDC_CLOCK_TIME, IDC_CLOCK_ELAPSED, IDC_CLOCK_RECORDED}) {
        const QRect clock = window->ControlRect(id);
        EXPECT_GT(CountPixels(shot, clock, QColor(0, 32, 64)), clock.width() * clock.height() / 10) << id;
    }
    const QColor shadow(window->Body()->palette().color(QPalette::Dark).rgb());
    EXPECT_EQ(QColor(shot.pixel(g.left() - 1, g.top() + 5)), shadow);

    window.reset();
}

// The paced input's buffers may wait a little to be handled together: the
// scroll tick has every buffer due by then handled before it draws, so the
// column shows the newest level and squelch state, as if each buffer had
// come on time.
TEST(StatusWindowDisplays, TheColumnIsDrawnAfterTheBuffersDueAtTheTick) {
    EngineState engine;
    Fresh<LevelGraphState> graph;
    auto window = std::make_unique<RecorderStatusWindow>();
    window->show();
    QTest::qWait(30);
    engine.session.recorder.state = kRecorderRecording;
    engine.meter = MeterRange{120, 136};  // the buffer handled before the due one
    int served = 0;
    window->serveDueBuffers = [&] {
        ++served;
        engine.meter = MeterRange{0, 255};
        engine.session.gate.squelchState = kSquelchOpen;
    };
    window->OnScrollTimer();
    QTest::qWait(30);

    EXPECT_EQ(served, 1);
    const QImage shot = window->Body()->grab().toImage();
    const QRect g = window->ControlRect(IDC_LEVEL_GRAPH);
    EXPECT_EQ(QColor(shot.pixel(g.left(), g.top())), kGraphOpenColour);
    EXPECT_EQ(QColor(shot.pixel(g.left(), g.top() + 200 * g.height() / 256)), kGraphOpenColour);
    window.reset();
}

}  // namespace
