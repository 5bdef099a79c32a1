// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/status_displays.h"

#include <gtest/gtest.h>

#include <utility>

#include "signal/recorder_state.h"
#include "display_test_support.h"
#include "settings/settings.h"
#include "signal/bcdtime.h"
#include "signal/buffer.h"
#include "capture/engine_state.h"
#include "capture/gating.h"

namespace {

using displaytest::FakeWindow;

// Roughly where the status window puts its areas.
const StatusDisplayAreas kAreas{
    .graph = {150, 12, 325, 132},
    .recordLamp = {250, 300, 310, 308},
    .squelchBar = {153, 146, 327, 156},
    .elapsedClock = {20, 230, 152, 259},
    .recordedClock = {20, 280, 152, 309},
    .timeOfDayClock = {20, 180, 152, 209},
};
const QColor kDarkRed{32, 0, 0};
const QColor kBrightRed{255, 0, 0};
const QColor kClockInk{0, 32, 64};

// One touching request is enough; it need not cover the area. An empty list gives false, which is
// how the tests show that nothing was asked for.
bool Meets(const std::vector<RECT>& requests, const RECT& area) {
    for (const RECT& r : requests)
        if (RectsMeet(r, area)) return true;
    return false;
}

// The tests drive the displays by changing `engine` and then calling a tick or a repaint request.
// `engine` is not passed to CreateStatusDisplays, so the displays reach its state by another way
// than the arguments seen here.
struct StatusDisplayPanel : ::testing::Test {
    FakeWindow window;
    StatusDisplays displays;
    LevelGraphState graph;
    EngineState engine;  // fresh: idle, the gate closed, nothing counted

    void SetUp() override {
        CreateStatusDisplays(&window, kAreas, displays, graph);
        // Painting once before the test body gives the pixel checks a drawn starting picture, with
        // the bar and the lamp dark.
        Paint();
    }
    void TearDown() override { DestroyStatusDisplays(displays); }
    void Paint() {
        window.Paint([&](QPainter& p, const RECT& update) { PaintStatusDisplays(p, update, displays); });
    }
    // Integer division picks the pixel: the lamp, 250 to 310 by 300 to 308, is sampled at (280,
    // 304).
    QColor Centre(const RECT& r) const { return window.At((r.left + r.right) / 2, (r.top + r.bottom) / 2); }
};

TEST_F(StatusDisplayPanel, ShowingTheWindowPaintsEveryArea) {
    // The whole screen is passed as the region, so this paint does not depend on which areas have
    // asked for a repaint.
    window.PaintRegion(window.screen.rect(),
                       [&](QPainter& p, const RECT& update) { PaintStatusDisplays(p, update, displays); });
    EXPECT_EQ(Centre(kAreas.graph), QColor(0, 0, 0));
    EXPECT_EQ(Centre(kAreas.squelchBar), kDarkRed);
    EXPECT_EQ(Centre(kAreas.recordLamp), kDarkRed);
    // A new clock shows 0 everywhere: the top segment of its first digit is inked.
    for (const RECT& clock : {kAreas.elapsedClock, kAreas.recordedClock, kAreas.timeOfDayClock})
        EXPECT_EQ(window.At(clock.left + 10, clock.top), kClockInk);
    // QColor's equality also compares alpha; going through rgb() leaves an opaque colour that can
    // match a pixel read back.
    const QColor shadow(QGuiApplication::palette().color(QPalette::Dark).rgb());
    const QColor highlight(QGuiApplication::palette().color(QPalette::Light).rgb());
    for (const RECT& a : {kAreas.graph, kAreas.recordLamp, kAreas.squelchBar, kAreas.elapsedClock, kAreas.recordedClock,
                          kAreas.timeOfDayClock}) {
        // The frame lies outside the area itself: for the graph the samples are x = 149 and x =
        // 326, at y = 14.
        EXPECT_EQ(window.At(a.left - 1, a.top + 2), shadow);
        EXPECT_EQ(window.At(a.right + 1, a.top + 2), highlight);
    }
}

TEST_F(StatusDisplayPanel, BarAndLampFollowTheStateAtTheirRepaint) {
    window.PaintRegion(window.screen.rect(),
                       [&](QPainter& p, const RECT& update) { PaintStatusDisplays(p, update, displays); });
    // Changing the state alone must not alter the picture; the new colours may appear only once a
    // repaint has been requested.
    engine.session.gate.squelchState = kSquelchOpen;
    engine.session.recorder.activity = kActivityCapturing;
    Paint();  // nothing asked for: both keep what they showed
    EXPECT_EQ(Centre(kAreas.squelchBar), kDarkRed);
    EXPECT_EQ(Centre(kAreas.recordLamp), kDarkRed);

    window.RequestRepaint(kAreas.squelchBar);  // what the gate asks for when it opens
    RequestRecordLampRepaint(displays);
    Paint();
    EXPECT_EQ(Centre(kAreas.squelchBar), kBrightRed);
    EXPECT_EQ(Centre(kAreas.recordLamp), kBrightRed);

    engine.session.recorder.activity = kActivityStopped;
    RequestRecordLampRepaint(displays);
    Paint();
    EXPECT_EQ(Centre(kAreas.recordLamp), kDarkRed);
}

TEST_F(StatusDisplayPanel, GraphAdvancesOnlyWhileRecording) {
    window.requests.clear();
    // In both states the tick must neither request a repaint nor move the write column.
    for (int32_t state : {kRecorderIdle, kRecorderReady}) {
        engine.session.recorder.state = state;
        OnScrollTimerTick(displays);
    }
    EXPECT_TRUE(window.requests.empty());
    EXPECT_EQ(graph.writeColumn, 0);

    engine.session.recorder.state = kRecorderRecording;
    OnScrollTimerTick(displays);
    Paint();
    // The first tick fills column 0, at x = 150, in the closed colour because the gate is still
    // closed, and the cursor moves on to x = 151.
    EXPECT_EQ(window.At(kAreas.graph.left, kAreas.graph.top + 59), kGraphClosedColour);
    EXPECT_EQ(window.At(kAreas.graph.left + 1, kAreas.graph.top), kGraphCursorColour);
}

TEST_F(StatusDisplayPanel, DisplayTickRepaintsOnlyChangedDigits) {
    // 1 h 1 min 1 s at 8000 frames a second: three digits of the elapsed clock change.
    engine.session.gate.processedFrames = 8000 * 3661;
    // Requests left from earlier would be counted too, so the list is emptied just before the
    // tick.
    window.requests.clear();
    OnDisplayTimerTick(displays);
    int elapsedRequests = 0;
    for (const RECT& r : window.requests) elapsedRequests += RectsMeet(r, kAreas.elapsedClock);
    // Going from 00:00:00 to 01:01:01 changes the last digit of the hours, minutes and seconds,
    // with one request for each.
    EXPECT_EQ(elapsedRequests, 3);
    // Only processedFrames was changed, so the recorded clock still shows zero and has no digit to
    // redraw.
    EXPECT_FALSE(Meets(window.requests, kAreas.recordedClock));
    Paint();

    // Nothing changed: a tick asks for nothing, unless the second turned over in between.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Equal readings on both sides of the tick mean that the second did not turn over during
        // it. Only then is the list required to be empty; otherwise the loop tries again, at most
        // three times.
        uint32_t before = 0, after = 0;
        GetBcdTimeOfDay(&before);
        window.requests.clear();
        OnDisplayTimerTick(displays);
        GetBcdTimeOfDay(&after);
        // The frame counts stand still, so these two clocks must stay quiet on every attempt, even
        // when the time of day moves on.
        EXPECT_FALSE(Meets(window.requests, kAreas.elapsedClock));
        EXPECT_FALSE(Meets(window.requests, kAreas.recordedClock));
        if (before == after) {
            EXPECT_TRUE(window.requests.empty());
            break;
        }
    }
}

