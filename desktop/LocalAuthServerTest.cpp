#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "desktop/LocalAuthServer.h"
#include "desktop/LoopbackListener.h"
#include "platform/fs/Sha256.h"
#include "testing/time/ManualClock.h"
#include "testing/time/ManualScheduler.h"

namespace tessaline::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A socket connected to the listener; -1 when the connection was refused.
int connectTo(const char* address, std::uint16_t port,
              std::chrono::seconds receiveLimit = std::chrono::seconds(30)) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &target.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        return -1;
    }
    // A listener that never answers fails the test, not the run.
    timeval limit{static_cast<time_t>(receiveLimit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

struct Reply {
    int status = 0;
    std::vector<std::string> headers;
    std::string body;
};

// Reads until the server closes the connection (or the receive limit passes:
// then the reply is what came until then), and closes the socket.
Reply receiveReply(int fd) {
    std::string raw;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        raw.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);

    Reply reply;
    std::size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return reply;
    std::string head = raw.substr(0, headEnd);
    reply.body = raw.substr(headEnd + 4);
    std::size_t lineStart = 0;
    bool first = true;
    while (lineStart <= head.size()) {
        std::size_t lineEnd = std::min(head.find("\r\n", lineStart), head.size());
        std::string line = head.substr(lineStart, lineEnd - lineStart);
        if (first)
            reply.status = std::stoi(line.substr(9, 3));
        else
            reply.headers.push_back(line);
        first = false;
        lineStart = lineEnd + 2;
    }
    return reply;
}

// Sends the bytes and reads the reply.
Reply sendRequest(std::uint16_t port, const std::string& request,
                  std::chrono::seconds receiveLimit = std::chrono::seconds(30)) {
    int fd = connectTo("127.0.0.1", port, receiveLimit);
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return {};
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return receiveReply(fd);
}

std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// The listener's side of a connection from this process: the accepted
// socket whose local address is 127.0.0.1 on the listener's port; -1 while
// there is none.
int acceptedSocket(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        sockaddr_in local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == port &&
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0)
            return fd;
    }
    return -1;
}

class LocalAuthServerTest : public ::testing::Test {
  protected:
    // The browser's callback and the sign-in's answer to it (the success
    // page, or the failure page with `failure`): the reply the browser got.
    Reply callback(LocalAuthServer& server, std::uint16_t port, const std::string& target,
                   std::optional<std::string> failure = std::nullopt,
                   std::chrono::seconds receiveLimit = std::chrono::seconds(30)) {
        auto browser = std::async(std::launch::async,
                                  [&] { return sendRequest(port, get(target), receiveLimit); });
        code = server.waitForCallback(scheduler, 5min);
        server.answerCallback(failure);
        return browser.get();
    }

    std::shared_ptr<platform::CaptureLogSink> lines = std::make_shared<platform::CaptureLogSink>();
    platform::Logger log = platform::Logger().to(lines, {.prefix = "[TVX-Auth] "});
    std::shared_ptr<platform::ManualClock> clock =
        std::make_shared<platform::ManualClock>(platform::Instant{});
    platform::ManualScheduler scheduler{clock};
    std::optional<std::string> code;  // what the last callback's wait returned
};

TEST_F(LocalAuthServerTest, AnswersTheCallbackWithTheSuccessPageAndHandsOverTheCode) {
    LocalAuthServer server(log);
    std::uint16_t port = server.start();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(server.isRunning());

    Reply reply = callback(server, port, "/callback?code=abc123&state=x");
    EXPECT_EQ(code, "abc123");
    EXPECT_EQ(reply.status, 200);
    EXPECT_THAT(reply.headers,
                ::testing::UnorderedElementsAre("Content-Type: text/html; charset=utf-8",
                                                "Content-Length: 572", "Connection: close"));
    EXPECT_EQ(reply.body.size(), 572u);
    EXPECT_EQ(platform::sha256Hex(reply.body),
              "5a5d7c86969054de59f036cc5feaaa6feb7e9e0b4b86b0ab67c47b8f2e940fac");

    server.stop();
    EXPECT_FALSE(server.isRunning());
    EXPECT_LT(connectTo("127.0.0.1", port), 0);
    EXPECT_THAT(
        lines->lines(),
        ElementsAre(
            "[TVX-Auth] Local auth server started on 127.0.0.1:" + std::to_string(port),
            "[TVX-Auth] Received callback request: GET /callback?code=abc123...&state=x HTTP/1.1",
            "[TVX-Auth] Extracted auth code: abc123...", "[TVX-Auth] Local auth server stopped"));
}

