#pragma once

// The one QApplication of a test program, on the offscreen platform: no
// display, no tray host, nothing of the member's desktop.

#include <QApplication>
#include <cstdlib>

namespace tessaline::app::ui {

inline QApplication& offscreenApplication() {
    static int argc = 1;
    static char name[] = "tessaline-ui-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

}  // namespace tessaline::app::ui