TEST_F(StatusDisplayPanel, SliderShowsTheBandUntilReleased) {
    engine.settings.Squelch = 50;
    const int x = kAreas.graph.left + 40;
    SetSquelchBandShown(true, displays);
    Paint();
    // At 50 the band's edges are pinned to the pixel: white from top + 29 to top + 90, which is y
    // = 41 to y = 102, and black one row beyond on either side.
    EXPECT_EQ(window.At(x, kAreas.graph.top + 28), QColor(0, 0, 0));
    EXPECT_EQ(window.At(x, kAreas.graph.top + 29), QColor(255, 255, 255));
    EXPECT_EQ(window.At(x, kAreas.graph.top + 90), QColor(255, 255, 255));
    EXPECT_EQ(window.At(x, kAreas.graph.top + 91), QColor(0, 0, 0));

    SetSquelchBandShown(false, displays);
    Paint();
    // Row top + 60 lies inside the former band, so black here shows that it was erased.
    EXPECT_EQ(window.At(x, kAreas.graph.top + 60), QColor(0, 0, 0));
}

// The automatic squelch's threshold is shown as the band all the time, the
// slider's setting untouched; off again, the band waits for the slider.
TEST_F(StatusDisplayPanel, BandFollowsTheAutomaticSquelchsThreshold) {
    // 5 differs from every percentage expected below, so a result taken from the slider by mistake
    // would show.
    Settings().Squelch = 5;
    struct Case {
        double thresholdDb;
        int percent;
    };
    // The percentages match 100 * 10^(dB / 20): -6.02 dB gives about 50 and -20 dB gives 10. At
    // -90 dB the result rounds to 0, and 3 dB, about 141, is held at 100.
    for (const Case c : {Case{-6.02, 50}, Case{-20, 10}, Case{-90, 0}, Case{3, 100}})
        EXPECT_EQ(FollowAutoSquelchBand(true, c.thresholdDb, displays), c.percent) << c.thresholdDb;
    FollowAutoSquelchBand(true, -6.02, displays);  // 50%: as the slider's band at 50 above
    Paint();
    const int x = kAreas.graph.left + 40;
    EXPECT_EQ(window.At(x, kAreas.graph.top + 28), QColor(0, 0, 0));
    EXPECT_EQ(window.At(x, kAreas.graph.top + 29), QColor(255, 255, 255));
    EXPECT_EQ(window.At(x, kAreas.graph.top + 91), QColor(0, 0, 0));
    EXPECT_EQ(Settings().Squelch, 5);

    // The digits: a decimal where whole percents would hide the threshold.
    const std::pair<double, const char*> digits[] = {{-46.0, "0.5"}, {-90.0, "0.0"}, {-26.2, "4.9"},
                                                     {-20.0, "10"},  {-6.02, "50"},  {3.0, "100"}};
    // -26.2 dB is about 4.9 percent and keeps its decimal, while -20 dB is shown as plain 10.
    for (const auto& [thresholdDb, text] : digits) EXPECT_EQ(AutoSquelchDigits(thresholdDb), text) << thresholdDb;

    // With following off, the threshold passed in is ignored: the slider's 5 comes back and the
    // band disappears.
    EXPECT_EQ(FollowAutoSquelchBand(false, -6.02, displays), 5);
    Paint();
    EXPECT_EQ(window.At(x, kAreas.graph.top + 60), QColor(0, 0, 0));
    // A failed EXPECT does not end the test, so the default is put back even after a mismatch
    // above.
    Settings().Squelch = kKeySquelch.defaultValue;
}

}  // namespace
