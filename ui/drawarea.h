// SPDX-License-Identifier: GPL-3.0-or-later
// What the drawn displays (level graph, squelch bar, record lamp, digit
// clocks) share: a window rectangle with an exclusive right and bottom, and
// the window they ask for repaints.
#pragma once

#include <QRect>

#include <cstdint>

// Left, top, right, bottom in a window's client coordinates; right and
// bottom lie just outside the area, so width = right - left.
struct RECT {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

inline int32_t RectWidth(const RECT& r) { return r.right - r.left; }
inline int32_t RectHeight(const RECT& r) { return r.bottom - r.top; }
inline QRect ToQRect(const RECT& r) { return QRect(r.left, r.top, RectWidth(r), RectHeight(r)); }
inline RECT FromQRect(const QRect& q) { return RECT{q.left(), q.top(), q.left() + q.width(), q.top() + q.height()}; }
inline bool RectsMeet(const RECT& a, const RECT& b) { return ToQRect(a).intersects(ToQRect(b)); }

// The window that shows the displays. Drawing only happens while the window
// paints, so a display that has something new to show asks for a repaint of
// its rectangle (QWidget::update), and the paint draws it from the display's
// state. The background under the rectangle is erased by the paint first.
class RepaintTarget {
public:
    virtual ~RepaintTarget() = default;
    virtual void RequestRepaint(const RECT& rect) = 0;
};
