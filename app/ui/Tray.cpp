#include "app/ui/Tray.h"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QKeySequence>
#include <QScreen>
#include <QShortcut>
#include <algorithm>
#include <utility>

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

// Whether two elements are the same entry of the menu, perhaps with another
// text or icon: the same kind doing the same.
bool sameEntry(const MenuElement& a, const MenuElement& b) {
    return a.kind == b.kind && a.action == b.action;
}

const std::string& iconSymbol(const MenuElement& e) {
    return e.buttonSymbol.empty() ? e.symbol : e.buttonSymbol;
}

QIcon menuIcon(const MenuElement& e) {
    return iconSymbol(e).empty() ? QIcon() : symbolIcon(iconSymbol(e), tintColor(e.tint));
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
    icon_->setIcon(trayIcon(iconName_));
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
    const std::vector<MenuElement> shown =
        std::exchange(model_, menuModel(state, hooks_.clock->now()));
    updateMenu(shown);
    if (panel_->model() != model_)
        panel_->setModel(model_);
    if (std::string name = menuBarIcon(state); name != iconName_) {
        iconName_ = std::move(name);
        const QIcon icon = trayIcon(iconName_);
        if (icon_)
            icon_->setIcon(icon);
        panel_->setWindowIcon(icon);
    }
}

// Brings the menu from `shown` to model_ with the fewest changes: the entries
// both have in common, in order, keep their actions and are only given a new
// text or icon where theirs changed; the others are removed or added.
void Tray::updateMenu(const std::vector<MenuElement>& shown) {
    const std::size_t n = shown.size();
    const std::size_t m = model_.size();
    // common[i][j]: how many entries shown[i..] and model_[j..] share, in order.
    std::vector<std::vector<std::size_t>> common(n + 1, std::vector<std::size_t>(m + 1, 0));
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = m; j-- > 0;) {
            common[i][j] = sameEntry(shown[i], model_[j])
                               ? common[i + 1][j + 1] + 1
                               : std::max(common[i + 1][j], common[i][j + 1]);
        }
    }
    std::vector<QAction*> actions(m, nullptr);
    std::size_t j = 0;
    for (std::size_t i = 0; i < n;) {
        if (j < m && sameEntry(shown[i], model_[j])) {
            QAction* action = actions_[i];
            if (menuText(shown[i]) != menuText(model_[j]))
                action->setText(menuText(model_[j]));
            if (iconSymbol(shown[i]) != iconSymbol(model_[j]) || shown[i].tint != model_[j].tint)
                action->setIcon(menuIcon(model_[j]));
            actions[j++] = action;
            ++i;
        } else if (j < m && common[i][j + 1] > common[i + 1][j]) {
            ++j;  // added below
        } else {
            menu_->removeAction(actions_[i]);
            delete actions_[i++];
        }
    }
    QAction* next = nullptr;
    for (std::size_t k = m; k-- > 0;) {
        if (actions[k] == nullptr) {
            actions[k] = makeAction(model_[k]);
            menu_->insertAction(next, actions[k]);
        }
        next = actions[k];
    }
    actions_ = std::move(actions);
}

// A whole action, so its entry reaches the menu in one change.
QAction* Tray::makeAction(const MenuElement& element) {
    auto* action = new QAction(menu_.get());
    if (element.kind == Kind::rule) {
        action->setSeparator(true);
        return action;
    }
    action->setText(menuText(element));
    action->setIcon(menuIcon(element));
    if (element.kind == Kind::quitRow)
        action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // The operation is part of the entry's identity, so it never changes
    // while the action lives.
    if (element.action) {
        QObject::connect(action, &QAction::triggered, [this, what = *element.action] {
            if (hooks_.perform)
                hooks_.perform(what);
        });
    }
    return action;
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
