/*
 * Exercises HttpSession's send and download over real sockets against a scripted loopback server.
 * A test usually scripts the reply for a path, makes the request through the fixture's session,
 * then compares the response, the error or the files on disk with what the server was told to do
 * or recorded. Scripting has to come before the request it serves. DownloadTest adds a temporary
 * folder to the same fixture, so its tests can check both the destination and what is left beside
 * it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "platform/http/HttpSession.h"
#include "testing/LoopbackHTTPServer.h"
#include "testing/main/TempDir.h"

namespace tessaline::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::CannedReply;
using testsupport::LoopbackHTTPServer;

class HttpSessionTest : public ::testing::Test {
  protected:
    std::string url(const std::string& endpoint) { return server.baseURL() + "/" + endpoint; }

    // Declared before the session, so it is destroyed after it: the session's connections never
    // outlive the server they lead to. GoogleTest builds a new fixture for each test, so scripts
    // and recorded requests don't carry over.
    LoopbackHTTPServer server;
    HttpSession session;
};

TEST_F(HttpSessionTest, SendsOnlyTheHeadersItIsGivenInOrder) {
    server.script("/echo", CannedReply::json(200, {{"ok", true}}));
    HttpRequest request{"POST", url("echo"), {{"X-One", "1"}, {"X-Two", "2"}}, "raw body"};
    HttpResponse response = session.send(request);

    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.body, R"({"ok":true})");
    EXPECT_EQ(response.header("content-type"), "application/json");
    auto received = server.requests("/echo");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].body, "raw body");
    std::vector<std::string> names;
    for (const auto& header : received[0].headers)
        names.push_back(header.name);
    std::sort(names.begin(), names.end());
    // libcurl's own Accept, Expect and form Content-Type must not appear.
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Host", "X-One", "X-Two"}));
}

TEST_F(HttpSessionTest, MethodsAndLargeBodiesArriveUnchanged) {
    std::string big(3 * 1024 * 1024, '\0');
    // 31 is odd, so each run of 256 bytes holds every byte value once, NUL, CR and LF included. A
    // body cut at a NUL or altered as text would show up in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 31 % 256);
    for (const char* method : {"POST", "PUT", "DELETE", "GET"}) {
        // Without this the second method would find two recorded requests and fail the size check
        // below.
        server.clearRequests();
        server.script("/echo", CannedReply::json(201, {}));
        std::string body = std::string(method) == "GET" ? "" : big;
        HttpResponse response = session.send({method, url("echo?x=1"), {}, body});
        EXPECT_EQ(response.statusCode, 201);
        auto received = server.requests("/echo");
        ASSERT_EQ(received.size(), 1u) << method;
        EXPECT_EQ(received[0].method, method);
        EXPECT_EQ(received[0].rawQuery, "x=1");
        // Compared inside EXPECT_TRUE so that a mismatch does not print two 3 MiB strings.
        EXPECT_TRUE(received[0].body == body) << method;
    }
}

// The descriptors of this process connected to 127.0.0.1:port.
std::vector<int> connectionsTo(int port) {
    std::vector<int> found;
    // getpeername fails for descriptors that are not connected sockets, such as open files or a
    // listening socket, which drops them here. The accepting end of a connection doesn't match
    // either, since its peer port is the client's own; only the client's end has the server's port
    // as its peer. Port and address are in network byte order, hence ntohs and htonl.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port &&
            peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
            found.push_back(fd);
        }
    }
    return found;
}

TEST_F(HttpSessionTest, ConnectionsAreCloseOnExec) {
    std::promise<void> release;
    CannedReply held = CannedReply::json(200, {});
    // The reply is held until the promise is fulfilled, which keeps the client's connection open
    // long enough to be inspected.
    held.release = release.get_future().share();
    server.script("/echo", held);
    auto reply = std::async(std::launch::async, [&] {
        return session.send({"GET", url("echo"), {}, ""}).statusCode;
    });

    // Looked at while the request waits for its reply.
    std::vector<int> open;
    // Polls every 10 ms, because the connection appears at some moment after the thread starts. A
    // request that ends early, by failing for instance, also ends the loop instead of leaving it
    // spinning.
    while (open.empty() && reply.wait_for(10ms) == std::future_status::timeout)
        open = connectionsTo(server.port());
    for (int fd : open)
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    release.set_value();
    EXPECT_EQ(reply.get(), 200);
    // Guards against a hollow pass: with no descriptor found, the loop over them checks nothing.
    // It comes last and is not an ASSERT placed earlier, because returning before set_value would
    // block in the destructor of the async future, waiting for a request still held back.
    EXPECT_FALSE(open.empty());
}

TEST_F(HttpSessionTest, ABodyOverItsLimitIsNotReadOn) {
    constexpr std::size_t limit = 1024 * 1024;
    struct Row {
        std::size_t bytes;
        bool tooLarge;
    };
    // The rows sit on both sides of the boundary: 1048576 bytes is still allowed, 1048577 is the
    // smallest body that is too large, and three times the limit is far beyond it.
    for (const Row& row : {Row{limit, false}, Row{limit + 1, true}, Row{3 * limit, true}}) {
        SCOPED_TRACE(row.bytes);
        server.script("/feed", CannedReply::text(200, std::string(row.bytes, 'x')));
        HttpResponse response = session.send({.url = url("feed"), .maximumBodyBytes = limit});
        EXPECT_EQ(response.statusCode, 200);
        EXPECT_EQ(response.bodyTooLarge, row.tooLarge);
        EXPECT_LE(response.body.size(), limit);
        // Only a body within the limit has to arrive whole. For a longer one the session promises
        // no exact size, just no more than the limit.
        if (!row.tooLarge) {
            EXPECT_EQ(response.body.size(), row.bytes);
        }
    }
}

TEST_F(HttpSessionTest, ErrorStatusesAreRepliesNotFailures) {
    // 301 belongs in this list because followRedirects is false by default, so a redirect comes
    // back like any other status.
    for (int status : {301, 401, 404, 409, 500, 503}) {
        server.script("/echo", CannedReply::text(status, "nope"));
        HttpResponse response = session.send({"GET", url("echo")});
        EXPECT_EQ(response.statusCode, status);
        EXPECT_EQ(response.body, "nope");
    }
}

TEST_F(HttpSessionTest, TransportFailuresCarryTheirKind) {
    auto kindOf = [&](const HttpSession& s, const HttpRequest& request) {
        try {
            s.send(request);
        } catch (const HttpTransportError& error) {
            return error.kind();
        }
        // ADD_FAILURE does not end the test, so a value must still be returned. Kind::other is
        // expected by none of the callers, so their comparison fails as well.
        ADD_FAILURE() << "no transport failure for " << request.url;
        return HttpTransportError::Kind::other;
    };
    using Kind = HttpTransportError::Kind;

    server.script("/echo", CannedReply::dropped());
    EXPECT_EQ(kindOf(session, {"GET", url("echo")}), Kind::connectionLost);

    // Receiving a status is not enough: a reply that breaks off inside its body is a lost
    // connection, not a 200 with a short body.
    server.script("/echo", CannedReply::truncated(200, std::string(1000, 'x'), 10));
    EXPECT_EQ(kindOf(session, {"GET", url("echo")}), Kind::connectionLost);

    EXPECT_EQ(kindOf(session, {"GET", "notascheme://x"}), Kind::badURL);

    int closedPort = 0;
    {
        // Borrows a port number from a server that is gone by the closing brace, so that nothing
        // is listening there when the request is made.
        LoopbackHTTPServer gone;
        closedPort = gone.port();
    }
    EXPECT_EQ(kindOf(session, {"GET", "http://127.0.0.1:" + std::to_string(closedPort) + "/"}),
              Kind::cannotConnect);
}

TEST_F(HttpSessionTest, TimeOutsEndTheExchange) {
    using Kind = HttpTransportError::Kind;
    // In each case exactly one limit is 300 ms and the others are 30 s or more, so a time-out
    // within the allowed span can come only from the limit under test. The HttpTimeouts values are
    // in the order request, idle, resource.
    struct Case {
        const char* name;
        HttpTimeouts timeouts;
        std::optional<std::chrono::milliseconds> requestTimeout;
    } cases[] = {
        {"whole request", {300ms, 30s, 300s}, std::nullopt},
        {"request's own", {60s, 30s, 300s}, 300ms},
        {"resource limit caps the request's own", {60s, 30s, 300ms}, 60s},
        {"no data", {60s, 300ms, 300s}, std::nullopt},
    };
    for (const Case& c : cases) {
        HttpSession shortSession({c.timeouts});
        server.script("/slow", CannedReply::delayed(3s));
        auto started = std::chrono::steady_clock::now();
        try {
            shortSession.send({"GET", url("slow"), {}, {}, c.requestTimeout});
            ADD_FAILURE() << c.name << ": no time-out";
        } catch (const HttpTransportError& error) {
            EXPECT_EQ(error.kind(), Kind::timedOut) << c.name << ": " << error.what();
        }
        // The bound lies below the server's 3 s delay, which proves the exchange was cut off
        // rather than answered, and leaves about 2 s of slack over the 300 ms limit for a slow
        // machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms) << c.name;
    }
}

// A line break in a name or value would let one header become two on the wire. The refusal is
// std::invalid_argument, not a transport error, and the empty request list shows that it happens
// before anything is sent.
TEST_F(HttpSessionTest, HeadersThatWouldSplitTheRequestAreRefused) {
    EXPECT_THROW(session.send({"GET", url("echo"), {{"X-A", "1\r\nX-Evil: 1"}}}),
                 std::invalid_argument);
    EXPECT_THROW(session.send({"GET", url("echo"), {{"X-A\n", "1"}}}), std::invalid_argument);
    EXPECT_TRUE(server.requests().empty());
}

class DownloadTest : public HttpSessionTest {
  protected:
    // Bare file names, sorted because directory iteration has no fixed order. A missing folder
    // gives an empty list, since directory_iterator would throw on it.
    std::vector<std::string> entries(const std::filesystem::path& folder) {
        std::vector<std::string> names;
        if (!std::filesystem::exists(folder))
            return names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    testsupport::TempDir temp;
};

TEST_F(DownloadTest, CompleteBodyReplacesTheDestinationAndCreatesFolders) {
    auto destination = temp / "a/b/file.bin";
    // The explicit length of 10 keeps the embedded NUL and what follows it; built from the literal
    // alone, the string would end after "first".
    server.script("/download", CannedReply::text(200, std::string("first\0body", 10)));
    HttpResponse response =
        session.download({"GET", server.baseURL() + "/download?token=t"}, destination);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(testsupport::readFile(destination), std::string("first\0body", 10));

    // An empty 200 body is still a complete one: it must replace the earlier ten bytes, not be
    // taken for nothing to write.
    server.script("/download", CannedReply::text(200, ""));
    session.download({"GET", server.baseURL() + "/download"}, destination);
    EXPECT_EQ(testsupport::readFile(destination), "");
    // The single entry also shows that no temporary file stays beside the destination.
    EXPECT_EQ(entries(temp / "a/b"), std::vector<std::string>{"file.bin"});
}

TEST_F(DownloadTest, FailedDownloadLeavesNoFileBehind) {
    auto existing = temp / "keep/file.bin";
    testsupport::writeFile(existing, "old");
    auto fresh = temp / "fresh/file.bin";
    std::string signedURL = server.baseURL() + "/download";

    server.script("/download", CannedReply::text(403, "denied"));
    HttpResponse refused = session.download({"GET", signedURL}, fresh);
    EXPECT_EQ(refused.statusCode, 403);
    EXPECT_EQ(refused.body, "denied");
    // Even the parent folder must be absent, so folders may be created only once a 2xx status is
    // known.
    EXPECT_FALSE(std::filesystem::exists(temp / "fresh"));

    // The body breaks off after writing may have begun, so the old content survives only if the
    // new bytes went to another file first.
    server.script("/download", CannedReply::truncated(200, std::string(100000, 'z'), 5000));
    EXPECT_THROW(session.download({"GET", signedURL}, existing), HttpTransportError);
    EXPECT_EQ(testsupport::readFile(existing), "old");
    EXPECT_EQ(entries(temp / "keep"), std::vector<std::string>{"file.bin"});

    server.script("/download", CannedReply::dropped());
    EXPECT_THROW(session.download({"GET", signedURL}, fresh), HttpTransportError);
    EXPECT_FALSE(std::filesystem::exists(fresh));
}

TEST_F(DownloadTest, DownloadedFileTakesTheModeOfAnyNewFile) {
    std::string signedURL = server.baseURL() + "/download";
    // The expected modes are 0666 & ~022 = 0644 and 0666 & ~077 = 0600. The first tells an
    // ordinary new file from a temporary one left at a private 0600. The umask belongs to the
    // whole process, so it is put back before the checks.
    for (mode_t mask : {mode_t(022), mode_t(077)}) {
        mode_t previous = ::umask(mask);
        server.script("/download", CannedReply::text(200, "body"));
        auto destination = temp / ("mode-" + std::to_string(mask));
        session.download({"GET", signedURL}, destination);
        ::umask(previous);
        auto permissions = std::filesystem::status(destination).permissions();
        EXPECT_EQ(static_cast<mode_t>(permissions), 0666 & ~mask) << std::oct << mask;
    }
}

TEST_F(DownloadTest, UnwritableDestinationIsAFileSystemError) {
    // A regular file stands where the parent folder is needed, so the folder cannot be created.
    // The server does reply with 200, and the error must therefore name the file system, not the
    // transport.
    testsupport::writeFile(temp / "blocker", "a file where a folder should be");
    server.script("/download", CannedReply::text(200, "body"));
    EXPECT_THROW(
        session.download({"GET", server.baseURL() + "/download"}, temp / "blocker/file.bin"),
        std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace tessaline::platform
