/*
 * Tests the token requests from both ends. OneRequestServer captures the raw bytes of one real
 * request, and parse splits them so that request line, headers and body can be compared. Two tests
 * then check TokenResponse alone: which bodies decode, and how the expiry time is bounded. The
 * last test goes through the sign-in manager with scripted replies, and for each failure compares
 * the error, the manager's state and every log line.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "desktop/TokenEndpoint.h"
#include "platform/json/Json.h"
#include "testing/support/SignInTesting.h"

namespace tessaline::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Accepts one connection, keeps the request's bytes and answers with a token
// reply, so a test sees the request exactly as it went over the wire.
class OneRequestServer {
  public:
    // The socket listens before the constructor returns, so a client may connect at once: the
    // connection waits in the queue until serve accepts it.
    OneRequestServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        // The port was left at 0, so the system picked one; getsockname reads back which.
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        // The launch policy makes serve run on its own thread, so the test's thread is free to
        // send the request that serve waits for.
        request_ = std::async(std::launch::async, [this] { return serve(); });
    }
    ~OneRequestServer() { ::close(listener_); }

    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Waits until serve has answered and closed the connection. Call it once for each server, as
    // get() uses up the future.
    std::string request() { return request_.get(); }

  private:
    // Reads until the head and the whole body have arrived, then answers. Replying sooner could
    // leave part of the request out of the bytes the test compares.
    std::string serve() {
        int connection = ::accept(listener_, nullptr, nullptr);
        std::string raw;
        char buffer[4096];
        while (true) {
            std::size_t headEnd = raw.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                std::size_t at = raw.find("Content-Length: ");
                // "Content-Length: " is 16 characters long, so the digits begin at + 16, and stoul
                // stops at the line end. Without the header the body counts as empty.
                std::size_t length = at == std::string::npos ? 0 : std::stoul(raw.substr(at + 16));
                // The 4 is the blank line's "\r\n\r\n": with the head ending at 200 and a length
                // of 50, reading stops once 254 bytes are in.
                if (raw.size() >= headEnd + 4 + length)
                    break;
            }
            // One recv may bring only part of the request, so the pieces are joined in raw and
            // tested again each round. A closed or failed connection ends the loop with what has
            // come so far.
            ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            raw.append(buffer, static_cast<std::size_t>(got));
        }
        std::string body =
            R"({"access_token":"a","refresh_token":"r","expires_in":60,"token_type":"bearer"})";
        std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(connection);
        return raw;
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::future<std::string> request_;
};

// A captured request cut into the parts the tests compare. Only the headers TokenEndpoint sets
// itself are kept, so those the HTTP library adds do not matter.
struct WireRequest {
    std::string requestLine;
    std::vector<std::string> ourHeaders;  // in the order sent
    platform::Json body;
};

// Expects a complete request: the blank line must be there, and everything behind it must be one
// JSON document.
WireRequest parse(const std::string& raw) {
    WireRequest request;
    std::size_t headEnd = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, headEnd);
    request.body = platform::parseJson(raw.substr(headEnd + 4));
    std::size_t lineEnd = head.find("\r\n");
    request.requestLine = head.substr(0, lineEnd);
    for (std::size_t start = lineEnd + 2; start < head.size();) {
        // The head was cut before the blank line, so its last header has no "\r\n" behind it and
        // ends where the head ends.
        std::size_t end = std::min(head.find("\r\n", start), head.size());
        std::string line = head.substr(start, end - start);
        // The comparison is case-sensitive, so the spelling of the header names is tested along
        // with their order.
        for (const char* name : {"Content-Type:", "Authorization:", "apikey:", "X-Client-Info:"}) {
            if (line.starts_with(name))
                request.ourHeaders.push_back(line);
        }
        start = end + 2;
    }
    return request;
}

// Sends one exchange and one refresh, each to a server of its own, since a server accepts a single
// connection.
TEST(TokenEndpoint, RequestsGoOutAsTheBackendExpectsThem) {
    platform::Logger quiet;
    const std::string headers[] = {"Content-Type: application/json",
                                   "Authorization: Bearer the-anon-key", "apikey: the-anon-key",
                                   "X-Client-Info: tessaline/1.0"};
    {
        OneRequestServer server;
        // The base URL ends in "/" here and not in the second block, yet both expect the same path
        // with no doubled slash.
        TokenEndpoint endpoint(server.baseURL() + "/", "the-anon-key", quiet);
        TokenResponse reply = endpoint.exchangeCodeForToken("the-code", "the-verifier");
        EXPECT_EQ(reply.accessToken, "a");
        WireRequest request = parse(server.request());
        EXPECT_EQ(request.requestLine, "POST /auth/v1/token?grant_type=pkce HTTP/1.1");
        EXPECT_THAT(request.ourHeaders, ::testing::ElementsAreArray(headers));
        // The bodies are compared as parsed JSON, so spacing in the text sent makes no difference.
        EXPECT_EQ(request.body,
                  (platform::Json{{"auth_code", "the-code"}, {"code_verifier", "the-verifier"}}));
    }
    {
        OneRequestServer server;
        TokenEndpoint endpoint(server.baseURL(), "the-anon-key", quiet);
        endpoint.performTokenRefresh("the-refresh-token");
        WireRequest request = parse(server.request());
        EXPECT_EQ(request.requestLine, "POST /auth/v1/token?grant_type=refresh_token HTTP/1.1");
        EXPECT_THAT(request.ourHeaders, ::testing::ElementsAreArray(headers));
        EXPECT_EQ(request.body, (platform::Json{{"refresh_token", "the-refresh-token"}}));
    }
}

// All four keys must be present with the right type. An extra key such as "user" is ignored, while
// a missing "expires_in", a number given as a string, a null token and an array in place of the
// object are each refused.
TEST(TokenResponse, DecodesTheFourKeysAndNothingLess) {
    struct Case {
        std::string body;
        bool decodes;
    } cases[] = {
        {R"({"access_token":"a","refresh_token":"r","expires_in":3600,"token_type":"bearer"})",
         true},
        {R"({"access_token":"a","refresh_token":"r","expires_in":3600,"token_type":"bearer","user":{"id":1}})",
         true},
        {R"({"access_token":"a","refresh_token":"r","token_type":"bearer"})", false},
        {R"({"access_token":"a","refresh_token":"r","expires_in":"3600","token_type":"bearer"})",
         false},
        {R"({"access_token":"a","refresh_token":null,"expires_in":3600,"token_type":"bearer"})",
         false},
        {R"(["a"])", false},
    };
    for (const Case& c : cases) {
        if (c.decodes) {
            TokenResponse reply = TokenResponse::decode(c.body);
            EXPECT_EQ(reply.accessToken, "a");
            EXPECT_EQ(reply.refreshToken, "r");
            EXPECT_EQ(reply.expiresIn, 3600);
            EXPECT_EQ(reply.tokenType, "bearer");
        } else {
            // Any exception will do here: the test fixes that decoding fails, not with which
            // error.
            EXPECT_ANY_THROW(TokenResponse::decode(c.body)) << c.body;
        }
    }
}

TEST(TokenResponse, ExpiryStaysWithinTheClock) {
    // A fixed moment, 56 times 365 days after the zero Instant, keeps the test independent of the
    // real clock.
    platform::Instant now = platform::Instant{} + std::chrono::hours(24 * 365 * 56);
    TokenResponse reply;
    reply.expiresIn = 3600;
    EXPECT_EQ(reply.expiresAt(now), now + 3600s);
    // Added to now, this lifetime would pass the end of the clock's range, so the latest Instant
    // is expected instead.
    reply.expiresIn = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(reply.expiresAt(now), platform::Instant::max());
    // A negative lifetime counts as already over: the expiry is now, not five seconds earlier.
    reply.expiresIn = -5;
    EXPECT_EQ(reply.expiresAt(now), now);
}

// Runs each failure through the sign-in manager. A refusal must give an AuthError and set the
// error state; a lost connection or an incomplete 200 must pass its own exception on and leave the
// state alone.
TEST_F(SignInTest, FailedTokenRequests) {
    // Longer than the 200 characters a logged body may have, so the long-body case shows the cut.
    const std::string longBody(300, 'x');
    struct Case {
        std::string name;
        bool exchange;  // else refresh
        testsupport::CannedReply reply;
        // Empty when the error is expected to be something other than an AuthError.
        std::string failure;       // what() of the error
        std::string stateMessage;  // empty: the state is left alone
        // The log lines in order, without the "[TVX-Auth] " prefix, which is added before the
        // comparison.
        std::vector<std::string> lines;
    } cases[] = {
        {"exchange refused",
         true,
         testsupport::CannedReply::json(
             400, {{"error", "invalid_grant"}, {"echo", "fake-code-7-0123456789"}}),
         "tokenExchangeFailed(statusCode: 400)",
         "Token exchange failed: HTTP 400",
         {"Exchanging code for token...",
          "Token exchange URL: " + cloud.baseURL() + "/auth/v1/token?grant_type=pkce",
          "Token exchange response: HTTP 400",
          R"(Token exchange response body: {"echo":"fake-code-...","error":"invalid_grant"})"}},
        {"exchange without a reply",
         true,
         testsupport::CannedReply::dropped(),
         "",
         "",
         {"Exchanging code for token...",
          "Token exchange URL: " + cloud.baseURL() + "/auth/v1/token?grant_type=pkce"}},
        {"exchange reply incomplete",
         true,
         testsupport::CannedReply::json(200, {{"access_token", "fake-access-1-0123456789"}}),
         "",
         "",
         {"Exchanging code for token...",
          "Token exchange URL: " + cloud.baseURL() + "/auth/v1/token?grant_type=pkce",
          "Token exchange response: HTTP 200"}},
        {"refresh refused, empty body",
         false,
         testsupport::CannedReply::text(401, ""),
         "tokenRefreshFailed(statusCode: 401)",
         "Token refresh failed: HTTP 401",
         {"performTokenRefresh: starting...", "performTokenRefresh: FAILED HTTP 401 \u2014 "}},
        {"refresh refused, body not text",
         false,
         testsupport::CannedReply::text(401, "\xff\xfe"),
         "tokenRefreshFailed(statusCode: 401)",
         "Token refresh failed: HTTP 401",
         {"performTokenRefresh: starting...",
          "performTokenRefresh: FAILED HTTP 401 \u2014 (no body)"}},
        {"refresh refused, long body",
         false,
         testsupport::CannedReply::text(500, longBody),
         "tokenRefreshFailed(statusCode: 500)",
         "Token refresh failed: HTTP 500",
         {"performTokenRefresh: starting...",
          "performTokenRefresh: FAILED HTTP 500 \u2014 " + longBody.substr(0, 200)}},
        {"refresh refused, token echoed",
         false,
         testsupport::CannedReply::text(
             400, "unknown fake-refresh-3-0123456789 and fake-anon-key-0123456789abcdef"),
         "tokenRefreshFailed(statusCode: 400)",
         "Token refresh failed: HTTP 400",
         {"performTokenRefresh: starting...",
          "performTokenRefresh: FAILED HTTP 400 \u2014 unknown ... and ..."}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the last case's manager and log lines, so that the state and lines checked below
        // come from this case alone.
        manager_.reset();
        lines->clear();
        // The reply has to be scripted before the call below sends its request.
        cloud.script("token", c.reply);
        std::string failure;
        try {
            if (c.exchange)
                manager().exchangeCodeForToken("fake-code-7-0123456789", "verifier-0123456789");
            else
                manager().performTokenRefresh("fake-refresh-3-0123456789");
            // Reached only when the call did not throw, and every case here must throw.
            ADD_FAILURE() << "the request succeeded";
        } catch (const AuthError& error) {
            failure = error.what();
        } catch (const std::exception&) {
            // A transport or decoding error: passed on as it is.
        }
        // For a transport or decoding error failure is still empty, which is what those cases
        // expect.
        EXPECT_EQ(failure, c.failure);
        AuthState state = manager().state();
        if (c.stateMessage.empty()) {
            EXPECT_TRUE(state.is<AuthState::Unauthenticated>());
        } else {
            // ASSERT ends the test here if the state is another one, so the next line never reads
            // a message that is not there.
            ASSERT_TRUE(state.is<AuthState::Error>());
            EXPECT_EQ(state.get<AuthState::Error>()->message, c.stateMessage);
        }
        std::vector<std::string> expected;
        for (const auto& line : c.lines)
            expected.push_back("[TVX-Auth] " + line);
        // The whole list is compared, so an extra line, a missing one or a secret left in the text
        // fails the case.
        EXPECT_EQ(lines->lines(), expected);
    }
}

}  // namespace
}  // namespace tessaline::desktop
