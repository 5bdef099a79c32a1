// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/clock.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <string>

#include "platform/system.h"

namespace {

// Turns a 32-bit value into a row of drawn digits. LoadClockBitmaps parses the compiled-in glyphs
// and prepares their coloured forms; CreateClock measures those bitmaps to lay out its slots, so
// the table has to be loaded before it runs. SetClock only stores glyph codes and requests
// repaints; the pixels come later, when RefreshClock passes the slots that need painting to
// DrawClockSlot. A handle is valid from the moment CreateClock puts the clock in the shared
// registry until DeleteClock takes it out.
struct GlyphResource {
    int resourceId;
    const char* pbm;  // plain PBM (P1): 1 is ink
};

constexpr GlyphResource kGlyphResources[] = {
#include "resources/clock_glyphs.inc"
};

constexpr int kBitsPerNibble = 4;
constexpr int kTopNibbleShift = 28;
constexpr uint32_t kNibbleMask = 0xF;
constexpr uint8_t kLargestDigit = 9;
constexpr QRgb kPaperColour = 0xFF000000;  // colour 0 of a glyph: black
constexpr QRgb kInkColour = 0xFFFFFFFF;  // colour 1: white, the ink

// Plain PBM: magic "P1", width, height, then one 0/1 per pixel with any
// whitespace between. A glyph that does not parse comes back null.
QImage ParsePlainPbm(const char* text) {
    std::istringstream in(text);
    std::string magic;
    int width = 0;
    int height = 0;
    if (!(in >> magic >> width >> height) || magic != "P1" || width <= 0 || height <= 0) return {};
    QImage image(width, height, QImage::Format_Mono);
    image.setColorTable({kPaperColour, kInkColour});
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            char bit = 0;
            // Reading a char skips whitespace, so "0110" and "0 1 1 0" give the same pixels. Data
            // that ends early, or any other character, rejects the whole glyph.
            if (!(in >> bit) || (bit != '0' && bit != '1')) return {};
            image.setPixel(x, y, bit == '1' ? 1 : 0);
        }
    }
    return image;
}

// A null glyph has size 0 by 0 and so yields a null form, which DrawClockSlot skips.
QImage InkedForm(const QImage& glyph) {
    QImage inked(glyph.size(), QImage::Format_ARGB32_Premultiplied);
    inked.fill(Qt::transparent);
    for (int y = 0; y < glyph.height(); ++y)
        for (int x = 0; x < glyph.width(); ++x)
            if (glyph.pixelIndex(x, y) == 1) inked.setPixel(x, y, kClockInkColour.rgba());
    return inked;
}

bool IsRegistered(HCLOCK clock) {
    QUEUE& registry = ClockRegistry();
    return registry.GetCount() != 0 && registry.IsOnQueue(clock) != 0;
}

void CheckHandle(HCLOCK clock, const char* text) {
    if (!IsRegistered(clock)) FatalAppExit(text);
}

// Each slot width is rounded by itself, halves up.
int32_t RoundedWidth(float width) { return static_cast<int32_t>(std::floor(width + 0.5)); }

}  // namespace

// The shift brings the leftmost digit's nibble to the top of the word: one digit needs 7 nibbles
// (28 bits), eight need none.
const CLOCKFORMAT kClockFormats[kClockMaxDigits + 1] = {
    {0, "", 8},        {0, "0", 7},        {0, "00", 6},         {1, "00:0", 5},        {1, "00:00", 4},
    {2, "00:00:0", 3}, {2, "00:00:00", 2}, {3, "00:00:00:0", 1}, {3, "00:00:00:00", 0},
};

ClockGlyphs& ClockGlyphTable() {
    static ClockGlyphs table;
    return table;
}

QImage LoadGlyphBitmap(int resourceId) {
    for (const GlyphResource& r : kGlyphResources)
        if (r.resourceId == resourceId) return ParsePlainPbm(r.pbm);
    return {};
}

void LoadClockBitmaps(ClockGlyphs& table) {
    // Digit d comes from resource 156 + d, so 9 is 165. The colon's id comes before the digits',
    // but its glyph goes last, at index 10.
    for (int d = 0; d < kGlyphColon; ++d)
        table.bitmaps[static_cast<size_t>(d)] = LoadGlyphBitmap(kFirstDigitBitmapResource + d);
    table.bitmaps[kGlyphColon] = LoadGlyphBitmap(kColonBitmapResource);
    for (size_t g = 0; g < kGlyphCount; ++g) table.inked[g] = InkedForm(table.bitmaps[g]);
    table.loaded = true;
}

void FreeClockBitmaps(ClockGlyphs& table) { table = ClockGlyphs{}; }