TEST_F(LocalAuthServerTest, CallbackQueries) {
    struct Case {
        std::string target;
        int status;
        std::string body;                 // empty for the success page
        std::optional<std::string> code;  // absent: the wait fails with missingCode
    } cases[] = {
        {"/callback?code=a%2Fb", 200, "", "a/b"},
        {"/callback?code=first&code=second", 200, "", "first"},
        {"/callback?error=access_denied", 400, "Missing authorization code", std::nullopt},
        {"/callback?code", 400, "Missing authorization code", std::nullopt},
        {"/callback?code=", 400, "Missing authorization code", std::nullopt},
        {"/callback", 400, "Missing authorization code", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        LocalAuthServer server(log);
        std::uint16_t port = server.start();
        if (c.code) {
            Reply reply = callback(server, port, c.target);
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(reply.status, c.status);
            EXPECT_EQ(reply.body, LocalAuthServer::successPage());
            continue;
        }
        // Without a code the listener answers at once.
        Reply reply = sendRequest(port, get(c.target));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_THAT(reply.headers, ::testing::Contains("Content-Length: 26"));
        EXPECT_THAT(reply.headers, ::testing::Contains("Content-Type: text/plain; charset=utf-8"));
        try {
            server.waitForCallback(scheduler, 5min);
            ADD_FAILURE() << "the wait returned";
        } catch (const LocalAuthServerError& error) {
            EXPECT_EQ(error.kind(), LocalAuthServerError::Kind::missingCode);
        }
    }
}

// The browser learns how the sign-in went: the success page only when the
// sign-in says so, else the failure page with its reason.
TEST_F(LocalAuthServerTest, TheCallbackIsAnsweredAsTheSignInEnded) {
    struct Case {
        const char* name;
        std::function<void(LocalAuthServer&)> signIn;
        int status;
        std::string body;  // empty for the success page
    } cases[] = {
        {"tokens received", [](LocalAuthServer& server) { server.answerCallback(std::nullopt); },
         200, ""},
        {"code refused",
         [](LocalAuthServer& server) {
             server.answerCallback("Login failed: the code was refused");
             // A second answer changes nothing.
             server.answerCallback(std::nullopt);
         },
         400, "Login failed: the code was refused"},
        {"stopped without an answer", [](LocalAuthServer& server) { server.stop(); }, 400,
         "Sign-in did not complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalAuthServer server(log);
        std::uint16_t port = server.start();
        auto browser = std::async(std::launch::async,
                                  [&] { return sendRequest(port, get("/callback?code=abc")); });
        EXPECT_EQ(server.waitForCallback(scheduler, 5min), "abc");
        c.signIn(server);
        Reply reply = browser.get();
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body.empty() ? LocalAuthServer::successPage() : c.body);
        EXPECT_THAT(reply.headers,
                    ::testing::Contains("Content-Length: " + std::to_string(reply.body.size())));
    }
}

// Stopping at once after the wait ended, as the sign-in does, still lets the
// browser read the whole answer.
TEST_F(LocalAuthServerTest, EveryAnswerIsWrittenWholeBeforeTheListenerCloses) {
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        {
            LocalAuthServer refused(log);
            std::uint16_t port = refused.start();
            auto browser = std::async(std::launch::async, [&] {
                return sendRequest(port, get("/callback?error=access_denied"));
            });
            EXPECT_THROW(refused.waitForCallback(scheduler, 5min), LocalAuthServerError);
            refused.stop();
            Reply reply = browser.get();
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.body, "Missing authorization code");
        }
        {
            LocalAuthServer failed(log);
            std::uint16_t port = failed.start();
            auto browser = std::async(std::launch::async,
                                      [&] { return sendRequest(port, get("/callback?code=x")); });
            failed.waitForCallback(scheduler, 5min);
            failed.answerCallback("Login failed: no reply");
            failed.stop();
            Reply reply = browser.get();
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.body, "Login failed: no reply");
        }
    }
}

