// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/clock.h"

#include <gtest/gtest.h>

#include <vector>

#include "display_test_support.h"
#include "platform/system.h"

namespace {

using displaytest::FakeWindow;
using displaytest::kWindowBackground;

// A colon bitmap is 15 pixels wide and as tall as a digit, so six digits and two colons need 6 *
// 40 + 2 * 15 = 270 pixels. At that width nothing is scaled.
constexpr int kDigitW = 40;
constexpr int kGlyphH = 55;

// Clocks made through Make belong to the fixture, which deletes them in TearDown. A test must not
// delete one itself, because DeleteClock ends the program on a handle that is already gone.
struct DigitClock : ::testing::Test {
    FakeWindow window;
    std::vector<HCLOCK> clocks;

    void SetUp() override { LoadClockBitmaps(); }
    void TearDown() override {
        for (HCLOCK c : clocks) DeleteClock(c);
        FreeClockBitmaps();
    }
    // The rectangle is taken by value so that a test can pass a temporary, although CreateClock
    // wants an address.
    HCLOCK Make(RECT rect, int digits = 6) {
        clocks.push_back(CreateClock(&window, &rect, digits));
        return clocks.back();
    }
    // The final 0 means not forced: repaints are requested for the digits that changed and no
    // others.
    void Set(HCLOCK c, uint32_t value) { SetClock(c, &value, 0); }
    void Paint(HCLOCK c) {
        window.Paint([&](QPainter& p, const RECT& update) { RefreshClock(c, p, update); });
    }
};

TEST_F(DigitClock, SlotsAreLaidEndToEndWithEachWidthRounded) {
    struct Case {
        int width;
        std::vector<int> slotWidths;
    };
    // Each slot is its natural width times width / 270, rounded by itself. At 132 a digit is 19.6,
    // so 20, and a colon 7.3, so 7; the sum is 6 * 20 + 2 * 7 = 134.
    const Case cases[] = {
        {270, {40, 40, 15, 40, 40, 15, 40, 40}},  // the glyphs' own widths
        {132, {20, 20, 7, 20, 20, 7, 20, 20}},  // ends two pixels past the rectangle
        {135, {20, 20, 8, 20, 20, 8, 20, 20}},  // a colon of exactly 7.5 rounds up
    };
    for (const Case& c : cases) {
        const RECT rect{100, 50, 100 + c.width, 80};
        const CLOCK* clock = GetClockAddress(Make(rect));
        int left = rect.left;
        // The running left edge makes each slot start exactly where the one before it ended, with
        // neither gap nor overlap.
        for (size_t i = 0; i < 8; ++i) {
            EXPECT_EQ(clock->slotRects[i].left, left) << "width " << c.width << " slot " << i;
            left += c.slotWidths[i];
            EXPECT_EQ(clock->slotRects[i].right, left) << "width " << c.width << " slot " << i;
            EXPECT_EQ(clock->slotRects[i].top, rect.top);
            EXPECT_EQ(clock->slotRects[i].bottom, rect.bottom);
        }
        EXPECT_EQ(clock->glyphs[2], kGlyphColon);
        EXPECT_EQ(clock->glyphs[5], kGlyphColon);
    }
}

// The centre of each segment in a digit's 40 x 55 bitmap.
struct SegmentPoint {
    char name;
    int x, y;
};
// Reading the coordinates: a is the top bar, g the middle and d the bottom; b and c are the upper
// and lower right uprights, f and e the upper and lower left.
constexpr SegmentPoint kSegmentCentres[] = {{'a', 17, 2}, {'b', 32, 14}, {'c', 32, 40}, {'d', 17, 52},
                                            {'e', 2, 40}, {'f', 2, 14},  {'g', 17, 27}};

TEST(DigitClockGlyphs, DigitsLightTheirSegmentsAndLeaveTheSpacingBlank) {
    displaytest::EnsureApplication();
    // The index is the digit and the letters are its lit segments. The shapes with variants are
    // pinned here: 6 has its top bar, 7 has no upper left upright and 9 has no bottom bar.
    const char* lit[10] = {"abcdef", "bc", "abdeg", "abcdg", "bcfg", "acdfg", "acdefg", "abc", "abcdefg", "abcfg"};
    for (int d = 0; d < 10; ++d) {
        // The ten digit resources must be numbered consecutively, since the digit is added to the
        // first one's number.
        const QImage g = LoadGlyphBitmap(kFirstDigitBitmapResource + d);
        ASSERT_EQ(g.size(), QSize(kDigitW, kGlyphH)) << d;
        ASSERT_EQ(g.depth(), 1);
        for (const SegmentPoint& s : kSegmentCentres) {
            const bool on = std::string(lit[d]).find(s.name) != std::string::npos;
            EXPECT_EQ(g.pixelIndex(s.x, s.y), on ? 1 : 0) << "digit " << d << " segment " << s.name;
        }
        // Columns 35 to 39 are the space between neighbouring digits; the slots touch, so the gap
        // has to be part of the bitmap.
        for (int y = 0; y < kGlyphH; ++y)
            for (int x = 35; x < kDigitW; ++x) ASSERT_EQ(g.pixelIndex(x, y), 0) << d;
    }
    // The bevelled top segment of 8, and the gap where it meets the uprights.
    const QImage eight = LoadGlyphBitmap(kFirstDigitBitmapResource + 8);
    // The bar loses one pixel at each end per row: row 0 inks columns 1 to 33 and row 4 inks
    // columns 5 to 29.
    for (int x = 0; x < kDigitW; ++x) {
        EXPECT_EQ(eight.pixelIndex(x, 0), x >= 1 && x <= 33 ? 1 : 0) << x;
        EXPECT_EQ(eight.pixelIndex(x, 4), x >= 5 && x <= 29 ? 1 : 0) << x;
        EXPECT_EQ(eight.pixelIndex(x, 27), x >= 1 && x <= 33 ? 1 : 0) << x;
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(eight.pixelIndex(i, i), 0) << "diagonal gap " << i;

    const QImage colon = LoadGlyphBitmap(kColonBitmapResource);
    ASSERT_EQ(colon.size(), QSize(15, kGlyphH));
    int ink = 0;
    for (int y = 0; y < kGlyphH; ++y)
        for (int x = 0; x < 15; ++x) {
            // Two squares of 5 x 5 pixels, centred in the 15 columns, which gives the 50 ink
            // pixels counted below.
            const bool inSquare = x >= 5 && x <= 9 && ((y >= 15 && y <= 19) || (y >= 35 && y <= 39));
            EXPECT_EQ(colon.pixelIndex(x, y), inSquare ? 1 : 0) << x << "," << y;
            ink += colon.pixelIndex(x, y);
        }
    EXPECT_EQ(ink, 50);
}

TEST_F(DigitClock, InkTakesTheClockColourAndTheRestKeepsTheWindow) {
    // At the natural size each glyph lands pixel for pixel.
    const RECT rect{10, 10, 280, 10 + kGlyphH};
    HCLOCK c = Make(rect);
    // The low six nibbles are the digits from left to right, so this shows 01:08:08. Slots 2 and 5
    // hold the colons, which puts the first 8 in slot 4.
    Set(c, 0x00010808);
    window.PaintRegion(ToQRect(rect), [&](QPainter& p, const RECT& update) { RefreshClock(c, p, update); });
    const QColor ink(0, 32, 64);
    const int slot1 = 10 + 40;
    const int colon = 10 + 80;
    const int slot4 = 10 + 40 + 40 + 15 + 40;  // shows 8: every segment
    // The points are the segment centres from the table above, moved by the slot's left edge and
    // the rectangle's top of 10.
    EXPECT_EQ(window.At(10 + 17, 10 + 2), ink);  // slot 0 shows 0: top segment
    EXPECT_EQ(window.At(10 + 17, 10 + 27), kWindowBackground);  // 0 has no middle segment
    EXPECT_EQ(window.At(slot1 + 32, 10 + 14), ink);  // 1: upper right
    EXPECT_EQ(window.At(slot1 + 17, 10 + 2), kWindowBackground);
    EXPECT_EQ(window.At(colon + 7, 10 + 17), ink);
    EXPECT_EQ(window.At(colon + 7, 10 + 27), kWindowBackground);
    EXPECT_EQ(window.At(slot4 + 17, 10 + 27), ink);

    // Drawn without erasing, a glyph changes only its ink pixels.
    const QColor underneath(90, 160, 30);
    // A colour that is neither the ink nor the window background, so a glyph that painted its
    // blank pixels would show.
    window.screen.fill(underneath);
    {
        QPainter p(&window.screen);
        RefreshClock(c, p, rect);
    }
    EXPECT_EQ(window.At(10 + 17, 10 + 27), underneath);
    EXPECT_EQ(window.At(10 + 17, 10 + 2), ink);
    EXPECT_EQ(window.At(slot4 + 17, 10 + 14), underneath);
    EXPECT_EQ(window.At(slot4 + 17, 10 + 27), ink);
}

TEST_F(DigitClock, ShrunkGlyphsStillShowEverySegment) {
    const RECT rect{0, 0, 132, 29};  // the window's clock size
    HCLOCK c = Make(rect);
    // Eights light all seven segments, so a segment lost in scaling costs ink in each digit slot.
    Set(c, 0x00888888);
    Paint(c);
    const QColor ink(0, 32, 64);
    const CLOCK* clock = GetClockAddress(c);
    for (int slot : {0, 1, 3, 4, 6, 7}) {
        const RECT& s = clock->slotRects[slot];
        int inked = 0;
        for (int y = s.top; y < s.bottom; ++y)
            for (int x = s.left; x < s.right; ++x) inked += window.At(x, y) == ink;
        // A digit slot here is 20 x 29 = 580 pixels, so more than 145 of them must be ink.
        EXPECT_GT(inked, (s.right - s.left) * (s.bottom - s.top) / 4) << slot;
        EXPECT_EQ(window.At((s.left + s.right) / 2, s.top + 1), ink) << "top segment, slot " << slot;
    }
}

TEST_F(DigitClock, RepaintsOnlyTheDigitsThatChanged) {
    const RECT rect{0, 0, 270, kGlyphH};
    HCLOCK c = Make(rect);
    const CLOCK* clock = GetClockAddress(c);
    Set(c, 0x00095959);
    window.requests.clear();

    // From 09:59:59 to 10:00:00 all six digits differ, hence six requests.
    Set(c, 0x00100000);
    ASSERT_EQ(window.requests.size(), 6u);
    for (const RECT& r : window.requests) {
        EXPECT_NE(r.left, clock->slotRects[2].left);  // never a colon
        EXPECT_NE(r.left, clock->slotRects[5].left);
    }
    window.requests.clear();

    Set(c, 0x00100001);
    ASSERT_EQ(window.requests.size(), 1u);
    EXPECT_EQ(window.requests[0].left, clock->slotRects[7].left);
    EXPECT_EQ(window.requests[0].right, clock->slotRects[7].right);
    window.requests.clear();

    Set(c, 0x00100001);  // unchanged: a display tick costs nothing
    EXPECT_TRUE(window.requests.empty());

    const uint32_t same = 0x00100001;
    SetClock(c, &same, 1);  // forced: every digit, still no colon
    EXPECT_EQ(window.requests.size(), 6u);
}

TEST_F(DigitClock, FewerDigitsShowTheLowNibbles) {
    HCLOCK c = Make(RECT{0, 0, 95, kGlyphH}, 3);  // "00:0"
    // With three digits the nibbles 6, 7 and 8 are shown and the higher ones are dropped. The
    // colon still follows the second digit from the left.
    Set(c, 0x12345678);
    const CLOCK* clock = GetClockAddress(c);
    EXPECT_EQ(clock->glyphs[0], 6);
    EXPECT_EQ(clock->glyphs[1], 7);
    EXPECT_EQ(clock->glyphs[2], kGlyphColon);
    EXPECT_EQ(clock->glyphs[3], 8);
}

void UseDeletedClock(int operation) {
    LoadClockBitmaps();
    RECT rect{0, 0, 270, 55};
    // This clock stays registered, which is why the DeleteClock message reports a count of 1 after
    // the other has gone.
    HCLOCK keep = CreateClock(nullptr, &rect, 6);
    HCLOCK gone = CreateClock(nullptr, &rect, 6);
    DeleteClock(gone);
    uint32_t value = 0;
    QImage image(10, 10, QImage::Format_RGB32);
    QPainter p(&image);
    switch (operation) {
    case 0: SetClock(gone, &value, 0); break;
    case 1: RefreshClock(gone, p, rect); break;
    case 2: GetClockAddress(gone); break;
    case 3: DeleteClock(gone); break;
    default: break;
    }
    (void)keep;
}

TEST(DigitClockDeathTest, BadHandleEndsTheProgramWithTheOperationsText) {
    displaytest::EnsureApplication();
    // In this style each death test statement runs in a freshly started copy of the test program,
    // not in a bare fork of a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto fatal = ::testing::ExitedWithCode(kFatalAppExitCode);
    EXPECT_EXIT(UseDeletedClock(0), fatal, "SetClock\\(\\): Bad Clock Handle");
    EXPECT_EXIT(UseDeletedClock(1), fatal, "RefreshClock\\(\\): Bad Clock Handle");
    EXPECT_EXIT(UseDeletedClock(2), fatal, "GetClockAddress\\(\\): Bad Clock Handle");
    EXPECT_EXIT(UseDeletedClock(3), fatal, "DeleteClock\\(\\): Bad Clock Handle '[0-9A-F]{8,}'\\.\ncount = '1'");
    // Never created, with an empty registry.
    uint32_t value = 0;
    // The object exists but was not made by CreateClock, so a valid address alone does not make a
    // handle good.
    CLOCK stray;
    EXPECT_EXIT(SetClock(&stray, &value, 0), fatal, "SetClock\\(\\): Bad Clock Handle");
}

}  // namespace
