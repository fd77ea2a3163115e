#pragma once

// Starting Tessaline at login, through the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/tessaline.desktop. The entry is the only record:
// every call looks at it afresh.

#include <filesystem>
#include <string>

namespace tessaline::desktop {

class LaunchAtLoginManager {
  public:
    LaunchAtLoginManager() = delete;

    // true writes the entry (atomically) to start `program`, by default the
    // running executable; false removes it. File-system failures are thrown
    // unchanged as std::filesystem::filesystem_error.
    static void setEnabled(bool enabled);
    static void setEnabled(bool enabled, const std::filesystem::path& program);

    // 0 no entry or one switched off (Hidden=true, X-GNOME-Autostart-enabled=
    // false); 1 enabled; 3 an entry whose program is gone or cannot be read
    // from it. 2 (awaiting approval) has no counterpart here.
    static int status();
    static bool isEnabled() { return status() == 1; }
    static std::string statusDescription();

    static std::filesystem::path entryPath();
};

}  // namespace tessaline::desktop
