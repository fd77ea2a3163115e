#pragma once

// The desktop's knowledge of the program: its menu entry, which also makes it
// the handler of tessaline:// links, and its icon. Installed for the user
// alone at every tray start, only when missing or different.

#include <filesystem>
#include <string>

#include "platform/log/Log.h"

namespace tessaline::app {

// The Exec value for the program: the path as it is, or quoted when it holds
// a character the desktop entry format reserves (Debian 12's generic xdg-open
// fails on a quoted path, so quoting is kept to where it is needed).
std::string desktopExecValue(const std::filesystem::path& program);

// The entry's text for the program.
std::string desktopEntryText(const std::filesystem::path& program);

// Writes applications/tessaline.desktop and icons/hicolor/scalable/apps/
// tessaline.svg under `dataHome` where missing or different, then refreshes
// the desktop database when update-desktop-database exists. Failures are
// printed, never thrown: the tray runs without an entry.
void installDesktopEntry(const std::filesystem::path& program,
                         const std::filesystem::path& dataHome, const platform::Logger& print);

// $XDG_DATA_HOME when absolute, else ~/.local/share.
std::filesystem::path dataHomeFolder(const std::filesystem::path& home);

}  // namespace tessaline::app
