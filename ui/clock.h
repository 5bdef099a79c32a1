// SPDX-License-Identifier: GPL-3.0-or-later
// Digit clocks: rows of large seven-segment digits with colons between pairs,
// drawn from monochrome glyph bitmaps onto a rectangle of a window. A clock
// shows the low nibbles of a 32-bit value (a BCD time for HH:MM:SS) and asks
// its window to repaint only the digits that changed.
#pragma once

#include <QColor>
#include <QImage>
#include <QPainter>

#include <array>
#include <cstddef>
#include <cstdint>

#include "signal/queue.h"
#include "ui/drawarea.h"

inline constexpr int kClockMaxDigits = 8;
inline constexpr int kClockMaxSlots = 11;  // 8 digits and 3 colons
inline constexpr uint8_t kGlyphColon = 10;
inline constexpr uint8_t kGlyphBlank = 11;  // a nibble above 9: nothing is drawn
inline constexpr int kGlyphCount = 11;  // digits 0-9 and the colon
inline constexpr int kColonBitmapResource = 155;
inline constexpr int kFirstDigitBitmapResource = 156;
inline const QColor kClockInkColour{0, 32, 64};

struct CLOCKFORMAT {
    int32_t colons;
    const char* pattern;  // one character per slot: '0' a digit, ':' a colon
    int32_t shift;  // nibbles SetClock moves the value left: 8 - digits
};

// Indexed by digit count; row 0 is unused.
extern const CLOCKFORMAT kClockFormats[kClockMaxDigits + 1];

// One clock. The registry holds it by `link`, which must stay first: the
// handle is the record's address and the registry checks it as an item.
struct CLOCK {
    QUEUEITEM link;
    CLOCK* self = nullptr;  // the handle
    void* storage = nullptr;  // the block that holds this record
    int32_t digits = 0;
    int32_t colons = 0;
    RepaintTarget* window = nullptr;
    RECT bounds;  // the whole clock, window coordinates
    const char* pattern = nullptr;
    uint8_t glyphs[kClockMaxSlots] = {};  // glyph code shown in each slot
    RECT slotRects[kClockMaxSlots] = {};
};
static_assert(offsetof(CLOCK, link) == 0);

using HCLOCK = CLOCK*;

// The glyphs and their ink-coloured forms, shared by all clocks.
struct ClockGlyphs {
    bool loaded = false;
    std::array<QImage, kGlyphCount> bitmaps;  // monochrome; colour 1 (white) is ink
    std::array<QImage, kGlyphCount> inked;  // ink in the clock colour, transparent elsewhere
};
ClockGlyphs& ClockGlyphTable();

// Reads the compiled-in glyph bitmaps (resources 155-165).
void LoadClockBitmaps(ClockGlyphs& table = ClockGlyphTable());
void FreeClockBitmaps(ClockGlyphs& table = ClockGlyphTable());
// One of the compiled-in glyphs by resource id; a null image for an unknown id.
QImage LoadGlyphBitmap(int resourceId);

// A clock of `digits` (1-8) digits over `rect`; every digit shows 0.
HCLOCK CreateClock(RepaintTarget* window, const RECT* rect, int32_t digits,
                   const ClockGlyphs& table = ClockGlyphTable());
// Shows *value; asks for a repaint of each digit slot that changed (of every
// digit slot when `force` is not 0).
void SetClock(HCLOCK clock, const uint32_t* value, int32_t force);
// Draws the slots that meet `update` (the bounding rectangle of the paint
// in progress) with `painter`, which paints the clock's window.
void RefreshClock(HCLOCK clock, QPainter& painter, const RECT& update, const ClockGlyphs& table = ClockGlyphTable());
void DeleteClock(HCLOCK clock);
CLOCK* GetClockAddress(HCLOCK clock);
// Stretches one glyph onto the slot: ink takes the clock colour, every other
// pixel keeps what the window shows.
void DrawClockSlot(uint8_t glyph, QPainter& painter, const RECT* slot, const ClockGlyphs& table = ClockGlyphTable());