TEST_F(LocalAuthServerTest, OtherRequestsAndSilentConnectionsLeaveTheWaitGoingOn) {
    // A head deadline far beyond the test's own limit: stop() must not wait for it.
    LocalAuthServer server(log, {.headDeadline = std::chrono::seconds(600)});
    std::uint16_t port = server.start();
    int silent = connectTo("127.0.0.1", port);
    ASSERT_GE(silent, 0);

    EXPECT_EQ(sendRequest(port, get("/favicon.ico")).status, 404);
    EXPECT_EQ(sendRequest(port, get("/other?code=abc")).status, 404);
    EXPECT_EQ(
        sendRequest(port, "POST /callback?code=abc HTTP/1.1\r\nContent-Length: 0\r\n\r\n").status,
        404);
    // A browser's or a probe's HEAD is not the callback.
    EXPECT_EQ(sendRequest(port, "HEAD /callback?code=abc HTTP/1.1\r\n\r\n").status, 404);
    EXPECT_EQ(sendRequest(port, "\xff\xfe nonsense\r\n\r\n").status, 400);
    EXPECT_EQ(sendRequest(
                  port, "GET /callback?code=abc HTTP/1.1\r\n" + std::string(9000, 'x') + "\r\n\r\n")
                  .status,
              400);

    EXPECT_EQ(callback(server, port, "/callback?code=the-real-one").status, 200);
    EXPECT_EQ(code, "the-real-one");
    // The sign-in is over: a second callback changes nothing.
    EXPECT_EQ(sendRequest(port, get("/callback?code=late")).status, 404);

    server.stop();
    ::close(silent);
}

