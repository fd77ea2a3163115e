#pragma once

// Our own drawings of the menu's symbols, so the tray looks the same on every
// desktop and icon theme. Unknown names draw a plain dot.

#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QRectF>
#include <string>

#include "app/MenuModel.h"

namespace tessaline::app::ui {

QColor tintColor(Tint tint);

// Draws the symbol into `box` (its stroke scales with the box).
void drawSymbol(QPainter& painter, const std::string& symbol, const QRectF& box,
                const QColor& color);

// The symbol as an icon of the sizes a tray or menu asks for.
QIcon symbolIcon(const std::string& symbol, const QColor& color);

// The tray icon for a menuBarIcon symbol: drawn in a colour that reads on
// light and dark panels alike, tinted for warnings.
QIcon trayIcon(const std::string& symbol);

}  // namespace tessaline::app::ui
