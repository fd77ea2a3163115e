#include "app/ui/Tray.h"

#include <QCursor>
#include <QGuiApplication>
#include <QKeySequence>
#include <QScreen>
#include <QShortcut>

#include "app/ui/Symbols.h"

namespace tessaline::app::ui {

namespace {

using Kind = MenuElement::Kind;

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

// The one-line form of an element in the tray's menu, which carries only
// plain actions (all a D-Bus menu knows).
QString menuText(const MenuElement& e) {
    switch (e.kind) {
        case Kind::header: {
            std::string line = e.title;
            if (!e.detail.empty())
                line += " \u2014 " + e.detail;
            if (e.pill)
                line += " (" + e.pill->label + ")";
            return text(line);
        }
        case Kind::authBanner:
        case Kind::updateBanner:
            return text(e.title + (e.detail.empty() ? "" : " " + e.detail) + ": " + e.buttonTitle);
        case Kind::pending:
            return text(e.title + (e.detail.empty() ? "" : " \u2014 " + e.detail));
        default:
            return text(e.title);
    }
}

}  // namespace

Tray::Tray(Hooks hooks, bool withIcon) : hooks_(std::move(hooks)) {
    QGuiApplication::setQuitOnLastWindowClosed(false);
    menu_ = std::make_unique<QMenu>();
    QObject::connect(menu_.get(), &QMenu::aboutToShow, [this] {
        if (hooks_.shown)
            hooks_.shown();
    });
    panel_ = std::make_unique<Panel>([this](MenuAction action) {
        if (hooks_.perform)
            hooks_.perform(action);
    });
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), panel_.get());
    QObject::connect(quit, &QShortcut::activated, [this] {
        if (hooks_.perform)
            hooks_.perform(MenuAction::quit);
    });
    refresh();
    if (withIcon)
        useIcon();
    else
        panel_->show();
}

Tray::~Tray() = default;

void Tray::useIcon() {
    if (icon_)
        return;
    panel_->hide();
    panel_->setWindowFlags(Qt::Popup);
    icon_ = std::make_unique<QSystemTrayIcon>();
    icon_->setToolTip("Tessaline");
    icon_->setContextMenu(menu_.get());
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger)
                             showPanelAt(icon_->geometry());
                     });
    refresh();
    icon_->show();
}

void Tray::withdraw() {
    menu_->hide();
    panel_->hide();
    if (icon_)
        icon_->hide();
}

void Tray::refresh() {
    const MenuState state = hooks_.state ? hooks_.state() : MenuState{};
    model_ = menuModel(state, hooks_.clock->now());
    rebuildMenu();
    panel_->setModel(model_);
    if (icon_)
        icon_->setIcon(trayIcon(menuBarIcon(state)));
    panel_->setWindowIcon(trayIcon(menuBarIcon(state)));
}

void Tray::rebuildMenu() {
    menu_->clear();
    for (const MenuElement& element : model_) {
        if (element.kind == Kind::rule) {
            menu_->addSeparator();
            continue;
        }
        QAction* action = menu_->addAction(menuText(element));
        const std::string& symbol =
            element.buttonSymbol.empty() ? element.symbol : element.buttonSymbol;
        if (!symbol.empty())
            action->setIcon(symbolIcon(symbol, tintColor(element.tint)));
        if (element.kind == Kind::quitRow)
            action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
        if (element.action) {
            QObject::connect(action, &QAction::triggered, [this, what = *element.action] {
                if (hooks_.perform)
                    hooks_.perform(what);
            });
        }
    }
}

void Tray::show() {
    if (!icon_) {
        panel_->show();
        panel_->raise();
        panel_->activateWindow();
        if (hooks_.shown)
            hooks_.shown();
        return;
    }
    showPanelAt(icon_->geometry());
}

void Tray::showPanelAt(const QRect& iconGeometry) {
    refresh();
    // Under the icon where the host says where it is, else at the pointer;
    // kept on the screen either way.
    QPoint anchor = iconGeometry.isValid() ? iconGeometry.bottomLeft() : QCursor::pos();
    const QScreen* screen = QGuiApplication::screenAt(anchor);
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    if (screen != nullptr) {
        const QRect area = screen->availableGeometry();
        const QSize size = panel_->sizeHint().expandedTo(panel_->size());
        anchor.setX(std::clamp(anchor.x(), area.left(), area.right() - size.width()));
        if (anchor.y() + size.height() > area.bottom())
            anchor.setY((iconGeometry.isValid() ? iconGeometry.top() : anchor.y()) - size.height());
        anchor.setY(std::max(anchor.y(), area.top()));
    }
    panel_->move(anchor);
    panel_->show();
    if (hooks_.shown)
        hooks_.shown();
}

}  // namespace tessaline::app::ui
