// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/icons.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>

#include "resources/status_template.h"

namespace {

constexpr int kIconSizes[] = {16, 32, 48};

}  // namespace

// A round speaker grille: the program listens. Recording lights it red.
QImage DrawProgramIcon(int size, bool recording) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal edge = size / 16.0;
    const QRectF disc(edge, edge, size - 2 * edge, size - 2 * edge);
    p.setPen(QPen(QColor(40, 40, 40), edge));
    p.setBrush(recording ? QColor(220, 20, 20) : QColor(90, 100, 110));
    p.drawEllipse(disc);
    // Three arcs of a signal, in white.
    p.setPen(QPen(Qt::white, edge * 1.5, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    const QPointF centre = disc.center();
    for (int ring = 1; ring <= 3; ++ring) {
        const qreal r = ring * size / 10.0;
        p.drawArc(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r), -45 * 16, 90 * 16);
    }
    p.setBrush(Qt::white);
    p.drawEllipse(centre, edge, edge);
    p.end();
    return image;
}

QIcon LoadProgramIcon(int iconId) {
    QIcon icon;
    for (int size : kIconSizes) icon.addPixmap(QPixmap::fromImage(DrawProgramIcon(size, iconId == IDI_RECORDING)));
    return icon;
}
