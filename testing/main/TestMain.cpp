// Every test process runs with HOME set to a fresh temporary folder, so no
// test can touch a real workspace, keychain file or log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "testing/main/TempDir.h"

// GIO keeps per-type data of the D-Bus objects the secret store creates for
// the life of the process; the leak checker would report it as lost.
extern "C" const char* __lsan_default_suppressions() {
    // Fontconfig (under Qt's text drawing) keeps caches for the life of the
    // process by design.
    return "leak:g_async_initable_new_valist_async\n"
           "leak:libfontconfig\n";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto home = std::make_unique<tessaline::testsupport::TempDir>("tessaline-home");
    ::setenv("HOME", home->path().c_str(), 1);
    // Desktop files a program under test installs (its menu entry, its
    // icon) land in the test's HOME, never in the member's desktop.
    ::setenv("XDG_DATA_HOME", (home->path() / ".local/share").c_str(), 1);
    // The member's session bus (and with it their keyring and desktop) is
    // out of reach: only a private bus that marks itself (testing/with-keyring,
    // or a test that runs itself again under dbus-run-session) is used. An
    // address that leads nowhere also stops GLib from falling back to the
    // runtime folder's bus or to launching one.
    if (!std::getenv("TESSALINE_TEST_PRIVATE_BUS")) {
        std::string nowhere = "unix:path=" + (home->path() / "no-session-bus").string();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", nowhere.c_str(), 1);
    }
    int result = RUN_ALL_TESTS();
    home.reset();
    return result;
}
