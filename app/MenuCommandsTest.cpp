/*
 * Checks the commands that open things, first with a recording Opener and then with real child
 * processes. The first test compares the printed lines and opened targets in full, so a surplus or
 * misplaced one fails it too. The second points PATH at a temporary folder, lets openInDesktop
 * launch what it finds there, waits for the report to reach the manual main queue and then runs
 * that queue on the test thread.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/MenuCommands.h"
#include "testing/main/TempDir.h"
#include "testing/time/ManualClock.h"
#include "testing/time/ManualMainQueue.h"

namespace tessaline::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Five calls' worth of cases share one log: no path prints a line but opens nothing, the first
// call on the folder creates it, and the second finds it and prints only the opening line.
TEST(MenuCommandsTest, OpenWorkspaceCreatesAMissingFolderAndSaysWhatItOpens) {
    testsupport::TempDir home("tessaline-open");
    auto printed = std::make_shared<platform::CaptureLogSink>();
    platform::Logger print;
    print.to(printed, {.prefix = "[TVX] "});
    std::vector<std::string> opened;
    auto open = [&](const std::string& target) { opened.push_back(target); };

    // Contributes to the log but not to `opened`, which therefore has three entries for four
    // calls.
    openWorkspace(std::nullopt, print, open);
    const fs::path folder = home.path() / "Tessaline/acme";
    openWorkspace(folder, print, open);
    openWorkspace(folder, print, open);
    // A file where the folder should be: nothing is created, it is opened.
    const fs::path file = home.path() / "file";
    // Anything already at the path suppresses creation, so no "Created" line may appear for the
    // file.
    testsupport::writeFile(file, "x");
    openWorkspace(file, print, open);

    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(printed->lines(),
              (std::vector<std::string>{"[TVX] openWorkspace: no workspacePath set",
                                        "[TVX] Created workspace directory: " + folder.string(),
                                        "[TVX] Opening workspace: " + folder.string(),
                                        "[TVX] Opening workspace: " + folder.string(),
                                        "[TVX] Opening workspace: " + file.string()}));
    EXPECT_EQ(opened, (std::vector<std::string>{folder.string(), folder.string(), file.string()}));

    // Cleared so that the comparison below sees the web addresses alone; the empty one must leave
    // no trace.
    opened.clear();
    openWorkspaceApp("", open);
    openWorkspaceApp("https://app.example/", open);
    EXPECT_EQ(opened, std::vector<std::string>{"https://app.example/"});
}

// Each case puts its own xdg-open (or none) first on PATH.
TEST(MenuCommandsTest, AnOpenerThatIsMissingOrFailsIsReportedOnTheMainQueue) {
    struct Case {
        const char* name;
        const char* script;  // null: no xdg-open at all
    };
    const Case cases[] = {
        {"missing", nullptr},
        {"failing", "#!/bin/sh\nexit 3\n"},
    };
    // getenv's pointer may become invalid once setenv changes the variable, so the value is copied
    // before the loop.
    const char* savedPath = std::getenv("PATH");
    const std::string original = savedPath != nullptr ? savedPath : "";
    for (const Case& c : cases) {
        testsupport::TempDir bin("tessaline-bin");
        // The folder is the whole PATH, so with no script in it an xdg-open installed on the
        // machine is not found either. The script itself still runs because it names /bin/sh by
        // its full path.
        if (c.script != nullptr) {
            testsupport::writeFile(bin.path() / "xdg-open", c.script);
            ::chmod((bin.path() / "xdg-open").c_str(), 0755);
        }
        ::setenv("PATH", bin.path().c_str(), 1);
        auto clock = std::make_shared<platform::ManualClock>(platform::Instant{});
        auto queue = std::make_shared<platform::ManualMainQueue>(clock);
        auto printed = std::make_shared<platform::CaptureLogSink>();
        platform::Logger print;
        print.to(printed);
        // Declared before the reaper, so it outlives it and the callback's reference stays valid.
        std::vector<std::string> failures;
        ChildReaper reaper(platform::makeThreadWorkerPool({.maximumWorkers = 1}));
        openInDesktop(reaper, "/home/m/Tessaline", print, queue,
                      [&](const std::string& target) { failures.push_back(target); });
        // The opener runs on a thread of its own and reports through the queue.
        for (int i = 0; i < 2000 && queue->pendingCount() == 0; ++i)
            std::this_thread::sleep_for(10ms);
        // The callback runs here, on the test thread, so `failures` needs no lock. The line is
        // printed before the callback is posted, so it is in the log once the queue has an entry.
        // The wait above gives up after about 20 seconds.
        queue->runUntilIdle();
        EXPECT_EQ(failures, std::vector<std::string>{"/home/m/Tessaline"}) << c.name;
        // Exactly one line, so a failure that is reported twice is caught; fatal because
        // lines()[0] is read next.
        ASSERT_EQ(printed->lines().size(), 1u) << c.name;
        EXPECT_TRUE(printed->lines()[0].starts_with("Could not open /home/m/Tessaline: "))
            << c.name;
    }
    ::setenv("PATH", original.c_str(), 1);
}

}  // namespace
}  // namespace tessaline::app
