// `make demo` as a new member tries it, offscreen: the demo's fake cloud and
// the program in its throwaway home, Sign In through a browser played by a
// stub xdg-open, the organisation's items arriving as files, the cloud's
// edits reaching them, and Ctrl+C ending both.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/InstanceChannel.h"
#include "testing/blackbox/TrayProgram.h"
#include "testing/main/TempDir.h"

namespace tessaline::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::writeFile;

// Plays the member's browser: opens the sign-in page, which redirects to the
// program's loopback callback, and follows that redirect, handing over at
// once as a browser does.
constexpr const char* kBrowser = R"(#!/bin/sh
case "$1" in http*) ;; *) exit 0 ;; esac
(
  callback=$(curl -s -o /dev/null -w '%{redirect_url}' "$1")
  [ -n "$callback" ] && curl -s -o /dev/null "$callback"
) >/dev/null 2>&1 &
exit 0
)";

class DemoProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::system("command -v curl >/dev/null && command -v dbus-run-session >/dev/null && "
                        "command -v gnome-keyring-daemon >/dev/null") != 0)
            GTEST_SKIP() << "curl, dbus-run-session and gnome-keyring-daemon are needed "
                            "(scripts/install-deps)";
        fs::create_directories(runtime());
        fs::permissions(runtime(), fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
        fs::create_directories(root_.path() / "bin");
        writeFile(root_.path() / "bin/xdg-open", kBrowser);
        fs::permissions(root_.path() / "bin/xdg-open", fs::perms::owner_all);
        paths_ = instancePaths(demoHome() / "Tessaline");
    }

    // Ended as Ctrl+C would, so that the demo ends its program and cloud too.
    void TearDown() override {
        if (demo_ && demo_->running()) {
            demo_->signal(SIGTERM);
            exitStatus();
        }
    }

    fs::path runtime() const { return root_.path() / "run"; }
    fs::path demoHome() const { return root_.path() / "demo-home"; }
    fs::path output() const { return root_.path() / "demo.txt"; }

    void startDemo(std::vector<std::string> environment) {
        const char* path = std::getenv("PATH");
        environment.push_back("PATH=" + (root_.path() / "bin").string() + ":" +
                              (path != nullptr ? path : ""));
        demo_ = std::make_unique<testsupport::TrayProgram>(
            root_.path(),
            std::vector<std::string>{"--home", demoHome().string(), "--edit-every", "1"},
            std::move(environment), output(), TESSALINE_DEMO_BINARY);
    }

    std::optional<int> exitStatus() { return demo_->exitStatus(60s); }

    // Asks the program of the demo home; it may not have taken its lock yet.
    std::string ask(const std::string& line) {
        for (int i = 0; i < 6000; ++i) {
            std::vector<std::string> answers;
            const ForwardOutcome outcome = forwardToInstance(paths_, {line}, 30s, &answers);
            if (outcome == ForwardOutcome::delivered)
                return answers.at(0);
            if (outcome != ForwardOutcome::notRunning || !demo_->running())
                return {};
            std::this_thread::sleep_for(10ms);
        }
        return {};
    }

    bool outputHolds(const std::string& text) {
        for (int i = 0; i < 6000; ++i) {
            if (readFile(output()).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The item file in the workspace whose text holds `text`, waiting for it.
    std::optional<fs::path> fileHolding(const std::string& text) {
        for (int i = 0; i < 6000; ++i) {
            std::error_code error;
            for (auto entry = fs::recursive_directory_iterator(demoHome() / "Tessaline", error);
                 !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
                if (entry->path().extension() == ".md" &&
                    readFile(entry->path()).find(text) != std::string::npos)
                    return entry->path();
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    testsupport::TempDir root_{"tessaline-demo-test"};
    InstancePaths paths_;
    std::unique_ptr<testsupport::TrayProgram> demo_;
};

TEST_F(DemoProcessTest, SignInBringsTheOrganisationAndItsEditsThenCtrlCEndsBoth) {
    startDemo({"QT_QPA_PLATFORM=offscreen", "TESSALINE_TEST_CONTROL=1"});
    ASSERT_TRUE(outputHolds("holds \"Northwind Studio\" (2 spaces, 20 items, 3 members)"))
        << readFile(output());
    EXPECT_TRUE(outputHolds("Home of this run (emptied at every start): " + demoHome().string()));

    ASSERT_EQ(ask("press Sign In"), "ok") << readFile(output());
    // A second demo of the same home would empty it under this one.
    const fs::path second = root_.path() / "second.txt";
    const int status =
        std::system(("QT_QPA_PLATFORM=offscreen timeout 60 " TESSALINE_DEMO_BINARY " --home '" +
                     demoHome().string() + "' >'" + second.string() + "' 2>&1")
                        .c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << readFile(second);
    EXPECT_NE(readFile(second).find("A demo already runs in"), std::string::npos);
    const auto principles = fileHolding("Never lose an edit.");
    ASSERT_TRUE(principles) << readFile(output());
    EXPECT_TRUE(fileHolding("title: Plan the spring release"));
    EXPECT_NE(ask("menu").find("Northwind Studio"), std::string::npos);

    // The cloud edits an item every interval; Sync Now brings the edit.
    ASSERT_TRUE(outputHolds("was edited on the cloud."));
    EXPECT_EQ(ask("press Sync Now"), "ok");
    EXPECT_TRUE(fileHolding("from Grace on the cloud.")) << readFile(output());

    // Nothing of the run is outside the demo home: the desktop entry it
    // installs and the sync's log stay there.
    EXPECT_TRUE(fs::exists(demoHome() / ".local/share/applications/tessaline.desktop"));
    EXPECT_FALSE(fs::exists(root_.path() / "Tessaline"));

    demo_->signal(SIGINT);
    EXPECT_EQ(exitStatus(), 0) << readFile(output());
    EXPECT_NE(readFile(output()).find("Demo: ended (Tessaline exited with 0)."), std::string::npos)
        << readFile(output());
    EXPECT_EQ(forwardToInstance(paths_, {"show"}, 5s), ForwardOutcome::notRunning);
}

TEST_F(DemoProcessTest, QuitEndsTheDemoAndTheNextRunStartsFromAnEmptyHome) {
    startDemo({"QT_QPA_PLATFORM=offscreen", "TESSALINE_TEST_CONTROL=1"});
    ASSERT_EQ(ask("press Sign In"), "ok") << readFile(output());
    ASSERT_TRUE(fileHolding("Never lose an edit.")) << readFile(output());
    EXPECT_EQ(ask("press Quit"), "ok");
    EXPECT_EQ(exitStatus(), 0) << readFile(output());

    fs::rename(output(), root_.path() / "first-run.txt");
    startDemo({"QT_QPA_PLATFORM=offscreen", "TESSALINE_TEST_CONTROL=1"});
    ASSERT_TRUE(outputHolds(" running")) << readFile(output());
    // Signed out in a workspace that holds no item of the earlier cloud.
    EXPECT_NE(ask("menu").find("Not signed in"), std::string::npos);
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(demoHome() / "Tessaline", error))
        EXPECT_NE(entry.path().extension(), ".md") << entry.path();
    demo_->signal(SIGTERM);
    EXPECT_EQ(exitStatus(), 0);
}

TEST_F(DemoProcessTest, WithoutADisplayItSaysSoAndStartsNothing) {
    startDemo({"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="});
    EXPECT_EQ(exitStatus(), 1);
    EXPECT_NE(readFile(output()).find("needs a display"), std::string::npos) << readFile(output());
    EXPECT_FALSE(fs::exists(demoHome()));
}

TEST_F(DemoProcessTest, AFolderThatIsNoDemoHomeIsNeverEmptied) {
    writeFile(demoHome() / "notes.md", "mine");
    startDemo({"QT_QPA_PLATFORM=offscreen"});
    EXPECT_EQ(exitStatus(), 1);
    EXPECT_EQ(readFile(demoHome() / "notes.md"), "mine");
    EXPECT_NE(readFile(output()).find("is no demo home"), std::string::npos) << readFile(output());
}

}  // namespace
}  // namespace tessaline::app
