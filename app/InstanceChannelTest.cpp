#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/InstanceChannel.h"
#include "platform/fs/FileDescriptor.h"
#include "testing/main/TempDir.h"

namespace tessaline::app {
namespace {

using namespace std::chrono_literals;
using platform::FileDescriptor;

// Long enough that no test outcome can come from a wait running out: a
// forward that needs it has been held back.
constexpr auto kGenerous = 20s;

// The test control's lines reach the tray only when it is on; a near miss of
// a known line is refused rather than read as another.
TEST(InstanceLine, KnowsTheLinesOfEachMode) {
    using Kind = InstanceRequest::Kind;
    struct Case {
        std::string line;
        bool testControl;
        std::optional<InstanceRequest> expected;
    };
    const std::vector<Case> cases = {
        {"url tessaline://sync", false, InstanceRequest{Kind::url, "tessaline://sync"}},
        {"url ", false, InstanceRequest{Kind::url, ""}},
        {"show", false, InstanceRequest{Kind::show, ""}},
        {"show ", false, std::nullopt},
        {"Show", false, std::nullopt},
        {"url", false, std::nullopt},
        {"press Sign In", false, std::nullopt},
        {"menu", false, std::nullopt},
        {"press Sign In", true, InstanceRequest{Kind::press, "Sign In"}},
        {"grab /tmp/screen.png", true, InstanceRequest{Kind::grab, "/tmp/screen.png"}},
        {"state", true, InstanceRequest{Kind::state, ""}},
        {"menu", true, InstanceRequest{Kind::menu, ""}},
        {"menu x", true, std::nullopt},
        {"press", true, std::nullopt},
        {"", true, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseInstanceLine(c.line, c.testControl), c.expected) << c.line;
}

class InstanceChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
        paths_ = instancePaths("/home/member/Tessaline");
    }

    InstanceServer::Handler recordingHandler() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            received_.push_back(line);
            return std::string("ok");
        };
    }
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    FileDescriptor connectRaw() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, paths_.socket.c_str());
        FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        return fd;
    }

    testsupport::TempDir runtime_{"tessaline-runtime"};
    InstancePaths paths_;
    std::mutex mutex_;
    std::vector<std::string> received_;
};

TEST_F(InstanceChannelTest, PathsAreNamedByTheWorkspaceAndKeptInTheRuntimeFolder) {
    EXPECT_EQ(paths_.lock.parent_path(), runtime_.path());
    EXPECT_EQ(paths_.socket.parent_path(), runtime_.path());
    EXPECT_EQ(instancePaths("/home/member/./Tessaline/").lock.filename(), paths_.lock.filename());
    EXPECT_NE(instancePaths("/home/other/Tessaline").lock, paths_.lock);
}

TEST_F(InstanceChannelTest, OneHolderAtATimeAndTheLockFreesWithItsHolder) {
    auto first = InstanceLock::tryAcquire(paths_.lock);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(InstanceLock::tryAcquire(paths_.lock), nullptr);
    first.reset();
    EXPECT_NE(InstanceLock::tryAcquire(paths_.lock), nullptr);
}

TEST_F(InstanceChannelTest, LinesReachTheHolderInOrderAndAreAnswered) {
    auto lock = InstanceLock::tryAcquire(paths_.lock);
    InstanceServer server(paths_.socket, recordingHandler());
    std::vector<std::string> answers;
    EXPECT_EQ(forwardToInstance(paths_, {"url tessaline://sync", "show"}, kGenerous, &answers),
              ForwardOutcome::delivered);
    EXPECT_EQ(answers, (std::vector<std::string>{"ok", "ok"}));
    EXPECT_EQ(received(), (std::vector<std::string>{"url tessaline://sync", "show"}));
}

// A client that sends many lines before it reads is still a reading client:
// it gets every answer, and a refused line ends it only after the answers
// owed before it.
TEST_F(InstanceChannelTest, ManyLinesSentBeforeReadingAreAllAnsweredBeforeARefusal) {
    auto lock = InstanceLock::tryAcquire(paths_.lock);
    std::condition_variable refusedSeen;
    bool refused = false;
    InstanceServer server(paths_.socket, [&](const std::string& line) {
        if (line != "refused")
            return std::string("ok");
        std::lock_guard guard(mutex_);
        refused = true;
        refusedSeen.notify_all();
        return std::string();
    });
    FileDescriptor client = connectRaw();
    std::string lines;
    std::string owed;
    for (int i = 0; i < 400; ++i) {
        lines += "show\n";
        owed += "ok\n";
    }
    lines += "refused\nshow\n";
    ASSERT_EQ(::send(client.get(), lines.data(), lines.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(lines.size()));
    // Nothing is read until the server has dealt with every line.
    {
        std::unique_lock guard(mutex_);
        ASSERT_TRUE(refusedSeen.wait_for(guard, kGenerous, [&] { return refused; }));
    }
    std::string received;
    char chunk[4096];
    for (ssize_t count; (count = ::recv(client.get(), chunk, sizeof chunk, 0)) > 0;)
        received.append(chunk, static_cast<std::size_t>(count));
    EXPECT_EQ(received, owed);
}

TEST_F(InstanceChannelTest, NobodyHoldingTheLockIsNotRunningEvenWithAStaleSocket) {
    {
        auto lock = InstanceLock::tryAcquire(paths_.lock);
        InstanceServer server(paths_.socket, recordingHandler());
    }
    // A crashed holder leaves its socket file; the free lock is what counts.
    FileDescriptor stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, paths_.socket.c_str());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(forwardToInstance(paths_, {"show"}, kGenerous), ForwardOutcome::notRunning);

    // A new holder replaces the stale socket.
    auto lock = InstanceLock::tryAcquire(paths_.lock);
    InstanceServer server(paths_.socket, recordingHandler());
    EXPECT_EQ(forwardToInstance(paths_, {"show"}, kGenerous), ForwardOutcome::delivered);
}

