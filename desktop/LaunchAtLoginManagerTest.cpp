/*
 * These tests run the manager against the real file system and compare what it writes, removes and
 * reports with the entry found on disk. The fixture clears the config folder before each test and
 * makes small executable scripts for entries to name. Some tests let setEnabled write the entry
 * and then look at the file, others write the entry by hand and look only at the status. SetUp
 * deletes .config under whatever HOME names, so the binary must be started with a disposable HOME.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "desktop/LaunchAtLoginManager.h"
#include "testing/main/TempDir.h"

namespace tessaline::desktop {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Every test runs with a fresh HOME and without XDG_CONFIG_HOME.
struct LaunchAtLoginTest : ::testing::Test {
    // HOME must be set when the fixture is built, since a path cannot be made from a null pointer.
    fs::path home = std::getenv("HOME");
    TempDir programs;

    void SetUp() override {
        ::unsetenv("XDG_CONFIG_HOME");
        // A missing folder is no error for remove_all, so the first test needs no special case.
        fs::remove_all(home / ".config");
    }
    // The environment belongs to the whole process, so a value left here would lead later code to
    // a temporary folder that is already gone.
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

    fs::path program(const std::string& name) {
        fs::path path = programs.path() / name;
        writeFile(path, "#!/bin/sh\n");
        // This replaces the mode with 0700: the script becomes executable, but only its owner can
        // read or run it.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
};

// Gives the command's exit code, or -1 when the shell was ended by a signal or could not be
// started. A command that exits with 1 makes system() return 256 on Linux, from which WEXITSTATUS
// takes the 1.
int run(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(LaunchAtLoginTest, TheEntryIsValidAndStartsTheProgramWhateverItsName) {
    if (run("command -v desktop-file-validate >/dev/null") != 0)
        GTEST_SKIP() << "desktop-file-validate (desktop-file-utils) is not installed";
    fs::path entry = home / ".config" / "autostart" / "tessaline.desktop";
    // Each name strains a different part of the Exec syntax: blanks need the quotes, while quotes,
    // backslashes, dollars and backticks need escaping inside them. A percent sign must be
    // doubled, or the %f would be read as a field code.
    for (const char* name : {"tessaline", "with blanks", "quote\"s and 'single'", "100% sure %f",
                             "back\\slash", "dollar$HOME `tick`", "tab\there"}) {
        SCOPED_TRACE(name);
        fs::path path = program(name);
        LaunchAtLoginManager::setEnabled(true, path);
        ASSERT_EQ(LaunchAtLoginManager::entryPath(), entry);
        // The path stands in single quotes for the shell, so HOME itself must not contain one.
        EXPECT_EQ(run("desktop-file-validate '" + entry.string() + "'"), 0) << readFile(entry);
        EXPECT_EQ(LaunchAtLoginManager::status(), 1) << readFile(entry);
        // The entry names exactly this file: without it the program is gone.
        fs::rename(path, path.string() + ".away");
        EXPECT_EQ(LaunchAtLoginManager::status(), 3) << readFile(entry);
        fs::rename(path.string() + ".away", path);
    }
    // Without a path the running executable is used, and the entry left by the loop's last name is
    // replaced.
    LaunchAtLoginManager::setEnabled(true);
    std::string text = readFile(entry);
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
    EXPECT_NE(text.find("Name=Tessaline\n"), std::string::npos);
    // The expected line is quoted but not escaped, so it matches only while the test binary's own
    // path has no character that needs escaping.
    EXPECT_NE(text.find("Exec=\"" + fs::read_symlink("/proc/self/exe").string() + "\"\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(LaunchAtLoginManager::isEnabled());
}

TEST_F(LaunchAtLoginTest, StatusFollowsTheEntry) {
    fs::path entry = home / ".config" / "autostart" / "tessaline.desktop";
    // Besides giving the quoted line, this creates the script that the "unquoted program" row
    // names by its plain path.
    std::string exec = "Exec=\"" + program("tessaline").string() + "\"\n";
    struct Row {
        const char* name;
        // No value means that no entry file is written for the row.
        std::optional<std::string> text;
        int status;
        const char* description;
    };
    const std::string head = "[Desktop Entry]\nType=Application\nName=Tessaline\n";
    // Each row adds to a valid head just what decides its status. Hidden=true counts in the main
    // group but not under [Desktop Action x], and /tmp exists yet is no program, so it gives 3.
    const std::vector<Row> rows = {
        {"absent", std::nullopt, 0, "Not registered"},
        {"enabled", head + exec, 1, "Enabled"},
        {"hidden", head + exec + "Hidden=true\n", 0, "Not registered"},
        {"switched off", head + exec + "X-GNOME-Autostart-enabled=false\n", 0, "Not registered"},
        {"switched on", head + exec + "X-GNOME-Autostart-enabled=true\n", 1, "Enabled"},
        {"keys of another group", head + exec + "[Desktop Action x]\nHidden=true\n", 1, "Enabled"},
        {"program gone", head + "Exec=/nonexistent/tessaline\n", 3, "Not found"},
        {"unquoted program", head + "Exec=" + programs.path().string() + "/tessaline --x\n", 1,
         "Enabled"},
        {"no Exec", head, 3, "Not found"},
        {"unclosed quote", head + "Exec=\"/usr/bin/true\n", 3, "Not found"},
        {"a folder", head + "Exec=/tmp\n", 3, "Not found"},
    };
    fs::create_directories(entry.parent_path());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // After the first rows the entry is a link to kept.desktop. remove takes away the link and
        // not its target, so the next text goes into a new plain file.
        fs::remove(entry);
        if (row.text)
            writeFile(entry, *row.text);
        EXPECT_EQ(LaunchAtLoginManager::status(), row.status);
        EXPECT_EQ(LaunchAtLoginManager::isEnabled(), row.status == 1);
        EXPECT_EQ(LaunchAtLoginManager::statusDescription(), row.description);
        if (row.text) {
            // The same entry kept elsewhere and linked, as dotfile managers do.
            fs::rename(entry, programs.path() / "kept.desktop");
            fs::create_symlink(programs.path() / "kept.desktop", entry);
            EXPECT_EQ(LaunchAtLoginManager::status(), row.status) << "through a link";
        }
    }
    fs::remove(entry);
    // The target is never created. The result is 0 and not 3, because here the entry itself is
    // missing rather than the program it names.
    fs::create_symlink(programs.path() / "nowhere.desktop", entry);
    EXPECT_EQ(LaunchAtLoginManager::status(), 0) << "a dangling link starts nothing";
}

TEST_F(LaunchAtLoginTest, TheConfigFolderFollowsXDGRules) {
    TempDir config;
    struct Row {
        std::optional<std::string> value;
        fs::path expected;
    };
    // Unset, empty and relative values all fall back to .config under HOME; only the absolute path
    // is used as given. The first three rows share one entry path, which works because each round
    // removes its entry again.
    for (const auto& row : std::vector<Row>{
             {std::nullopt, home / ".config"},
             {"", home / ".config"},
             {"relative/config", home / ".config"},
             {config.path().string(), config.path()},
         }) {
        if (row.value)
            ::setenv("XDG_CONFIG_HOME", row.value->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        fs::path entry = row.expected / "autostart" / "tessaline.desktop";
        EXPECT_EQ(LaunchAtLoginManager::entryPath(), entry);
        LaunchAtLoginManager::setEnabled(true, program("tessaline"));
        EXPECT_TRUE(fs::exists(entry)) << entry;
        LaunchAtLoginManager::setEnabled(false);
        EXPECT_FALSE(fs::exists(entry));
        LaunchAtLoginManager::setEnabled(false);  // nothing to remove is no failure
    }
}

// Runs `body` without the power to ignore permissions: as root (where tests
// may run in containers) in a child that has given them up.
bool failsWithoutPrivileges(const std::function<void()>& body) {
    // True means that the body threw a filesystem_error; returning normally gives false, and other
    // exceptions are not caught here.
    auto attempt = [&] {
        try {
            body();
            return false;
        } catch (const fs::filesystem_error&) {
            return true;
        }
    };
    if (::geteuid() != 0)
        return attempt();
    // The child works on a copy of the memory, so only its exit code and its changes to files
    // reach the parent.
    pid_t child = ::fork();
    if (child == 0) {
        // The group has to go first: once the user ID is given up, the process may no longer
        // change its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        ::_exit(attempt() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child exits with 0 for the expected failure, 1 when the body succeeded and 2 when the
    // privileges could not be dropped, so only 0 counts as true.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(LaunchAtLoginTest, AReadOnlyAutostartFolderFailsAndKeepsTheEarlierEntry) {
    TempDir config;
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    fs::path first = program("first");
    LaunchAtLoginManager::setEnabled(true, first);
    fs::path entry = LaunchAtLoginManager::entryPath();
    std::string before = readFile(entry);
    // Reachable by anyone, writable by no one.
    for (fs::path p = config.path(); p != p.root_path(); p = p.parent_path()) {
        // Stopping here leaves the mode of the shared temporary folder as it is.
        if (p == fs::temp_directory_path())
            break;
        ::chmod(p.c_str(), 0755);
    }
    ::chmod(programs.path().c_str(), 0755);
    ::chmod(entry.parent_path().c_str(), 0555);

    // The script is made outside the lambda, so that setEnabled is the only step run without
    // privileges.
    fs::path second = program("second");
    EXPECT_TRUE(failsWithoutPrivileges([&] { LaunchAtLoginManager::setEnabled(true, second); }));
    // Removing a file needs write permission on its folder, not on the file, so mode 0555 blocks
    // this as it blocks the write.
    EXPECT_TRUE(failsWithoutPrivileges([&] { LaunchAtLoginManager::setEnabled(false); }));
    ::chmod(entry.parent_path().c_str(), 0755);
    // The text must be unchanged to the byte, and the status stays 1 because the first script
    // still exists.
    EXPECT_EQ(readFile(entry), before);
    EXPECT_EQ(LaunchAtLoginManager::status(), 1);
}

}  // namespace
}  // namespace tessaline::desktop