// The port is open to every local user: clients that trickle their request
// (a byte now and then, each in time for a per-read time-out) or stay silent
// must not keep the browser's callback from being answered.
TEST_F(LocalAuthServerTest, SlowClientsDoNotDelayTheCallback) {
    LocalAuthServer server(log);
    std::uint16_t port = server.start();
    std::vector<int> slow;
    for (int i = 0; i < 16; ++i) {
        int fd = connectTo("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        ::send(fd, "GET /callback?x", 15, MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    std::atomic<bool> trickling = true;
    std::thread trickle([&] {
        while (trickling) {
            for (int fd : slow)
                ::send(fd, "x", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(200ms);
        }
    });

    // A listener busy with the slow ones would leave this without a reply
    // when its receive limit passes.
    Reply reply = callback(server, port, "/callback?code=real", std::nullopt, 3s);
    trickling = false;
    trickle.join();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(code, "real");
    for (int fd : slow)
        ::close(fd);
}

TEST_F(LocalAuthServerTest, AClientThatTricklesItsHeadIsClosedAtItsDeadline) {
    LocalAuthServer server(log, {.headDeadline = 500ms});
    std::uint16_t port = server.start();
    int fd = connectTo("127.0.0.1", port, 20s);
    ASSERT_GE(fd, 0);
    ::send(fd, "GET /callback?code=x", 20, MSG_NOSIGNAL);
    std::atomic<bool> trickling = true;
    std::thread trickle([&] {
        while (trickling) {
            ::send(fd, "x", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(100ms);
        }
    });
    char byte;
    errno = 0;
    ssize_t got = ::recv(fd, &byte, 1, 0);
    int error = errno;
    trickling = false;
    trickle.join();
    // Closed (an end of stream, or a reset as its unread bytes are dropped)
    // rather than the receive limit passing.
    EXPECT_TRUE(got == 0 || (got < 0 && error == ECONNRESET)) << got << " " << error;
    ::close(fd);
}

// When the connections reach their limit, the oldest still sending its head
// makes room for a new one.
TEST_F(LocalAuthServerTest, ManyConnectionsMakeRoomForTheCallback) {
    LocalAuthServer server(log, {.headDeadline = std::chrono::seconds(600), .maxConnections = 4});
    std::uint16_t port = server.start();
    std::vector<int> silent;
    for (int i = 0; i < 10; ++i) {
        int fd = connectTo("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
    }
    EXPECT_EQ(callback(server, port, "/callback?code=real", std::nullopt, 10s).status, 200);
    for (int fd : silent)
        ::close(fd);
}

// Clients that send a whole request and never read its answer hold their
// connections open in the listener; they must not keep the callback out.
TEST_F(LocalAuthServerTest, ClientsThatNeverReadTheirAnswerMakeRoomForTheCallback) {
    LocalAuthServer server(log);
    std::uint16_t port = server.start();
    std::vector<int> unread;
    for (int i = 0; i < 64; ++i) {
        int fd = connectTo("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        std::string request = get("/favicon.ico");
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        unread.push_back(fd);
    }
    // Every answer has arrived: the listener is done with all of them.
    for (int fd : unread) {
        pollfd answered{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&answered, 1, 10'000), 1);
    }

    auto signIn = std::async(std::launch::async, [&] {
        std::optional<std::string> received = server.waitForCallback(scheduler, 5min);
        server.answerCallback(std::nullopt);
        return received;
    });
    Reply reply = sendRequest(port, get("/callback?code=real"), 10s);
    // A callback closed unread never reaches the wait: end it rather than hang.
    server.endWait(nullptr);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(signIn.get(), "real");
    for (int fd : unread)
        ::close(fd);
}

// A local client can keep more connections pending than the listener
// holds, so that each round it accepts many and closes older ones to make
// room. The browser's callback, whose request is there by the time it is
// accepted, must still be read and held for its answer, not closed unread.
TEST_F(LocalAuthServerTest, AFloodOfConnectionsDoesNotCloseACallbackWaitingToBeRead) {
    // The callback's request and the flood must reach the listener in the
    // same round, so the listener's thread is kept in the handler of a first
    // request while they queue up. The listener is driven directly for that,
    // with a handler that holds the callback for its answer as the server's
    // does.
    std::promise<void> stalled, resume;
    std::shared_future<void> resumed = resume.get_future().share();
    std::promise<std::string> delivered;
    std::future<std::string> target = delivered.get_future();
    LoopbackListener listener(
        {},
        [&](const LoopbackListener::Request& request) -> std::optional<LoopbackListener::Reply> {
            if (request.target == "/stall") {
                stalled.set_value();
                resumed.wait();
                return LoopbackListener::Reply{.status = 404};
            }
            delivered.set_value(request.target);
            return std::nullopt;
        });
    std::uint16_t port = listener.start();
    int stall = connectTo("127.0.0.1", port);
    ASSERT_GE(stall, 0);
    std::string request = get("/stall");
    ::send(stall, request.data(), request.size(), MSG_NOSIGNAL);
    stalled.get_future().wait();

    int browser = connectTo("127.0.0.1", port);
    request = get("/callback?code=real&state=x");
    ::send(browser, request.data(), request.size(), MSG_NOSIGNAL);
    // Acknowledged: the whole request waits in the listener's socket.
    for (int unacknowledged = 1;
         ::ioctl(browser, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0;)
        std::this_thread::yield();
    std::vector<int> flood;
    for (int i = 0; i < 100; ++i)
        flood.push_back(connectTo("127.0.0.1", port));

    auto signIn = std::async(std::launch::async, [&] {
        std::string received = target.get();
        listener.answerHeld({.status = 200});
        return received;
    });
    resume.set_value();
    Reply reply = receiveReply(browser);
    // A callback closed unread never reaches the handler: end the wait.
    if (reply.status == 0)
        delivered.set_value("");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(signIn.get(), "/callback?code=real&state=x");
    for (int fd : flood)
        ::close(fd);
    ::close(stall);
}

// A request line the listener cannot use gets the plain-text refusal, and
// the wait goes on.
TEST_F(LocalAuthServerTest, AnUnusableRequestIsAnsweredBadRequest) {
    LocalAuthServer server(log);
    std::uint16_t port = server.start();
    const std::string requests[] = {
        "GARBAGE\r\n\r\n",
        "\xff\xfe nonsense\r\n\r\n",
        "GET /callback?code=abc\r\n\r\n",
        "GET callback?code=abc HTTP/1.1\r\n\r\n",
        "GET /callback?code=abc HTTP/1.1\r\n" + std::string(9000, 'x') + "\r\n\r\n",
    };
    for (const std::string& request : requests) {
        SCOPED_TRACE(request.substr(0, 40));
        Reply reply = sendRequest(port, request);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, "Bad request");
        EXPECT_THAT(reply.headers,
                    ::testing::UnorderedElementsAre("Content-Type: text/plain; charset=utf-8",
                                                    "Content-Length: 11", "Connection: close"));
    }
    EXPECT_EQ(callback(server, port, "/callback?code=real").status, 200);
    EXPECT_EQ(code, "real");
}

TEST_F(LocalAuthServerTest, ListensOnLoopbackOnlyWithSocketsClosedOnExec) {
    LocalAuthServer server(log);
    std::uint16_t port = server.start();
    EXPECT_LT(connectTo("127.0.0.2", port), 0);

    int listening = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{};
        socklen_t size = sizeof local;
        int accepting = 0;
        socklen_t flagSize = sizeof accepting;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == port &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &flagSize) == 0 && accepting) {
            listening = fd;
        }
    }
    ASSERT_GE(listening, 0);
    EXPECT_TRUE(::fcntl(listening, F_GETFD) & FD_CLOEXEC);

    // An accepted connection is closed on exec too.
    int client = connectTo("127.0.0.1", port);
    ASSERT_GE(client, 0);
    int accepted = -1;
    for (int attempt = 0; attempt < 1000 && accepted < 0; ++attempt) {
        accepted = acceptedSocket(port);
        if (accepted < 0)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(::fcntl(accepted, F_GETFD) & FD_CLOEXEC);
    ::close(client);
}

TEST_F(LocalAuthServerTest, AWaitEndsAtItsDeadlineOrWhenEnded) {
    LocalAuthServer server(log);
    server.start();
    auto waiting =
        std::async(std::launch::async, [&] { return server.waitForCallback(scheduler, 50ms); });
    while (scheduler.pendingCount() == 0)
        std::this_thread::yield();
    scheduler.advance(49ms);
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    scheduler.advance(1ms);
    try {
        waiting.get();
        ADD_FAILURE() << "the wait returned";
    } catch (const LocalAuthServerError& error) {
        EXPECT_EQ(error.kind(), LocalAuthServerError::Kind::timeout);
        EXPECT_EQ(error.errorDescription(), "Auth callback timed out");
    }
    EXPECT_EQ(scheduler.pendingCount(), 0u);

    LocalAuthServer ended(log);
    ended.start();
    ended.endWait(nullptr);  // before the wait starts: it ends at once
    EXPECT_EQ(ended.waitForCallback(scheduler, 5min), std::nullopt);
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

}  // namespace
}  // namespace tessaline::desktop
