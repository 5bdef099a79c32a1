// SPDX-License-Identifier: GPL-3.0-or-later
// Draws the digit clock's glyphs and prints them as the resource table that
// ui/clock.cpp compiles in (resources/clock_glyphs.inc): for each glyph its
// resource id and a plain PBM (P1) image in which 1 is ink.
//
//   make_clock_glyphs > resources/clock_glyphs.inc
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kDigitWidth = 40;
constexpr int kColonWidth = 15;
constexpr int kGlyphHeight = 55;
constexpr int kSegmentThickness = 5;
constexpr int kInkRight = 34;  // last inked column of a digit; 35-39 space the next glyph
constexpr int kMiddleRow = 27;
constexpr int kUpperVerticalTop = 5;
constexpr int kUpperVerticalBottom = 23;
constexpr int kColonSquareLeft = 5;
constexpr int kColonSquareTops[] = {15, 35};
constexpr int kFirstDigitResource = 156;
constexpr int kColonResource = 155;

using Bitmap = std::vector<std::string>;  // rows of '0' and '1'

Bitmap Blank(int width) { return Bitmap(kGlyphHeight, std::string(static_cast<size_t>(width), '0')); }

void Ink(Bitmap& b, int row, int firstColumn, int lastColumn) {
    for (int c = firstColumn; c <= lastColumn; ++c) b[static_cast<size_t>(row)][static_cast<size_t>(c)] = '1';
}

// A horizontal segment along the top (down = +1) or bottom (down = -1) edge:
// widest on the outside, a 45-degree bevel at each end, so it meets the
// vertical segments with a one-pixel diagonal gap.
void EdgeSegment(Bitmap& b, int outerRow, int down) {
    for (int i = 0; i < kSegmentThickness; ++i) Ink(b, outerRow + down * i, 1 + i, kInkRight - 1 - i);
}

// The middle segment: widest on its centre row, bevelled above and below.
void MiddleSegment(Bitmap& b) {
    const int half = kSegmentThickness / 2;
    for (int i = -half; i <= half; ++i) {
        const int inset = i < 0 ? -i : i;
        Ink(b, kMiddleRow + i, 1 + inset, kInkRight - 1 - inset);
    }
}

void VerticalSegment(Bitmap& b, int leftColumn, int topRow, int bottomRow) {
    for (int r = topRow; r <= bottomRow; ++r) Ink(b, r, leftColumn, leftColumn + kSegmentThickness - 1);
}

// Segments a-g as bits 0-6, lit per digit.
constexpr unsigned kSegA = 1, kSegB = 2, kSegC = 4, kSegD = 8, kSegE = 16, kSegF = 32, kSegG = 64;
constexpr unsigned kDigitSegments[10] = {
    kSegA | kSegB | kSegC | kSegD | kSegE | kSegF,  // 0
    kSegB | kSegC,  // 1
    kSegA | kSegB | kSegD | kSegE | kSegG,  // 2
    kSegA | kSegB | kSegC | kSegD | kSegG,  // 3
    kSegB | kSegC | kSegF | kSegG,  // 4
    kSegA | kSegC | kSegD | kSegF | kSegG,  // 5
    kSegA | kSegC | kSegD | kSegE | kSegF | kSegG,  // 6
    kSegA | kSegB | kSegC,  // 7
    kSegA | kSegB | kSegC | kSegD | kSegE | kSegF | kSegG,  // 8
    kSegA | kSegB | kSegC | kSegF | kSegG,  // 9
};

Bitmap Digit(int d) {
    const int bottomRow = kGlyphHeight - 1;
    const int rightVerticalLeft = kInkRight - (kSegmentThickness - 1);
    const int lowerTop = bottomRow - kUpperVerticalBottom;  // the lower half mirrors the upper
    const int lowerBottom = bottomRow - kUpperVerticalTop;
    Bitmap b = Blank(kDigitWidth);
    const unsigned s = kDigitSegments[d];
    if (s & kSegA) EdgeSegment(b, 0, +1);
    if (s & kSegB) VerticalSegment(b, rightVerticalLeft, kUpperVerticalTop, kUpperVerticalBottom);
    if (s & kSegC) VerticalSegment(b, rightVerticalLeft, lowerTop, lowerBottom);
    if (s & kSegD) EdgeSegment(b, bottomRow, -1);
    if (s & kSegE) VerticalSegment(b, 0, lowerTop, lowerBottom);
    if (s & kSegF) VerticalSegment(b, 0, kUpperVerticalTop, kUpperVerticalBottom);
    if (s & kSegG) MiddleSegment(b);
    return b;
}

Bitmap Colon() {
    Bitmap b = Blank(kColonWidth);
    for (int top : kColonSquareTops)
        for (int r = top; r < top + kSegmentThickness; ++r)
            Ink(b, r, kColonSquareLeft, kColonSquareLeft + kSegmentThickness - 1);
    return b;
}

void Print(int resourceId, const Bitmap& b) {
    std::printf("{%d, R\"PBM(P1\n%zu %zu\n", resourceId, b[0].size(), b.size());
    for (const std::string& row : b) std::printf("%s\n", row.c_str());
    std::printf(")PBM\"},\n");
}

}  // namespace

int main() {
    std::printf("// SPDX-License-Identifier: GPL-3.0-or-later\n");
    std::printf("// The digit clock's glyphs, made by tools/make_clock_glyphs; do not edit by hand.\n");
    std::printf("// Each entry: the bitmap resource id, then a plain PBM image (1 is ink).\n");
    Print(kColonResource, Colon());
    for (int d = 0; d < 10; ++d) Print(kFirstDigitResource + d, Digit(d));
    return 0;
}
