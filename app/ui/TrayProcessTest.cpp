// The built program as its members start it: several starts of one
// workspace, a crash, no display, and MCP mode asking the tray to sync. Each
// program runs offscreen under this test's HOME and runtime folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/InstanceChannel.h"
#include "testing/FakeCloud.h"
#include "testing/blackbox/TrayProgram.h"
#include "testing/main/TempDir.h"
#include "testing/support/MCPChildProcess.h"

extern char** environ;

namespace tessaline::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::readFile;

using testsupport::TrayProgram;

class TrayProcessTest : public ::testing::Test {
  protected:
    TrayProcessTest() {
        fs::create_directories(runtime());
        fs::permissions(runtime(), fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
        paths_ = instancePaths(home_.path() / "Tessaline");
    }

    fs::path runtime() const { return home_.path() / "run"; }
    fs::path output(int n) const { return home_.path() / ("out-" + std::to_string(n) + ".txt"); }

    std::unique_ptr<TrayProgram> start(int n, std::vector<std::string> arguments = {}) {
        return std::make_unique<TrayProgram>(
            home_.path(), std::move(arguments),
            std::vector<std::string>{"QT_QPA_PLATFORM=offscreen", "TESSALINE_TEST_CONTROL=1",
                                     "XDG_RUNTIME_DIR=" + runtime().string(),
                                     "SUPABASE_URL=", "SUPABASE_ANON_KEY="},
            output(n));
    }

    // Waits until some program of this workspace answers on the channel.
    // A program that has not taken the lock yet is not running: asked again.
    bool answering() {
        for (int i = 0; i < 3000; ++i) {
            const ForwardOutcome outcome = forwardToInstance(paths_, {"menu"}, 30s);
            if (outcome != ForwardOutcome::notRunning)
                return outcome == ForwardOutcome::delivered;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The running program's answer to one line of the channel, empty when
    // none runs.
    std::string ask(const std::string& line) {
        std::vector<std::string> answers;
        if (forwardToInstance(paths_, {line}, 30s, &answers) != ForwardOutcome::delivered)
            return {};
        return answers.at(0);
    }

    // Waits until the output of program n holds the text.
    bool outputHolds(int n, const std::string& text) {
        for (int i = 0; i < 3000; ++i) {
            if (readFile(output(n)).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    testsupport::TempDir home_{"tessaline-tray-home"};
    InstancePaths paths_;
};

TEST_F(TrayProcessTest, ASecondStartHandsItsURLsToTheRunningOneAndExitsZero) {
    auto first = start(0);
    ASSERT_TRUE(answering());
    auto second =
        start(1, {"tessaline://open/TSK-1", "tessaline://auth/callback?code=0123456789abcdef"});
    EXPECT_EQ(second->exitStatus(), 0);
    EXPECT_TRUE(outputHolds(0, "[TVX-AppDelegate] Forwarding to appState: tessaline://open/TSK-1"));
    EXPECT_TRUE(outputHolds(
        0,
        "[TVX-AppDelegate] Forwarding to appState: tessaline://auth/callback?code=0123456789..."));
    EXPECT_EQ(readFile(output(0)).find("0123456789abcdef"), std::string::npos);
    // Installed at start, for this user only.
    EXPECT_TRUE(fs::is_regular_file(home_.path() / ".local/share/applications/tessaline.desktop"));

    auto third = start(2);  // no URL: "show"
    EXPECT_EQ(third->exitStatus(), 0);
    first->signal(SIGTERM);
    EXPECT_EQ(first->exitStatus(), 0);
}

TEST_F(TrayProcessTest, FiveSimultaneousStartsLeaveOnePrimary) {
    std::vector<std::unique_ptr<TrayProgram>> programs;
    for (int i = 0; i < 5; ++i)
        programs.push_back(start(i));
    ASSERT_TRUE(answering());
    int exitedZero = 0;
    TrayProgram* primary = nullptr;
    for (auto& program : programs) {
        const auto status = program->exitStatus(15s);
        if (!status) {
            EXPECT_EQ(primary, nullptr) << "two programs still run";
            primary = program.get();
        } else {
            exitedZero += *status == 0;
        }
    }
    EXPECT_EQ(exitedZero, 4);
    ASSERT_NE(primary, nullptr);
    primary->signal(SIGINT);
    EXPECT_EQ(primary->exitStatus(), 0);
}

TEST_F(TrayProcessTest, AfterACrashTheNextStartIsPrimaryAtOnce) {
    auto crashed = start(0);
    ASSERT_TRUE(answering());
    crashed->signal(SIGKILL);
    ASSERT_TRUE(crashed->exitStatus().has_value());
    ASSERT_EQ(forwardToInstance(paths_, {"show"}, 5s), ForwardOutcome::notRunning);
    auto next = start(1);
    ASSERT_TRUE(answering());
    EXPECT_TRUE(next->running());
    next->signal(SIGTERM);
    EXPECT_EQ(next->exitStatus(), 0);
}

TEST_F(TrayProcessTest, WithoutADisplayOneLineAndExitOneBeforeAnyFile) {
    TrayProgram program(home_.path(), {},
                        {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=",
                         "XDG_RUNTIME_DIR=" + runtime().string()},
                        output(0));
    EXPECT_EQ(program.exitStatus(), 1);
    EXPECT_EQ(readFile(output(0)),
              "Tessaline's tray needs a display; `tessaline --mcp` runs headless.\n");
    EXPECT_FALSE(fs::exists(home_.path() / "Tessaline"));
    EXPECT_TRUE(fs::is_empty(runtime()));
}

// A runtime folder every user can enter, where another user took the lock
// and the socket first: the tray hands that user nothing, not even a sign-in
// code, and says why it does not start.
TEST_F(TrayProcessTest, InARuntimeFolderOthersCanEnterTheTrayForwardsNothingAndSaysWhy) {
    const fs::path shared = home_.path() / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    const InstancePaths taken{shared / paths_.lock.filename(), shared / paths_.socket.filename()};
    auto lock = InstanceLock::tryAcquire(taken.lock);
    ASSERT_NE(lock, nullptr);
    std::mutex mutex;
    std::vector<std::string> received;
    InstanceServer other(taken.socket, [&](const std::string& line) {
        std::lock_guard guard(mutex);
        received.push_back(line);
        return std::string("ok");
    });

    TrayProgram program(home_.path(), {"tessaline://auth/callback?code=0123456789abcdef"},
                        {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + shared.string(),
                         "SUPABASE_URL=", "SUPABASE_ANON_KEY="},
                        output(0));
    EXPECT_EQ(program.exitStatus(), 1);
    EXPECT_EQ(readFile(output(0)),
              "Tessaline cannot make sure that only one copy of it runs, so it does not start: "
              "$XDG_RUNTIME_DIR (" +
                  shared.string() +
                  ") has mode 1777, not 0700: it is not a private folder of this user\n");
    other.stop();
    std::lock_guard guard(mutex);
    EXPECT_EQ(received, std::vector<std::string>{});
}

// A socket's address holds little more than a hundred bytes: a private
// runtime folder deeper than that is said at start, not met as a crash once
// the tray is built.
TEST_F(TrayProcessTest, ARuntimeFolderTooDeepForASocketIsSaidAtStart) {
    const fs::path deep = runtime() / std::string(100, 'd');
    fs::create_directory(deep);
    fs::permissions(deep, fs::perms::owner_all, fs::perm_options::replace);
    TrayProgram program(home_.path(), {},
                        {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + deep.string(),
                         "SUPABASE_URL=", "SUPABASE_ANON_KEY="},
                        output(0));
    EXPECT_EQ(program.exitStatus(), 1);
    EXPECT_EQ(readFile(output(0)).rfind("Tessaline cannot make sure that only one copy of it "
                                        "runs, so it does not start: socket path too long: ",
                                        0),
              0u)
        << readFile(output(0));
}

// The folder is fine but the socket cannot take its place: the tray, already
// built, goes down in order and says why instead of aborting.
TEST_F(TrayProcessTest, ASocketThatCannotBeServedEndsTheStartWithItsReason) {
    fs::create_directories(paths_.socket / "taken");
    auto program = start(0);
    EXPECT_EQ(program->exitStatus(), 1);
    const std::string said = readFile(output(0));
    EXPECT_NE(said.find("Tessaline cannot make sure that only one copy of it runs, so it does "
                        "not start: cannot listen on " +
                        paths_.socket.string()),
              std::string::npos)
        << said;
}

TEST_F(TrayProcessTest, MCPSyncReachesTheRunningTray) {
    auto tray = start(0);
    ASSERT_TRUE(answering());
    testsupport::MCPChildProcess mcp(home_.path());
    mcp.initialize();
    const auto answer = mcp.callTool("sync");
    EXPECT_EQ(answer.text, "Sync triggered: the running Tessaline app will sync now.");
    EXPECT_FALSE(answer.isError);
    EXPECT_TRUE(outputHolds(0, "[TVX-AppDelegate] Forwarding to appState: tessaline://sync"));
    EXPECT_EQ(mcp.finish(), 0);
    tray->signal(SIGTERM);
    EXPECT_EQ(tray->exitStatus(), 0);
}

TEST_F(TrayProcessTest, TestControlPressesRowsAndReadsTheMenu) {
    auto tray = start(0);
    ASSERT_TRUE(answering());
    std::vector<std::string> answers;
    ASSERT_EQ(forwardToInstance(paths_, {"menu", "press Sign Out", "press Quit"}, 30s, &answers),
              ForwardOutcome::delivered);
    // Signed out (no backend configured): the rows of that state.
    EXPECT_NE(answers[0].find("\"Sign In\""), std::string::npos) << answers[0];
    EXPECT_EQ(answers[1], "no such row");
    EXPECT_EQ(answers[2], "ok");
    EXPECT_EQ(tray->exitStatus(), 0);
}

// Offscreen, an alert is its line of output.
TEST_F(TrayProcessTest, SignInWithoutABackendSaysWhichSettingIsMissing) {
    auto tray = start(0);
    ASSERT_TRUE(answering());
    ASSERT_EQ(ask("press Sign In"), "ok");
    EXPECT_TRUE(outputHolds(0,
                            "[TVX] Cannot Sign In: Tessaline is not configured: set SUPABASE_URL "
                            "in the environment.\n"))
        << readFile(output(0));
    ASSERT_EQ(ask("press Quit"), "ok");
    EXPECT_EQ(tray->exitStatus(), 0);
}

// Runs a command line through the shell and gives its standard output.
std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr)
            out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// The program against a fake cloud; Sign In goes through a browser played by
// a stub xdg-open, which follows the sign-in page's redirect to the
// program's loopback callback. No keyring answers: the session lives in
// memory, as the program keeps it when the secret store is absent.
class TrayCloudTest : public TrayProcessTest {
  protected:
    void SetUp() override {
        if (commandOutput("command -v curl").empty())
            GTEST_SKIP() << "curl plays the browser (scripts/install-deps)";
        testsupport::writeFile(home_.path() / "bin/xdg-open", R"(#!/bin/sh
case "$1" in http*) ;; *) exit 0 ;; esac
(
  callback=$(curl -s -o /dev/null -w '%{redirect_url}' "$1")
  [ -n "$callback" ] && curl -s -o /dev/null "$callback"
) >/dev/null 2>&1 &
exit 0
)");
        fs::permissions(home_.path() / "bin/xdg-open", fs::perms::owner_all);
        space_ = cloud_.addSpace("unit", "Growth");
        item_ = cloud_.createItem(space_, "task", "Ship it", "open", "First body");
    }

    std::unique_ptr<TrayProgram> startAgainstCloud(int n) {
        const char* path = std::getenv("PATH");
        return std::make_unique<TrayProgram>(
            home_.path(), std::vector<std::string>{},
            std::vector<std::string>{
                "QT_QPA_PLATFORM=offscreen", "TESSALINE_TEST_CONTROL=1",
                "XDG_RUNTIME_DIR=" + runtime().string(), "SUPABASE_URL=" + cloud_.baseURL(),
                "SUPABASE_ANON_KEY=" + cloud_.anonKey(),
                "TESSALINE_UPDATE_FEED_URL=" + cloud_.updateFeedURL(),
                "PATH=" + (home_.path() / "bin").string() + ":" + (path != nullptr ? path : "")},
            output(n));
    }

    // Waits until the item's file in the workspace holds the text.
    bool itemFileHolds(const std::string& text) {
        for (int i = 0; i < 3000; ++i) {
            std::error_code error;
            for (auto entry = fs::recursive_directory_iterator(home_.path() / "Tessaline", error);
                 !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
                if (entry->path().extension() == ".md" &&
                    readFile(entry->path()).find(text) != std::string::npos)
                    return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Signs in and waits for the first sync to bring the item and settle.
    void signIn(int n) {
        ASSERT_TRUE(answering());
        ASSERT_EQ(ask("press Sign In"), "ok");
        ASSERT_TRUE(itemFileHolds("First body")) << readFile(output(n));
        ASSERT_TRUE(outputHolds(n, "Periodic sync started")) << readFile(output(n));
    }

    // Waits until the cloud has received more requests of the endpoint.
    bool requested(const std::string& endpoint, std::size_t before) {
        for (int i = 0; i < 3000; ++i) {
            if (cloud_.requests(endpoint).size() > before)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    testsupport::FakeCloud cloud_;
    core::Space space_;
    core::ContentItem item_;
};

TEST_F(TrayCloudTest, AFoundUpdateShowsAtOnceWithoutAnotherChange) {
    // The feed answers only once the program has settled signed out, so no
    // change of the application state comes after the update is found.
    std::promise<void> feed;
    testsupport::CannedReply reply = testsupport::CannedReply::text(
        200,
        "<rss version=\"2.0\"><channel><item><title>Tessaline 99.0</title><version>99.0</version>"
        "<link>https://example.com/releases/99.0</link></item></channel></rss>",
        "application/xml");
    reply.release = feed.get_future().share();
    cloud_.script("update-feed", reply);
    auto tray = startAgainstCloud(0);
    ASSERT_TRUE(answering());
    ASSERT_TRUE(outputHolds(0, "attemptSessionRestore: no session to restore"))
        << readFile(output(0));
    ASSERT_TRUE(requested("update-feed", 0));
    const std::string before = ask("menu");
    const std::string header = R"("kind":"header","symbol":"lizard.fill","tint":)";
    EXPECT_NE(before.find(header + R"("green")"), std::string::npos) << before;

    feed.set_value();
    std::string after;
    for (int i = 0; i < 3000; ++i) {
        after = ask("menu");
        if (after.find(R"("tint":"blue")") != std::string::npos)
            break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(after.find(header + R"("blue")"), std::string::npos) << after;
    tray->signal(SIGTERM);
    EXPECT_EQ(tray->exitStatus(), 0);
}

TEST_F(TrayCloudTest, ASignInPageNoBrowserOpenedIsShownAndTheSignInWaitsForIt) {
    testsupport::writeFile(home_.path() / "bin/xdg-open", "#!/bin/sh\nexit 3\n");
    fs::permissions(home_.path() / "bin/xdg-open", fs::perms::owner_all);
    auto tray = startAgainstCloud(0);
    ASSERT_TRUE(answering());
    ASSERT_EQ(ask("press Sign In"), "ok");
    // Offscreen, the alert is its line of output.
    const std::string said = "[TVX] Could not open the browser: " + cloud_.baseURL();
    ASSERT_TRUE(outputHolds(0, said)) << readFile(output(0));
    const std::string out = readFile(output(0));
    const std::size_t from = out.find(said) + said.size() - cloud_.baseURL().size();
    const std::string url = out.substr(from, out.find('\n', from) - from);

    // The member opens the address by hand; the sign-in still waits for it.
    commandOutput("callback=$(curl -s -o /dev/null -w '%{redirect_url}' '" + url +
                  "') && curl -s -o /dev/null \"$callback\"");
    EXPECT_TRUE(itemFileHolds("First body")) << readFile(output(0));
    tray->signal(SIGTERM);
    EXPECT_EQ(tray->exitStatus(), 0);
}

TEST_F(TrayCloudTest, QuittingLetsAShortSyncCycleFinish) {
    auto tray = startAgainstCloud(0);
    ASSERT_NO_FATAL_FAILURE(signIn(0));
    core::ContentItem edited = *cloud_.item(item_.id);
    edited.body = "Edited on the cloud";
    cloud_.putItem(edited);
    // Every reply now comes a moment late: the cycle is still running when
    // the program is told to stop, and ends well within the limit.
    cloud_.setFaultPlan(testsupport::FaultPlan{
        .probability = 1.0, .kinds = {testsupport::FaultKind::stall}, .stall = 500ms});
    const std::size_t before = cloud_.requests("sync-state").size();
    ASSERT_EQ(ask("press Sync Now"), "ok");
    ASSERT_TRUE(requested("sync-state", before));
    tray->signal(SIGTERM);
    EXPECT_TRUE(outputHolds(0, "Quitting: the running sync gets up to 10 seconds to end."));
    EXPECT_EQ(tray->exitStatus(), 0);
    EXPECT_TRUE(itemFileHolds("Edited on the cloud")) << readFile(output(0));
    EXPECT_EQ(readFile(output(0)).find("did not end within"), std::string::npos);
}

TEST_F(TrayCloudTest, ASyncCycleStuckOnASlowCloudDoesNotHoldQuitting) {
    auto tray = startAgainstCloud(0);
    ASSERT_NO_FATAL_FAILURE(signIn(0));
    // The cycle's first request is held until the program has gone; the
    // client alone would wait for it far longer than quitting may take.
    std::promise<void> held;
    testsupport::CannedReply reply = testsupport::CannedReply::json(503, platform::Json::object());
    reply.release = held.get_future().share();
    cloud_.script("sync-state", reply);
    ASSERT_EQ(ask("press Sync Now"), "ok");
    for (int i = 0; i < 3000 && cloud_.pendingScripts("sync-state") > 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(cloud_.pendingScripts("sync-state"), 0u);
    tray->signal(SIGTERM);
    // Well short of the client's own time-out of 30 seconds without a byte.
    EXPECT_EQ(tray->exitStatus(25s), 0);
    EXPECT_TRUE(
        outputHolds(0, "The running sync did not end within 10 seconds; quitting without it."))
        << readFile(output(0));
    held.set_value();
}

// An X server of this test alone: -displayfd picks a free display, so tests
// running side by side never share one.
class Xvfb {
  public:
    Xvfb() {
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe");
        const std::string fd = std::to_string(fds[1]);
        std::vector<std::string> arguments = {"Xvfb", "-displayfd", fd,          "-screen",
                                              "0",    "800x600x24", "-nolisten", "tcp"};
        std::vector<char*> argv = testsupport::execArray(arguments);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int failed = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string number;
        char c = 0;
        while (failed == 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (failed != 0 || number.empty())
            throw std::runtime_error("Xvfb did not start");
        display_ = ":" + number;
    }
    ~Xvfb() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

class TrayDisplayTest : public TrayProcessTest {
  protected:
    void SetUp() override {
        if (commandOutput("command -v Xvfb").empty() ||
            commandOutput("command -v trayer").empty() ||
            commandOutput("command -v xdotool").empty())
            GTEST_SKIP() << "Xvfb, trayer and xdotool are needed (scripts/install-deps)";
        xvfb_ = std::make_unique<Xvfb>();
    }

    std::unique_ptr<TrayProgram> startOnDisplay(int n) {
        return std::make_unique<TrayProgram>(
            home_.path(), std::vector<std::string>{},
            std::vector<std::string>{
                "DISPLAY=" + xvfb_->display(), "QT_QPA_PLATFORM=", "WAYLAND_DISPLAY=",
                "DBUS_SESSION_BUS_ADDRESS=", "TESSALINE_TEST_CONTROL=1",
                "XDG_RUNTIME_DIR=" + runtime().string(), "SUPABASE_URL=", "SUPABASE_ANON_KEY="},
            output(n));
    }

    // Saves the screen in the build folder and names it in the output.
    void screenshot(const std::string& name) {
        const fs::path folder = TESSALINE_UI_TEST_OUTPUT;
        fs::create_directories(folder);
        const fs::path file = folder / (name + ".png");
        EXPECT_EQ(ask("grab " + file.string()), "ok");
        std::cout << "screenshot: " << file.string() << std::endl;
    }

    bool waitForState(const std::string& wanted) {
        for (int i = 0; i < 1500; ++i) {
            if (ask("state") == wanted)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::unique_ptr<Xvfb> xvfb_;
};

TEST_F(TrayDisplayTest, WindowWithoutTrayThenTheIconOnceATrayAppearsWithItsMenuAndLinksReachIt) {
    auto tray = startOnDisplay(0);
    ASSERT_TRUE(answering());
    EXPECT_EQ(ask("state"), "window");
    screenshot("display-window-no-tray");

    // A tray that starts after the program is still used.
    const std::string env = "DISPLAY=" + xvfb_->display() + " ";
    pid_t trayer = 0;
    {
        std::vector<std::string> arguments = {"trayer",  "--edge",   "top",
                                              "--align", "right",    "--widthtype",
                                              "request", "--height", "24"};
        std::vector<char*> argv = testsupport::execArray(arguments);
        std::vector<std::string> environment = {"DISPLAY=" + xvfb_->display(),
                                                "HOME=" + home_.path().string()};
        std::vector<char*> envp = testsupport::execArray(environment);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(::posix_spawnp(&trayer, "trayer", &actions, nullptr, argv.data(), envp.data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);
    }
    EXPECT_TRUE(waitForState("icon"));

    // The embedded icon: a small window of ours inside the tray.
    std::string icon;
    for (int i = 0; i < 500 && icon.empty(); ++i) {
        const std::string windows =
            commandOutput(env + "xdotool search --classname tessaline 2>/dev/null");
        std::istringstream lines(windows);
        for (std::string id; std::getline(lines, id);) {
            const std::string shape =
                commandOutput(env + "xdotool getwindowgeometry --shell " + id);
            if (shape.find("WIDTH=22") != std::string::npos ||
                shape.find("WIDTH=24") != std::string::npos)
                icon = id;
        }
        if (icon.empty())
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(icon.empty()) << "the icon did not embed";
    commandOutput(env + "xdotool mousemove --window " + icon + " 8 8 click 3");
    std::this_thread::sleep_for(500ms);  // the menu's first paint, for the picture only
    screenshot("display-tray-menu");
    commandOutput(env + "xdotool key Escape");
    EXPECT_EQ(ask("show"), "ok");
    std::this_thread::sleep_for(500ms);
    screenshot("display-tray-panel");

    // A link opened on this desktop (generic, no desktop environment) reaches
    // the running program through the entry it installed.
    if (!commandOutput("command -v xdg-open").empty()) {
        const std::string opened = commandOutput(
            "env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u KDE_FULL_SESSION -u "
            "GNOME_DESKTOP_SESSION_ID "
            "DISPLAY=" +
            xvfb_->display() + " HOME='" + home_.path().string() + "' XDG_DATA_HOME='" +
            (home_.path() / ".local/share").string() +
            "' XDG_DATA_DIRS=/nonexistent XDG_RUNTIME_DIR='" + runtime().string() +
            "' LSAN_OPTIONS=suppressions=" TESSALINE_LSAN_SUPPRESSIONS " " +
            std::string(testsupport::kNoLeakCheckAtExit) +
            " xdg-open tessaline://sync >/dev/null 2>&1; echo $?");
        EXPECT_EQ(opened, "0\n");
        EXPECT_TRUE(outputHolds(0, "[TVX-AppDelegate] Forwarding to appState: tessaline://sync"));
    }

    tray->signal(SIGTERM);
    EXPECT_EQ(tray->exitStatus(), 0);
    ::kill(trayer, SIGTERM);
    ::waitpid(trayer, nullptr, 0);
}

}  // namespace
}  // namespace tessaline::app
