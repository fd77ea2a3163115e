#pragma once

// The tray: the icon with its menu and the panel. Where no tray host exists
// the panel is an ordinary window titled "Tessaline"; closing it hides it and
// show() brings it back. refresh(), which the application calls on every
// published change, reads the menu state again; only what changed is touched,
// since every change of the menu reaches a StatusNotifier host as a signal it
// answers by fetching the menu again.

#include <QMenu>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

#include "app/MenuModel.h"
#include "app/ui/Panel.h"
#include "platform/time/Clock.h"

namespace tessaline::app::ui {

class Tray {
  public:
    struct Hooks {
        std::function<MenuState()> state;
        std::function<void(MenuAction)> perform;
        // Called each time the panel or menu opens.
        std::function<void()> shown;
        std::shared_ptr<platform::Clock> clock = platform::systemClock();
    };

    // `withIcon`: a tray host exists, so the icon is used; otherwise the window.
    Tray(Hooks hooks, bool withIcon);
    ~Tray();

    void refresh();
    // The second start's "show": the window, or the panel under the icon.
    void show();
    // Turns the window into the icon once a tray host appears.
    void useIcon();
    // Hides icon, panel and window while the program quits.
    void withdraw();

    const std::vector<MenuElement>& model() const { return model_; }
    QMenu& menu() { return *menu_; }
    Panel& panel() { return *panel_; }
    bool hasIcon() const { return icon_ != nullptr; }
    QSystemTrayIcon* icon() { return icon_.get(); }

  private:
    void updateMenu(const std::vector<MenuElement>& shown);
    QAction* makeAction(const MenuElement& element);
    void showPanelAt(const QRect& iconGeometry);

    Hooks hooks_;
    std::vector<MenuElement> model_;
    std::string iconName_;
    std::unique_ptr<QMenu> menu_;
    // The menu's actions, one for each element of model_.
    std::vector<QAction*> actions_;
    std::unique_ptr<Panel> panel_;
    std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace tessaline::app::ui
