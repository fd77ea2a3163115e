/*
 * Turns a list of menu elements into a fixed-width painted widget and maps the pointer back to the
 * element under it. setModel stores the list, and layOut gives each element one rectangle at the
 * same index, so painting and pointer handling can walk model_ and rects_ side by side. pressRect
 * narrows such a rectangle to the part that reacts; painting, hover tracking and release handling
 * share it, so the highlight and the press area coincide. A change to model_ has to be followed by
 * layOut, or the indexes no longer match.
 */
#include "app/ui/Panel.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "app/ui/Symbols.h"

namespace tessaline::app::ui {

namespace {

using Kind = MenuElement::Kind;

// Margins around the whole column. Elements are 280 - 2 * 4 = 272 wide.
constexpr int kOuterX = 4;
constexpr int kOuterY = 6;
constexpr int kRowHeight = 26;
constexpr int kHeaderHeight = 46;
// Leaves 4 above and 4 below the 1 high line that paintEvent draws.
constexpr int kRuleHeight = 9;
// Height of the coloured box alone; layOut adds the 4 of space above it.
constexpr int kBannerHeight = 68;

// The font comes out one pixel larger than asked: sizedFont(13) is 14 pixels high. Sizes are in
// pixels, not points, because the text is placed at fixed pixel offsets.
QFont sizedFont(int pixelSize, QFont::Weight weight = QFont::Normal) {
    QFont f;
    f.setPixelSize(pixelSize + 1);
    f.setWeight(weight);
    return f;
}

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

// Replaces the alpha instead of scaling it, on a copy, so the caller's tint stays opaque.
QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

bool isBanner(const MenuElement& element) {
    return element.kind == Kind::authBanner || element.kind == Kind::updateBanner;
}

}  // namespace

Panel::Panel(std::function<void(MenuAction)> onPress, QWidget* parent)
    : QWidget(parent), onPress_(std::move(onPress)) {
    setWindowTitle("Tessaline");
    // Without tracking, move events arrive only while a button is held, and hovering would show
    // nothing.
    setMouseTracking(true);
    setFixedWidth(kWidth);
    // Qt no longer clears the background, so paintEvent has to cover the whole widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

// The hovered index belongs to the old list and could point at a different element in the new one,
// so it is dropped; the next mouse move finds it again. The layout has to be done before the
// repaint, which reads rects_.
void Panel::setModel(std::vector<MenuElement> model) {
    model_ = std::move(model);
    hovered_ = -1;
    layOut();
    update();
}

// Stacks the elements and sets the widget's height to fit. A header, a rule and a last row start
// at y 6, 52 and 61; the row ends at 87 and the widget is 93 high. An empty model leaves just the
// two margins, 12.
void Panel::layOut() {
    rects_.clear();
    int y = kOuterY;
    const int width = kWidth - 2 * kOuterX;
    for (std::size_t i = 0; i < model_.size(); ++i) {
        const MenuElement& element = model_[i];
        int height = kRowHeight;
        switch (element.kind) {
            case Kind::header:
                height = kHeaderHeight;
                break;
            case Kind::authBanner:
            case Kind::updateBanner:
                height = kBannerHeight + 4;
                break;
            case Kind::rule:
                height = kRuleHeight;
                break;
            case Kind::status:
                // A status line takes 4 above, 15 for the text and 4 below, 23 in all. Before a
                // pending line the lower 4 is left out, since the pending line brings its own 4 on
                // top.
                height =
                    4 + 15 + (i + 1 < model_.size() && model_[i + 1].kind == Kind::pending ? 0 : 4);
                break;
            case Kind::pending:
                // 23 without a detail, 51 with one. The 28 is the height of the box in which
                // paintEvent wraps the detail.
                height = 4 + 15 + (element.detail.empty() ? 0 : 28) + 4;
                break;
            case Kind::row:
            case Kind::quitRow:
                // Rows of one group stand 1 apart.
                height = kRowHeight + (i + 1 < model_.size() && model_[i + 1].kind != Kind::rule);
                break;
        }
        rects_.emplace_back(kOuterX, y, width, height);
        y += height;
    }
    setFixedHeight(y + kOuterY);
}

// An index outside the model throws, through at(). The banner button ends 10 above the banner's
// lower edge. QRect::bottom() is the last row inside the rectangle, hence the + 1: a banner with
// top 6 and height 72 has bottom 77, and its button covers 44 to 67.
QRect Panel::pressRect(std::size_t index) const {
    const MenuElement& element = model_.at(index);
    const QRect r = rects_.at(index);
    if (isBanner(element))
        return QRect(r.left() + 8 + 10, r.bottom() - 10 - 24 + 1, r.width() - 36, 24);
    if (element.kind == Kind::row || element.kind == Kind::quitRow)
        return QRect(r.left(), r.top(), r.width(), kRowHeight);
    // An empty rectangle contains no point, so headers, rules, status and pending lines are
    // neither hovered nor pressed.
    return {};
}

void Panel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.fillRect(rect(), QColor(0xf6, 0xf6, 0xf6));
    const QColor primary = tintColor(Tint::primary);
    const QColor secondary = tintColor(Tint::secondary);

    for (std::size_t i = 0; i < model_.size(); ++i) {
        const MenuElement& e = model_[i];
        const QRect r = rects_[i];
        switch (e.kind) {
            case Kind::header: {
                const QRect box(r.left() + 12, r.top() + 6, r.width() - 24, r.height() - 12);
                drawSymbol(p, e.symbol, QRectF(box.left(), box.center().y() - 10, 20, 20),
                           tintColor(e.tint));
                const int textLeft = box.left() + 28;
                p.setPen(primary);
                p.setFont(sizedFont(13, QFont::DemiBold));
                // With a detail the title moves up to leave room for the second line, 16 lower.
                // For a header at y 6 the baselines are 27 and 43; a title alone sits at 33.
                const int titleBase = e.detail.empty() ? box.center().y() + 5 : box.top() + 15;
                p.drawText(textLeft, titleBase, text(e.title));
                if (!e.detail.empty()) {
                    p.setPen(secondary);
                    p.setFont(sizedFont(11));
                    const QFontMetrics metrics(p.font());
                    // Cut at 130 whether or not there is a pill, which keeps the right part of the
                    // header free for one.
                    p.drawText(textLeft, titleBase + 16,
                               metrics.elidedText(text(e.detail), Qt::ElideRight, 130));
                }
                if (e.pill) {
                    const QColor tint = tintColor(e.pill->tint);
                    p.setFont(sizedFont(10, QFont::Medium));
                    const QFontMetrics metrics(p.font());
                    const int labelWidth = metrics.horizontalAdvance(text(e.pill->label));
                    const int markWidth = e.pill->symbol.empty() ? 6 : 9;
                    // Padding, mark, gap, label, padding. A label 40 wide with the plain dot gives
                    // 6 + 6 + 3 + 40 + 6 = 61. The right edge is fixed, so a longer label grows to
                    // the left.
                    const int pillWidth = 6 + markWidth + 3 + labelWidth + 6;
                    const QRectF pill(box.right() - pillWidth, box.center().y() - 9, pillWidth, 18);
                    p.setPen(Qt::NoPen);
                    p.setBrush(withAlpha(tint, 0.12));
                    p.drawRoundedRect(pill, 9, 9);
                    const QRectF mark(pill.left() + 6, pill.center().y() - markWidth / 2.0,
                                      markWidth, markWidth);
                    if (e.pill->symbol.empty()) {
                        p.setBrush(tint);
                        p.drawEllipse(mark);
                    } else {
                        drawSymbol(p, e.pill->symbol, mark, tint);
                    }
                    p.setBrush(Qt::NoBrush);
                    p.setPen(tint);
                    p.drawText(QPointF(mark.right() + 3, pill.center().y() + 4),
                               text(e.pill->label));
                }
                break;
            }
            case Kind::authBanner:
            case Kind::updateBanner: {
                // Starts 4 below the element's top, which with the 68 of the box makes up the 72
                // from layOut.
                const QRectF banner(r.left() + 8, r.top() + 4, r.width() - 16, kBannerHeight);
                p.setPen(Qt::NoPen);
                p.setBrush(withAlpha(tintColor(e.tint), 0.85));
                p.drawRoundedRect(banner, 8, 8);
                drawSymbol(p, e.symbol, QRectF(banner.left() + 10, banner.top() + 10, 14, 14),
                           Qt::white);
                p.setPen(Qt::white);
                p.setFont(sizedFont(11, QFont::Medium));
                p.drawText(QPointF(banner.left() + 30, banner.top() + 22), text(e.title));
                if (!e.detail.empty()) {
                    p.setFont(sizedFont(10, QFont::Medium));
                    p.setPen(withAlpha(Qt::white, 0.8));
                    const QFontMetrics metrics(p.font());
                    // The text is placed by its left end, so its width is measured first to make
                    // it end 10 before the banner's right edge.
                    p.drawText(
                        QPointF(banner.right() - 10 - metrics.horizontalAdvance(text(e.detail)),
                                banner.top() + 22),
                        text(e.detail));
                }
                const QRect button = pressRect(i);
                p.setPen(Qt::NoPen);
                p.setBrush(withAlpha(Qt::white, hovered_ == static_cast<int>(i) ? 0.3 : 0.2));
                p.drawRoundedRect(button, 4, 4);
                p.setFont(sizedFont(11, QFont::DemiBold));
                const QFontMetrics metrics(p.font());
                // Symbol, gap and label are centred as one block; the label then starts 12 + 5 =
                // 17 after the block's left edge.
                const int contentWidth = 12 + 5 + metrics.horizontalAdvance(text(e.buttonTitle));
                const int left = button.center().x() - contentWidth / 2;
                drawSymbol(p, e.buttonSymbol, QRectF(left, button.center().y() - 6, 12, 12),
                           Qt::white);
                p.setPen(Qt::white);
                p.drawText(QPointF(left + 17, button.center().y() + 5), text(e.buttonTitle));
                break;
            }
            case Kind::rule:
                p.fillRect(QRectF(r.left() + 12, r.top() + 4, r.width() - 24, 1),
                           withAlpha(primary, 0.08));
                break;
            case Kind::status: {
                drawSymbol(p, e.symbol, QRectF(r.left() + 12, r.top() + 5, 13, 13),
                           tintColor(e.tint));
                p.setPen(primary);
                p.setFont(sizedFont(11));
                const QFontMetrics metrics(p.font());
                // The 43 is the 31 before the text plus 12 kept free on the right, so a long title
                // ends in an ellipsis within 229.
                p.drawText(QPointF(r.left() + 31, r.top() + 16),
                           metrics.elidedText(text(e.title), Qt::ElideRight, r.width() - 43));
                break;
            }
            case Kind::pending: {
                const QColor orange = tintColor(Tint::orange);
                drawSymbol(p, e.symbol, QRectF(r.left() + 12, r.top() + 5, 13, 13), orange);
                p.setPen(orange);
                p.setFont(sizedFont(11, QFont::Medium));
                p.drawText(QPointF(r.left() + 31, r.top() + 16), text(e.title));
                if (!e.detail.empty()) {
                    p.setPen(secondary);
                    p.setFont(sizedFont(10));
                    p.drawText(QRect(r.left() + 31, r.top() + 20, r.width() - 43, 28),
                               Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text(e.detail));
                }
                break;
            }
            case Kind::row:
            case Kind::quitRow: {
                const QRect hit = pressRect(i);
                // Painted before the symbol and the title, so the highlight lies under them.
                if (hovered_ == static_cast<int>(i)) {
                    p.setPen(Qt::NoPen);
                    p.setBrush(withAlpha(primary, 0.08));
                    p.drawRoundedRect(hit, 4, 4);
                }
                const bool quit = e.kind == Kind::quitRow;
                const QColor color = quit ? secondary : primary;
                // Both boxes are centred 13 below the row's top, the middle of its 26: 7 + 6 for
                // the small one, 5 + 8 for the large one. The title follows the box, so the quit
                // title starts 4 further left.
                const QRectF symbolBox = quit ? QRectF(hit.left() + 12, hit.top() + 7, 12, 12)
                                              : QRectF(hit.left() + 12, hit.top() + 5, 16, 16);
                drawSymbol(p, e.symbol, symbolBox.adjusted(1, 1, -1, -1), color);
                p.setPen(color);
                p.setFont(sizedFont(12));
                p.drawText(QPointF(symbolBox.right() + 6, hit.top() + 17), text(e.title));
                break;
            }
        }
    }
}

// Press areas do not overlap, so at most one element matches; between them the result is -1.
// Repainting only on a change spares a full paint for each pixel the pointer moves.
void Panel::mouseMoveEvent(QMouseEvent* event) {
    int hovered = -1;
    for (std::size_t i = 0; i < model_.size(); ++i) {
        if (pressRect(i).contains(event->position().toPoint()))
            hovered = static_cast<int>(i);
    }
    if (hovered != hovered_) {
        hovered_ = hovered;
        update();
    }
}

// No move event follows once the pointer is outside, so the last highlight would otherwise stay.
void Panel::leaveEvent(QEvent*) {
    hovered_ = -1;
    update();
}

// The position of the release decides; where the button went down is not looked at. An element
// without an action is passed over even if it lights up on hover.
void Panel::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    for (std::size_t i = 0; i < model_.size(); ++i) {
        if (model_[i].action && pressRect(i).contains(event->position().toPoint())) {
            // Copied out of the model, because the callback may lead to setModel, which would
            // replace the element while its action is in use. For the same reason the loop returns
            // right after the call and does not read model_ again.
            const MenuAction action = *model_[i].action;
            // Popups close before the action runs, so an alert it opens is
            // not hidden behind them. The window stands in for a missing
            // tray and stays. Qt::Popup carries the Qt::Window bit, so only
            // the type tells the two apart.
            if (windowType() == Qt::Popup)
                hide();
            // Calling an empty std::function would throw.
            if (onPress_)
                onPress_(action);
            return;
        }
    }
}

}  // namespace tessaline::app::ui