TEST_F(InstanceChannelTest, AHeldLockWithoutAnswerIsNoAnswer) {
    auto lock = InstanceLock::tryAcquire(paths_.lock);
    EXPECT_EQ(forwardToInstance(paths_, {"show"}, 200ms), ForwardOutcome::noAnswer);
    InstanceServer refusing(paths_.socket, [](const std::string&) { return std::string(); });
    EXPECT_EQ(forwardToInstance(paths_, {"show"}, 200ms), ForwardOutcome::noAnswer);
}

TEST_F(InstanceChannelTest, SilentClientsFloodsAndOverlongLinesNeverHoldBackAMessage) {
    auto lock = InstanceLock::tryAcquire(paths_.lock);
    // Clients are given an hour: only dropping them for what they do (or by
    // the flood rule) lets the forward below through.
    InstanceServer server(paths_.socket, recordingHandler(),
                          {.maxLineBytes = 16 * 1024, .maxClients = 4, .clientTimeout = 1h});
    std::vector<FileDescriptor> silent;
    for (int i = 0; i < 10; ++i)
        silent.push_back(connectRaw());
    // A partial line that never ends.
    ASSERT_EQ(::send(silent.back().get(), "url tessaline://op", 18, MSG_NOSIGNAL), 18);

    auto flooding = std::async(std::launch::async, [&] {
        std::vector<std::string> answers;
        return forwardToInstance(paths_, {"url tessaline://" + std::string(8 << 20, 'a')}, 1s,
                                 &answers);
    });
    EXPECT_EQ(forwardToInstance(paths_, {"url tessaline://sync"}, kGenerous),
              ForwardOutcome::delivered);
    // The over-long line is refused without reaching the handler.
    EXPECT_NE(flooding.get(), ForwardOutcome::delivered);
    EXPECT_EQ(received(), (std::vector<std::string>{"url tessaline://sync"}));
}

TEST_F(InstanceChannelTest, StopWakesTheServerFromItsWaitAndRemovesTheSocket) {
    auto lock = InstanceLock::tryAcquire(paths_.lock);
    // With a silent client given an hour, the server's wait has no end of
    // its own: only the wake-up ends it.
    InstanceServer server(paths_.socket, recordingHandler(),
                          {.maxLineBytes = 1024, .maxClients = 4, .clientTimeout = 1h});
    FileDescriptor silent = connectRaw();
    ASSERT_EQ(forwardToInstance(paths_, {"show"}, kGenerous), ForwardOutcome::delivered);
    server.stop();
    EXPECT_FALSE(std::filesystem::exists(paths_.socket));
    char byte = 0;
    EXPECT_EQ(::recv(silent.get(), &byte, 1, 0), 0) << "the client is let go";
    server.stop();  // again: nothing happens
    EXPECT_EQ(received(), std::vector<std::string>{"show"});
}

TEST_F(InstanceChannelTest, AForwardToAHolderStillStartingIsAnsweredOnceItsSocketAppears) {
    auto lock = InstanceLock::tryAcquire(paths_.lock);
    // The socket of a holder that died, not yet replaced: connecting fails.
    FileDescriptor stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, paths_.socket.c_str());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    auto forward = std::async(std::launch::async,
                              [&] { return forwardToInstance(paths_, {"show"}, kGenerous); });
    InstanceServer server(paths_.socket, recordingHandler());
    EXPECT_EQ(forward.get(), ForwardOutcome::delivered);

    // A holder that quits without a socket frees the lock: not running.
    server.stop();
    auto waiting = std::async(std::launch::async,
                              [&] { return forwardToInstance(paths_, {"show"}, kGenerous); });
    lock.reset();
    EXPECT_EQ(waiting.get(), ForwardOutcome::notRunning);
}

}  // namespace
}  // namespace tessaline::app
