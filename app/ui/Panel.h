#pragma once

// The panel that opens from the tray icon: the menu model drawn top to bottom,
// 280 wide. Rows and banner buttons call back with their action on release.

#include <QWidget>
#include <functional>
#include <vector>

#include "app/MenuModel.h"

namespace tessaline::app::ui {

class Panel final : public QWidget {
  public:
    static constexpr int kWidth = 280;

    explicit Panel(std::function<void(MenuAction)> onPress, QWidget* parent = nullptr);

    void setModel(std::vector<MenuElement> model);
    const std::vector<MenuElement>& model() const { return model_; }

    // Where each element is drawn, in the model's order (for tests and
    // pointer hits).
    const std::vector<QRect>& elementRects() const { return rects_; }
    // The rectangle that reacts to a press of the element (a banner's
    // button, a row's whole row); empty when the element takes none.
    QRect pressRect(std::size_t index) const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    void layOut();

    std::function<void(MenuAction)> onPress_;
    std::vector<MenuElement> model_;
    std::vector<QRect> rects_;
    int hovered_ = -1;
};

}  // namespace tessaline::app::ui
