#pragma once

// Whether the desktop has a tray host: a StatusNotifier watcher on the
// session bus with a host registered, or an X11 system tray (the XEmbed
// selection). Asked without any tray call, because Qt decides between the
// two once, at its first tray call, and never looks again: called before a
// host is up, the icon would never appear.

namespace tessaline::app::ui {

bool statusNotifierHostPresent();
bool xembedTrayPresent();
inline bool trayHostPresent() {
    return statusNotifierHostPresent() || xembedTrayPresent();
}

}  // namespace tessaline::app::ui
