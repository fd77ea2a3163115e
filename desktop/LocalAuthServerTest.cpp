#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "desktop/LocalAuthServer.h"
#include "platform/fs/Sha256.h"

namespace tessaline::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A socket connected to the listener; -1 when the connection was refused.
int connectTo(const char* address, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &target.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        return -1;
    }
    timeval limit{30, 0};  // a listener that never answers fails the test, not the run
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

struct Reply {
    int status = 0;
    std::vector<std::string> headers;
    std::string body;
};

// Sends the bytes and reads until the server closes the connection.
Reply sendRequest(std::uint16_t port, const std::string& request) {
    int fd = connectTo("127.0.0.1", port);
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return {};
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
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

std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

class LocalAuthServerTest : public ::testing::Test {
  protected:
    std::shared_ptr<platform::CaptureLogSink> lines = std::make_shared<platform::CaptureLogSink>();
    platform::Logger log = platform::Logger().to(lines, {.prefix = "[TVX-Auth] "});
    std::shared_ptr<platform::ManualClock> clock =
        std::make_shared<platform::ManualClock>(platform::Instant{});
    platform::ManualScheduler scheduler{clock};
};

TEST_F(LocalAuthServerTest, AnswersTheCallbackWithTheSuccessPageAndHandsOverTheCode) {
    LocalAuthServer server(log);
    std::uint16_t port = server.start();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(server.isRunning());

    Reply reply = sendRequest(port, get("/callback?code=abc123&state=x"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_THAT(reply.headers,
                ::testing::UnorderedElementsAre("Content-Type: text/html; charset=utf-8",
                                                "Content-Length: 572", "Connection: close"));
    EXPECT_EQ(reply.body.size(), 572u);
    EXPECT_EQ(platform::sha256Hex(reply.body),
              "5a5d7c86969054de59f036cc5feaaa6feb7e9e0b4b86b0ab67c47b8f2e940fac");
    EXPECT_EQ(server.waitForCallback(scheduler, 5min), "abc123");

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
        Reply reply = sendRequest(server.start(), get(c.target));
        EXPECT_EQ(reply.status, c.status);
        if (c.body.empty()) {
            EXPECT_EQ(reply.body, LocalAuthServer::successPage());
        } else {
            EXPECT_EQ(reply.body, c.body);
            EXPECT_THAT(reply.headers, ::testing::Contains("Content-Length: 26"));
            EXPECT_THAT(reply.headers,
                        ::testing::Contains("Content-Type: text/plain; charset=utf-8"));
        }
        if (c.code) {
            EXPECT_EQ(server.waitForCallback(scheduler, 5min), c.code);
        } else {
            try {
                server.waitForCallback(scheduler, 5min);
                ADD_FAILURE() << "the wait returned";
            } catch (const LocalAuthServerError& error) {
                EXPECT_EQ(error.kind(), LocalAuthServerError::Kind::missingCode);
            }
        }
    }
}

TEST_F(LocalAuthServerTest, OtherRequestsAndSilentConnectionsLeaveTheWaitGoingOn) {
    // A read time-out far beyond the test's own limit: stop() must not wait for it.
    LocalAuthServer server(log, {.readTimeout = std::chrono::seconds(600), .workerThreads = 4});
    std::uint16_t port = server.start();
    int silent = connectTo("127.0.0.1", port);
    ASSERT_GE(silent, 0);

    EXPECT_EQ(sendRequest(port, get("/favicon.ico")).status, 404);
    EXPECT_EQ(sendRequest(port, get("/other?code=abc")).status, 404);
    EXPECT_EQ(
        sendRequest(port, "POST /callback?code=abc HTTP/1.1\r\nContent-Length: 0\r\n\r\n").status,
        404);
    EXPECT_EQ(sendRequest(port, "\xff\xfe nonsense\r\n\r\n").status, 400);

    EXPECT_EQ(sendRequest(port, get("/callback?code=the-real-one")).status, 200);
    EXPECT_EQ(server.waitForCallback(scheduler, 5min), "the-real-one");
    // The sign-in is over: a second callback changes nothing.
    EXPECT_EQ(sendRequest(port, get("/callback?code=late")).status, 404);

    server.stop();
    ::close(silent);
}

TEST_F(LocalAuthServerTest, ListensOnLoopbackOnlyWithASocketClosedOnExec) {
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
