/*
 * Draws small vector symbols picked by name and packs them into icons. The shapes are measured as
 * fractions of the largest centred square in the given box, so the same code serves a 9 pixel mark
 * and a 64 pixel icon. drawSymbol prepares pen and brush and picks a branch; the helpers above it
 * draw with that pen, apart from the exclamation mark, which sets its own. symbolIcon repeats the
 * drawing at several sizes, and trayIcon adds the choice of colour.
 */
#include "app/ui/Symbols.h"

#include <QPainterPath>
#include <QPolygonF>
#include <cmath>

namespace tessaline::app::ui {

QColor tintColor(Tint tint) {
    switch (tint) {
        case Tint::primary:
            return QColor(0x1d, 0x1d, 0x1f);
        case Tint::secondary:
            return QColor(0x6e, 0x6e, 0x73);
        case Tint::white:
            return Qt::white;
        case Tint::red:
            return QColor(0xff, 0x3b, 0x30);
        case Tint::orange:
            return QColor(0xff, 0x95, 0x00);
        case Tint::green:
            return QColor(0x34, 0xc7, 0x59);
        case Tint::blue:
            return QColor(0x00, 0x7a, 0xff);
    }
    // Reached only by a value outside the listed tints. Having no default case lets the compiler
    // warn when a tint is added but not handled.
    return Qt::black;
}

namespace {

// Two arcs with an arrow head each. Qt counts angles in sixteenths of a degree, counterclockwise
// from the right, so the arcs run from 30 to 170 and from 210 to 350 degrees and leave gaps of 40
// at the sides. The inset of 1.5 pen widths gives the heads room.
void circularArrows(QPainter& p, const QRectF& r, double w) {
    const QRectF ring = r.adjusted(w * 1.5, w * 1.5, -w * 1.5, -w * 1.5);
    p.drawArc(ring, 30 * 16, 140 * 16);
    p.drawArc(ring, 210 * 16, 140 * 16);
    const double a = w * 1.6;
    // 0.52 radians is about 30 degrees, which puts the tips at about 150 and 330 degrees, opposite
    // each other on the ring. y grows downwards, so the minus means up.
    const QPointF top(ring.center().x() - ring.width() / 2 * std::cos(0.52),
                      ring.center().y() - ring.height() / 2 * std::sin(0.52));
    const QPointF bottom(ring.center().x() + ring.width() / 2 * std::cos(0.52),
                         ring.center().y() + ring.height() / 2 * std::sin(0.52));
    p.drawLine(top, top + QPointF(a, -a * 0.2));
    p.drawLine(top, top + QPointF(a * 0.1, a));
    p.drawLine(bottom, bottom + QPointF(-a, a * 0.2));
    p.drawLine(bottom, bottom + QPointF(-a * 0.1, -a));
}

// Replaces the painter's pen and does not put it back; drawSymbol's final restore does. Anything
// drawn after it would use this pen, so the callers draw it last. For h 10 the stroke runs from
// 4.5 above c to 1 below, with the dot 4.2 below.
void exclamation(QPainter& p, const QPointF& c, double h, double w, const QColor& color) {
    QPen pen(color, w, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    p.drawLine(QPointF(c.x(), c.y() - h * 0.45), QPointF(c.x(), c.y() + h * 0.1));
    // The round cap makes a single point a round dot as wide as the pen.
    p.drawPoint(QPointF(c.x(), c.y() + h * 0.42));
}

// An open line with the current pen: down to the low corner at 0.44 of the width, then up to the
// right.
void check(QPainter& p, const QRectF& r) {
    QPolygonF mark;
    mark << QPointF(r.left() + r.width() * 0.28, r.top() + r.height() * 0.52)
         << QPointF(r.left() + r.width() * 0.44, r.top() + r.height() * 0.68)
         << QPointF(r.left() + r.width() * 0.72, r.top() + r.height() * 0.34);
    p.drawPolyline(mark);
}

// Shaft and head share their end at 0.68 of the height. With toLine a bar follows at 0.82, clear
// of the tip.
void downArrow(QPainter& p, const QRectF& r, bool toLine) {
    const double x = r.center().x();
    p.drawLine(QPointF(x, r.top() + r.height() * 0.25), QPointF(x, r.top() + r.height() * 0.68));
    p.drawLine(QPointF(x - r.width() * 0.18, r.top() + r.height() * 0.5),
               QPointF(x, r.top() + r.height() * 0.68));
    p.drawLine(QPointF(x + r.width() * 0.18, r.top() + r.height() * 0.5),
               QPointF(x, r.top() + r.height() * 0.68));
    if (toLine) {
        p.drawLine(QPointF(r.left() + r.width() * 0.25, r.top() + r.height() * 0.82),
                   QPointF(r.right() - r.width() * 0.25, r.top() + r.height() * 0.82));
    }
}

}  // namespace

// Saving and restoring the painter lets callers keep their pen, brush and transform around the
// call. A name that matches no branch still draws something, a small dot.
void drawSymbol(QPainter& p, const std::string& symbol, const QRectF& box, const QColor& color) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(box.width(), box.height());
    // The box need not be square: one of 20 by 10 gives a square of side 10 that starts 5 from the
    // left.
    const QRectF r(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    // A tenth of the side, so 2 for a side of 20, but at least 1 so that lines in small symbols do
    // not fade.
    const double w = std::max(1.0, side / 10);
    const QPen pen(color, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // A stroke lies half on each side of its path, so outlines move in by half the pen to stay
    // within the square.
    const QRectF inner = r.adjusted(w / 2, w / 2, -w / 2, -w / 2);
    const bool filled = symbol.ends_with(".fill");
    // A white disc (on a banner) carries its mark as a shade, not white on white.
    const QColor onFill = color == QColor(Qt::white) ? QColor(0, 0, 0, 110) : QColor(Qt::white);

    // Draws the disc and then the mark. A filled disc needs a contrasting mark, so the pen changes
    // in between; an outlined one has both in the same colour. The colour is also passed on for
    // marks that build a pen of their own, while the others ignore it.
    auto discWith = [&](auto&& drawMark) {
        if (filled) {
            p.setBrush(color);
            p.drawEllipse(inner);
            p.setBrush(Qt::NoBrush);
            p.setPen(QPen(onFill, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            drawMark(onFill);
        } else {
            p.drawEllipse(inner);
            drawMark(color);
        }
    };

    if (symbol == "checkmark.circle" || symbol == "checkmark.circle.fill") {
        discWith([&](const QColor&) { check(p, r); });
    } else if (symbol == "exclamationmark.circle.fill") {
        discWith([&](const QColor& c) { exclamation(p, r.center(), side * 0.6, w * 1.2, c); });
    } else if (symbol == "exclamationmark.triangle" || symbol == "exclamationmark.triangle.fill") {
        QPolygonF triangle;
        // The corners move in by a full pen width, which leaves room for the round joins.
        triangle << QPointF(r.center().x(), r.top() + w) << QPointF(r.right() - w, r.bottom() - w)
                 << QPointF(r.left() + w, r.bottom() - w);
        if (filled)
            p.setBrush(color);
        p.drawPolygon(triangle);
        // Sits a tenth of the side below the centre, where the triangle is wider.
        exclamation(p, QPointF(r.center().x(), r.center().y() + side * 0.1), side * 0.5, w,
                    filled ? onFill : color);
    } else if (symbol == "arrow.down.circle" || symbol == "arrow.down.circle.fill") {
        discWith([&](const QColor&) { downArrow(p, r, false); });
    } else if (symbol == "arrow.down.to.line") {
        downArrow(p, r, true);
    } else if (symbol == "arrow.up.circle.fill") {
        // The down arrow turned by half a circle. The transforms apply to points in reverse order:
        // the centre goes to the origin, the turn follows, then the centre goes back.
        discWith([&](const QColor&) {
            p.save();
            p.translate(r.center());
            p.rotate(180);
            p.translate(-r.center());
            downArrow(p, r, false);
            p.restore();
        });
    } else if (symbol == "arrow.triangle.2.circlepath" ||
               symbol == "exclamationmark.arrow.triangle.2.circlepath") {
        circularArrows(p, r, w);
        if (symbol.starts_with("exclamationmark"))
            exclamation(p, r.center(), side * 0.4, w, color);
    } else if (symbol == "arrow.counterclockwise") {
        const QRectF ring = r.adjusted(w * 2, w * 2, -w * 2, -w * 2);
        // Runs from 100 degrees through 290 to 30, leaving a gap of 70 at the upper right. The
        // head's tip lies near the start of the arc, just left of the top, and opens to the right,
        // so it points counterclockwise.
        p.drawArc(ring, 100 * 16, 290 * 16);
        const QPointF start(ring.center().x() - ring.width() * 0.1, ring.top());
        p.drawLine(start, start + QPointF(w * 1.8, -w * 1.4));
        p.drawLine(start, start + QPointF(w * 1.8, w * 1.4));
    } else if (symbol == "folder") {
        // The upper edge drops from 0.25 to 0.35 of the side between 0.4 and 0.5 of the width,
        // which forms the tab.
        QPainterPath path;
        path.moveTo(r.left() + w, r.top() + side * 0.25);
        path.lineTo(r.left() + side * 0.4, r.top() + side * 0.25);
        path.lineTo(r.left() + side * 0.5, r.top() + side * 0.35);
        path.lineTo(r.right() - w, r.top() + side * 0.35);
        path.lineTo(r.right() - w, r.bottom() - side * 0.18);
        path.lineTo(r.left() + w, r.bottom() - side * 0.18);
        path.closeSubpath();
        p.drawPath(path);
    } else if (symbol == "globe") {
        p.drawEllipse(inner);
        p.drawEllipse(QRectF(r.center().x() - side * 0.2, inner.top(), side * 0.4, inner.height()));
        p.drawLine(QPointF(inner.left(), r.center().y()), QPointF(inner.right(), r.center().y()));
    } else if (symbol == "gear") {
        p.drawEllipse(r.center(), side * 0.16, side * 0.16);
        // Eight teeth, 45 degrees apart. They begin at 0.28, just inside the ring of radius 0.3
        // drawn below, so no gap shows between them and it.
        for (int i = 0; i < 8; ++i) {
            const double angle = i * M_PI / 4;
            p.drawLine(r.center() + QPointF(std::cos(angle), std::sin(angle)) * side * 0.28,
                       r.center() + QPointF(std::cos(angle), std::sin(angle)) * side * 0.44);
        }
        p.drawEllipse(r.center(), side * 0.3, side * 0.3);
    } else if (symbol == "rectangle.portrait.and.arrow.right") {
        p.drawRect(QRectF(r.left() + w, r.top() + side * 0.15, side * 0.45, side * 0.7));
        const double y = r.center().y();
        // The shaft begins inside the rectangle and crosses its right edge. For a side of 20 with
        // pen 2, the rectangle spans 2 to 11 and the shaft 7 to 18.
        p.drawLine(QPointF(r.left() + side * 0.35, y), QPointF(r.right() - w, y));
        p.drawLine(QPointF(r.right() - w, y), QPointF(r.right() - side * 0.25, y - side * 0.15));
        p.drawLine(QPointF(r.right() - w, y), QPointF(r.right() - side * 0.25, y + side * 0.15));
    } else if (symbol == "info.circle") {
        p.drawEllipse(inner);
        p.drawLine(QPointF(r.center().x(), r.center().y() - side * 0.05),
                   QPointF(r.center().x(), r.bottom() - side * 0.25));
        p.drawPoint(QPointF(r.center().x(), r.top() + side * 0.3));
    } else if (symbol == "person.badge.key") {
        p.drawEllipse(
            QRectF(r.left() + side * 0.15, r.top() + side * 0.1, side * 0.35, side * 0.35));
        // Just the upper half of the ellipse is drawn, as shoulders. Its box reaches below the
        // square, but the visible arc ends at 0.85 of the side.
        p.drawArc(QRectF(r.left() + w, r.top() + side * 0.5, side * 0.65, side * 0.7), 0, 180 * 16);
        // The key: a small ring, with the shaft below it on the ring's middle line, a quarter of
        // the side from the right.
        p.drawEllipse(QRectF(r.right() - side * 0.35, r.center().y(), side * 0.2, side * 0.2));
        p.drawLine(QPointF(r.right() - side * 0.25, r.center().y() + side * 0.2),
                   QPointF(r.right() - side * 0.25, r.bottom() - w));
    } else if (symbol == "xmark.circle") {
        p.drawEllipse(inner);
        const double d = side * 0.18;
        p.drawLine(r.center() + QPointF(-d, -d), r.center() + QPointF(d, d));
        p.drawLine(r.center() + QPointF(-d, d), r.center() + QPointF(d, -d));
    } else if (symbol == "lizard.fill") {
        // The application's mark: a lizard seen from above, head up.
        p.setBrush(color);
        // Head and body are fills without an outline; their ellipses overlap, so they join into
        // one shape. The pen comes back for the tail and the legs.
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRectF(r.center().x() - side * 0.12, r.top(), side * 0.24, side * 0.28));
        p.drawEllipse(
            QRectF(r.center().x() - side * 0.15, r.top() + side * 0.22, side * 0.3, side * 0.45));
        p.setPen(QPen(color, w * 1.3, Qt::SolidLine, Qt::RoundCap));
        QPainterPath tail;
        tail.moveTo(r.center().x(), r.top() + side * 0.62);
        tail.quadTo(r.center().x() + side * 0.3, r.bottom() - side * 0.1,
                    r.center().x() - side * 0.1, r.bottom());
        // With the brush still set, the area between the tail's curve and its chord would be
        // filled too.
        p.setBrush(Qt::NoBrush);
        p.drawPath(tail);
        // Two pairs of legs, at these fractions of the height. The outer ends are a tenth of the
        // side higher than where the legs leave the body.
        for (double y : {0.3, 0.58}) {
            const double top = r.top() + side * y;
            p.drawLine(QPointF(r.center().x() - side * 0.12, top),
                       QPointF(r.center().x() - side * 0.32, top - side * 0.1));
            p.drawLine(QPointF(r.center().x() + side * 0.12, top),
                       QPointF(r.center().x() + side * 0.32, top - side * 0.1));
        }
    } else {
        p.setBrush(color);
        p.drawEllipse(r.center(), side * 0.2, side * 0.2);
    }
    p.restore();
}

// Each size is drawn afresh, not scaled from one picture, so pen widths fit the size and lines
// stay sharp. Pixmaps need a running GUI application.
QIcon symbolIcon(const std::string& symbol, const QColor& color) {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        // A new pixmap has undefined content, and drawSymbol paints no background.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        drawSymbol(painter, symbol, QRectF(0, 0, size, size), color);
        // Ends the painting before the pixmap is handed to the icon, so no painter is still active
        // on it.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// Grey is the colour for any symbol not listed. The names are matched in full: both triangles turn
// red, but "checkmark.circle.fill" stays grey where "checkmark.circle" is green.
QIcon trayIcon(const std::string& symbol) {
    QColor color(0x8e, 0x8e, 0x93);
    if (symbol == "exclamationmark.triangle.fill" || symbol == "exclamationmark.triangle")
        color = tintColor(Tint::red);
    else if (symbol == "arrow.down.circle.fill")
        color = tintColor(Tint::blue);
    else if (symbol == "checkmark.circle")
        color = tintColor(Tint::green);
    return symbolIcon(symbol, color);
}

}  // namespace tessaline::app::ui
