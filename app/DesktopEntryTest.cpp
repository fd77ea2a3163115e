/*
 * Checks the Exec quoting against a table of paths, then installs into a temporary data folder and
 * reads back what was written. Where the desktop tools are present they judge the entry too;
 * elsewhere those checks are skipped. The last part tells an untouched entry from a rewritten one
 * by its modification time.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/DesktopEntry.h"
#include "platform/fs/Files.h"
#include "testing/main/TempDir.h"

namespace tessaline::app {
namespace {

namespace fs = std::filesystem;

// Gathers standard output only and drops the exit status. A pipe that cannot be opened gives an
// empty string, the same as a silent command.
std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr)
            out += buffer;
        ::pclose(pipe);
    }
    return out;
}

TEST(DesktopEntryTest, ExecQuotesOnlyPathsWithReservedCharacters) {
    // In the $ row the value holds two backslashes, one to quote the $ and one from the doubling.
    // The % row is doubled but stays unquoted, as % is not among the reserved characters.
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/tessaline", "/usr/bin/tessaline"},
        {"/home/m/build-1.0/app/tessaline", "/home/m/build-1.0/app/tessaline"},
        {"/home/m/My Apps/tessaline", "\"/home/m/My Apps/tessaline\""},
        {"/opt/a$b/tessaline", "\"/opt/a\\\\$b/tessaline\""},
        {"/opt/100%/tessaline", "/opt/100%%/tessaline"},
        {"/opt/it's/tessaline", "\"/opt/it's/tessaline\""},
    };
    for (const auto& [path, exec] : cases)
        EXPECT_EQ(desktopExecValue(path), exec) << path;
}

TEST(DesktopEntryTest, InstalledEntryIsValidHandlesTheSchemeAndIsWrittenOnlyWhenDifferent) {
    testsupport::TempDir data("tessaline-data");
    const fs::path program = "/home/m/My Apps/tessaline";
    installDesktopEntry(program, data.path(), {});
    const fs::path entry = data.path() / "applications/tessaline.desktop";
    const fs::path icon = data.path() / "icons/hicolor/scalable/apps/tessaline.svg";
    ASSERT_TRUE(fs::is_regular_file(entry));
    ASSERT_TRUE(fs::is_regular_file(icon));
    const std::string text = *platform::readRegularFile(entry);
    // The %u comes from the template, so it is not doubled as a % in the path would be.
    EXPECT_NE(text.find("Exec=\"/home/m/My Apps/tessaline\" %u\n"), std::string::npos);
    EXPECT_NE(text.find("MimeType=x-scheme-handler/tessaline;\n"), std::string::npos);

    if (!commandOutput("command -v desktop-file-validate").empty()) {
        // The validator is silent about a valid entry; 2>&1 brings its error stream into the
        // captured output.
        EXPECT_EQ(commandOutput("desktop-file-validate '" + entry.string() + "' 2>&1"), "");
    }
    if (!commandOutput("command -v xdg-mime").empty()) {
        // The generic desktop: the handler comes from the entries under
        // XDG_DATA_HOME.
        EXPECT_EQ(commandOutput("env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION XDG_DATA_HOME='" +
                                data.path().string() +
                                "' XDG_DATA_DIRS=/nonexistent "
                                "xdg-mime query default x-scheme-handler/tessaline"),
                  "tessaline.desktop\n");
    }

    // Unchanged: left alone. Changed (a moved program) or damaged: rewritten.
    const auto written = fs::last_write_time(entry);
    // Set back an hour, so that a rewrite would show even where file times are coarse.
    fs::last_write_time(entry, written - std::chrono::hours(1));
    installDesktopEntry(program, data.path(), {});
    EXPECT_EQ(fs::last_write_time(entry), written - std::chrono::hours(1));
    installDesktopEntry("/usr/bin/tessaline", data.path(), {});
    EXPECT_NE(platform::readRegularFile(entry)->find("Exec=/usr/bin/tessaline %u\n"),
              std::string::npos);
    // Only the icon is damaged here, which shows that the two files are compared separately.
    platform::writeFileAtomically(icon, "<svg/>");
    installDesktopEntry("/usr/bin/tessaline", data.path(), {});
    EXPECT_NE(*platform::readRegularFile(icon), "<svg/>");
}

}  // namespace
}  // namespace tessaline::app