HCLOCK CreateClock(RepaintTarget* window, const RECT* rect, int32_t digits, const ClockGlyphs& table) {
    // The format table has rows for 1-8 digits only; anything else would
    // index past it and past the slot arrays.
    if (digits < 1 || digits > kClockMaxDigits) FatalAppExit("CreateClock(): Bad Digit Count");

    // The record is constructed inside a raw block, so DeleteClock has to run the destructor and
    // free the block as two steps; plain delete would not match.
    void* block = std::calloc(1, sizeof(CLOCK));
    if (block == nullptr) FatalAppExit("Out of global storage during CreateClock");
    CLOCK* c = new (block) CLOCK{};
    c->bounds = *rect;
    c->storage = block;
    c->self = c;
    c->window = window;

    // The glyph of 0 stands for the width of every digit.
    const double digitWidth = table.bitmaps[0].width();
    const double colonWidth = table.bitmaps[kGlyphColon].width();
    const CLOCKFORMAT& format = kClockFormats[digits];
    c->digits = digits;
    c->colons = format.colons;
    c->pattern = format.pattern;

    const double width = RectWidth(c->bounds);
    // With digits 20 wide and colons 10, eight digits and three colons are naturally 190 wide; a
    // rectangle of 380 gives scale 2, so slots of 40 and 20. This sum is the divisor below, so it
    // must not be 0.
    const double natural = digits * digitWidth + c->colons * colonWidth;
    const double scale = width / natural;
    const float digitSlotWidth = static_cast<float>(digits * digitWidth * scale / digits);
    // Clocks of one to three digits, and of four with their colon, differ here: without a colon
    // the division would be 0 by 0.
    const float colonSlotWidth = c->colons > 0 ? static_cast<float>(c->colons * colonWidth * scale / c->colons) : 0.0f;

    const int slotCount = digits + c->colons;
    for (int i = 0; i < slotCount; ++i) {
        RECT& s = c->slotRects[i];
        s.top = c->bounds.top;
        s.bottom = c->bounds.bottom;
        // Each slot starts where the one before ends, which leaves no gaps, but rounding adds up:
        // two digits in a width of 21 take 11 each and end at 22.
        s.left = i == 0 ? c->bounds.left : c->slotRects[i - 1].right;
        const bool isColon = c->pattern[i] == ':';
        // Digits start as glyph 0, so an unforced SetClock requests no repaint for a digit whose
        // first value is 0.
        c->glyphs[i] = isColon ? kGlyphColon : 0;
        s.right = s.left + RoundedWidth(isColon ? colonSlotWidth : digitSlotWidth);
    }

    ClockRegistry().Enq(&c->link);
    return c->self;
}

CLOCK* GetClockAddress(HCLOCK clock) {
    CheckHandle(clock, "GetClockAddress(): Bad Clock Handle");
    return clock;
}

void SetClock(HCLOCK clock, const uint32_t* value, int32_t force) {
    CheckHandle(clock, "SetClock(): Bad Clock Handle");
    CLOCK* c = GetClockAddress(clock);

    // With six digits, 0x00123456 moves left by 8 bits to 0x12345600, and the loop then takes 1,
    // 2, 3 and so on from the top.
    uint32_t shifted = *value << (kBitsPerNibble * kClockFormats[c->digits].shift);
    int slot = 0;
    for (int d = 0; d < c->digits; ++d, ++slot) {
        // One step is enough: no pattern has two colons in a row, and a digit follows each colon.
        if (c->glyphs[slot] == kGlyphColon) ++slot;
        const uint32_t nibble = (shifted >> kTopNibbleShift) & kNibbleMask;
        // Nibbles A to F become the blank code, which lies past the glyph table and which
        // DrawClockSlot refuses.
        const uint8_t glyph = nibble <= kLargestDigit ? static_cast<uint8_t>(nibble) : kGlyphBlank;
        if (glyph != c->glyphs[slot] || force != 0) {
            c->glyphs[slot] = glyph;
            // Without a window the new glyph is still stored and shows at the next RefreshClock.
            if (c->window != nullptr) c->window->RequestRepaint(c->slotRects[slot]);
        }
        shifted <<= kBitsPerNibble;
    }
}

void RefreshClock(HCLOCK clock, QPainter& painter, const RECT& update, const ClockGlyphs& table) {
    CheckHandle(clock, "RefreshClock(): Bad Clock Handle");
    const CLOCK* c = GetClockAddress(clock);
    const int slotCount = c->digits + c->colons;
    for (int i = 0; i < slotCount; ++i)
        if (RectsMeet(c->slotRects[i], update)) DrawClockSlot(c->glyphs[i], painter, &c->slotRects[i], table);
}

void DrawClockSlot(uint8_t glyph, QPainter& painter, const RECT* slot, const ClockGlyphs& table) {
    if (glyph >= kGlyphCount) return;
    const QImage& inked = table.inked[glyph];
    const int width = RectWidth(*slot);
    const int height = RectHeight(*slot);
    if (inked.isNull() || width <= 0 || height <= 0) return;
    // Nearest-pixel stretch in both directions, as the glyph follows the
    // slot's shape; transparent paper leaves the window's pixels alone.
    const QImage stretched = inked.size() == QSize(width, height)
        ? inked
        : inked.scaled(width, height, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // Only ink is painted, so a former digit has to be cleared from the window before this, or it
    // would show through.
    painter.drawImage(QPoint(slot->left, slot->top), stretched);
    painter.restore();
}

void DeleteClock(HCLOCK clock) {
    if (!IsRegistered(clock)) {
        char text[96];
        std::snprintf(text, sizeof text, "DeleteClock(): Bad Clock Handle '%08" PRIXPTR "'.\ncount = '%d'",
                      reinterpret_cast<uintptr_t>(clock), static_cast<int>(ClockRegistry().GetCount()));
        FatalAppExit(text);
    }
    CLOCK* c = GetClockAddress(clock);
    // The registry links clocks through this member, so it must let go before the record is
    // destroyed.
    ClockRegistry().Deq(&c->link);
    // Read before the destructor runs, since the pointer is kept inside the record itself.
    void* block = c->storage;
    c->~CLOCK();
    std::free(block);
}
