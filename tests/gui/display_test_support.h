// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in for the status window's client area: a plain image that the
// displays' repaint requests accumulate on, painted the way a widget is
// (the requested region is erased, then painted with a clip) when the test
// says so.
#pragma once

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QRegion>

#include <functional>
#include <vector>

#include "ui/drawarea.h"

namespace displaytest {

inline const QColor kWindowBackground{212, 208, 200};

// One application for the whole test program; QPainter on a QImage and the
// palette want one.
inline void EnsureApplication() {
    if (QApplication::instance() != nullptr) return;
    static int argc = 1;
    static char name[] = "gui_tests";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
}

class FakeWindow : public RepaintTarget {
public:
    explicit FakeWindow(int width = 480, int height = 360) : screen(width, height, QImage::Format_RGB32) {
        EnsureApplication();
        screen.fill(kWindowBackground);
    }

    void RequestRepaint(const RECT& rect) override {
        requests.push_back(rect);
        pending += ToQRect(rect);
    }

    // Erases and paints what was asked for since the last paint.
    void Paint(const std::function<void(QPainter&, const RECT&)>& paint) { PaintRegion(pending, paint); }

    // A paint of `region` as the window system would ask for it (uncovered,
    // restored), whatever the displays asked for.
    void PaintRegion(QRegion region, const std::function<void(QPainter&, const RECT&)>& paint) {
        pending = QRegion();
        if (region.isEmpty()) return;
        QPainter p(&screen);
        p.setClipRegion(region);
        p.fillRect(region.boundingRect(), kWindowBackground);
        paint(p, FromQRect(region.boundingRect()));
    }

    QColor At(int x, int y) const { return QColor(screen.pixel(x, y)); }

    QImage screen;
    QRegion pending;
    std::vector<RECT> requests;
};

}  // namespace displaytest
