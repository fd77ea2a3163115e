/*
 * Runs the client against a scripted cloud and checks what was sent, what came back and what was
 * logged. The APITest fixture supplies the cloud, a client and the captured log. A test scripts
 * its replies first, since each request to an endpoint takes the next one in order, then makes its
 * calls and inspects the recorded requests. The central subject is the 401 path: a successful
 * renewal, a failing hook and a failing retry. Cases about time limits build clients of their own
 * with short limits.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/APIClient.h"
#include "testing/support/APITesting.h"

namespace tessaline::api {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testsupport::CannedReply;

// The exact lines perform writes. Tests compare the whole log with them in order, so an extra,
// missing or reworded line fails.
const char* const kRefreshing = "[APIClient] 401 received \u2014 attempting token refresh...";
const char* const kRefreshed = "[APIClient] Token refreshed \u2014 retrying request";
const char* const kBroken = "[APIClient] Retry also returned 401 \u2014 auth is broken";

// The text plays no part in the refresh: perform looks at the status alone.
platform::Json unauthorizedBody() {
    return {{"error", "Invalid token"}};
}

TEST_F(APITest, UrlHasOneMoreSegmentAndTheQueryInGivenOrder) {
    cloud.script("sync-state", CannedReply::json(200, {}));
    cloud.script("sync-state", CannedReply::json(200, {}));
    cloud.script("attachment-url", CannedReply::json(200, {}));
    client->get("sync-state");
    // The value holds a blank and an ampersand because an unescaped & would begin a new item; it
    // has to arrive as x%20y%26z. The item without a value is sent as its bare name, with no
    // equals sign. The names are out of alphabetical order to show that nothing sorts them.
    client->get("sync-state", {{"z", "1"}, {"a", "x y&z"}, {"bare", std::nullopt}});
    client->delete_("attachment-url/AB-12");

    auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/functions/v1/sync-state");
    // No items were passed, so not even a lone question mark may follow the path.
    EXPECT_FALSE(requests[0].hadQuery);
    EXPECT_EQ(requests[1].rawQuery, "z=1&a=x%20y%26z&bare");
    EXPECT_EQ(requests[2].method, "DELETE");
    // A slash inside the path argument separates segments and stays unescaped.
    EXPECT_EQ(requests[2].path, "/functions/v1/attachment-url/AB-12");
}

// makeRequest looks the token up for each request, so setting or clearing it between calls shows
// in the very next one.
TEST_F(APITest, HeadersCarryTheTokenOnlyWhileOneIsHeld) {
    // One reply for each of the four calls below.
    for (int i = 0; i < 4; ++i)
        cloud.script("members", CannedReply::json(200, {}));
    client->get("members");
    client->setAccessToken("tok-1");
    client->post("members", platform::Json{{"a", 1}});
    client->postRaw("members", "raw", "text/x-raw");
    client->clearAccessToken();
    client->put("members", platform::Json::object());

    auto requests = cloud.requests("members");
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("X-Client-Info"), "tessaline/1.0");
        // Nothing beneath the client may add an Accept header of its own.
        EXPECT_EQ(request.header("Accept"), std::nullopt);
    }
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
    // A GET has no body and therefore declares no content type.
    EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[1].body, R"({"a":1})");
    EXPECT_EQ(requests[2].header("Content-Type"), "text/x-raw");
    EXPECT_EQ(requests[2].body, "raw");
    EXPECT_EQ(requests[3].method, "PUT");
    // The last call comes after clearAccessToken, so the header must be gone again, not sent with
    // an empty token.
    EXPECT_EQ(requests[3].header("Authorization"), std::nullopt);
}

// JSON has no text for NaN or infinity. sendJson encodes the body before it builds the request, so
// the error arises before the network is touched and no reply needs to be scripted.
TEST_F(APITest, NonFiniteNumberInABodyFailsBeforeAnythingIsSent) {
    platform::Json body{{"metadata", {{"score", std::numeric_limits<double>::quiet_NaN()}}}};
    EXPECT_THROW(client->post("upsert-content", body), platform::EncodingError);
    // Infinity through put covers the other kind of non-finite number and the other JSON verb.
    body["metadata"]["score"] = std::numeric_limits<double>::infinity();
    EXPECT_THROW(client->put("upsert-content", body), platform::EncodingError);
    EXPECT_TRUE(cloud.requests().empty());
}

// With no hook installed perform returns the 401 as it came; the error appears only once validate
// is called.
TEST_F(APITest, UnauthorizedWithoutHookIsAnOrdinaryReply) {
    cloud.script("members", CannedReply::json(401, {{"message", "JWT expired"}}));
    // An empty body is not JSON, so mapError has only the status to report and the description
    // ends after "(401)".
    cloud.script("members", CannedReply::text(401, "", "text/plain"));
    platform::HttpResponse first = client->get("members");
    EXPECT_EQ(first.statusCode, 401);
    EXPECT_EQ(expectAPIError([&] { client->validate(first); }).errorDescription(),
              "Server error (401): JWT expired");
    platform::HttpResponse second = client->get("members");
    EXPECT_EQ(expectAPIError([&] { client->validate(second); }).errorDescription(),
              "Server error (401)");
    // The refresh line is written only once a hook has been found.
    EXPECT_TRUE(log().empty());
}

TEST_F(APITest, RefreshedTokenRetriesOnceAndIsKept) {
    client->setAccessToken("old-token");
    int calls = 0;
    client->setTokenRefreshHandler([&](const std::string& rejected) {
        ++calls;
        EXPECT_EQ(rejected, "old-token");
        return std::string("new-token");
    });
    // The first upload takes the 401 and the retry takes the 201. The members reply is for the
    // separate request made afterwards.
    cloud.script("upload-attachment", CannedReply::json(401, unauthorizedBody()));
    cloud.script("upload-attachment", CannedReply::json(201, {{"ok", true}}));
    cloud.script("members", CannedReply::json(200, {}));

    platform::HttpResponse reply = client->postRaw("upload-attachment", "same bytes", "x/y");
    // The caller sees the retry's reply alone; the 401 before it leaves no trace in the result.
    EXPECT_EQ(reply.statusCode, 201);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(client->accessToken(), "new-token");
    // A request outside the retry shows that the new token was stored and not merely used once.
    client->get("members");

    auto uploads = cloud.requests("upload-attachment");
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].header("Authorization"), "Bearer old-token");
    EXPECT_EQ(uploads[1].header("Authorization"), "Bearer new-token");
    // Apart from its token the retry must equal the first request. This would fail if the first
    // send consumed the body or if the request were rebuilt without its content type.
    for (const auto& upload : uploads) {
        EXPECT_EQ(upload.header("X-Client-Info"), "tessaline/1.0");
        EXPECT_EQ(upload.header("Content-Type"), "x/y");
        EXPECT_EQ(upload.body, "same bytes");
    }
    EXPECT_EQ(only("members").header("Authorization"), "Bearer new-token");
    EXPECT_THAT(log(), ElementsAre(kRefreshing, kRefreshed));
}

// Here setAuthorization has no header to overwrite and must insert one, and the hook is given an
// empty string instead of a refused token.
TEST_F(APITest, RefreshAddsTheTokenWhenNoneWasHeld) {
    client->setTokenRefreshHandler([](const std::string& rejected) {
        EXPECT_EQ(rejected, "");
        return std::string("fresh");
    });
    cloud.script("members", CannedReply::json(401, unauthorizedBody()));
    cloud.script("members", CannedReply::json(200, {}));
    client->get("members");
    auto requests = cloud.requests("members");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer fresh");
}

TEST_F(APITest, RetryThatMeets401AgainIsUnauthorized) {
    // The cloud accepts one token only, and the hook never returns it, so the first send and the
    // retry both meet a 401.
    cloud.requireToken("never-valid");
    client->setAccessToken("old");
    client->setTokenRefreshHandler([](const std::string&) { return std::string("still-bad"); });
    APIError error = expectAPIError([&] { client->get("members"); });
    EXPECT_EQ(error.kind(), APIError::Kind::unauthorized);
    EXPECT_EQ(error.errorDescription(), "Authentication expired \u2014 please sign in again");
    // perform stores the token before it retries and does not take it back after the refusal.
    EXPECT_EQ(client->accessToken(), "still-bad");
    EXPECT_EQ(cloud.requests("members").size(), 2u);  // no loop
    EXPECT_THAT(log(), ElementsAre(kRefreshing, kRefreshed, kBroken));
}

// Three hook failures in turn: an APIError, a transport error and a plain runtime_error. The log
// is cleared between them so that each is compared with its own lines only.
TEST_F(APITest, HookFailuresLeaveTheTokenAsItWas) {
    client->setAccessToken("old-token");

    // An APIError from the hook reaches the caller unchanged, without a log line of its own.
    client->setTokenRefreshHandler(
        [](const std::string&) -> std::string { throw APIError::protocolMismatch("2.0"); });
    // One reply is enough, because a hook that throws prevents the retry.
    cloud.script("members", CannedReply::json(401, unauthorizedBody()));
    APIError passed = expectAPIError([&] { client->get("members"); });
    EXPECT_EQ(passed.kind(), APIError::Kind::protocolMismatch);
    EXPECT_EQ(client->accessToken(), "old-token");
    EXPECT_THAT(log(), ElementsAre(kRefreshing));

    // Any other failure is a passing one (the sign-in service not reached, a
    // keyring slow to answer): logged, with a token quoted in it cut to its
    // first 10 characters, and passed on as it is, never as unauthorized.
    logCapture->clear();
    client->setTokenRefreshHandler([](const std::string&) -> std::string {
        throw platform::HttpTransportError(platform::HttpTransportError::Kind::cannotConnect, 7,
                                           "no reply for old-token-abcdefghijkl");
    });
    // Longer than ten characters on purpose: these 22 are cut to "old-token-...", whereas the nine
    // of "old-token" would appear whole and prove nothing about the cut.
    client->setAccessToken("old-token-abcdefghijkl");
    cloud.script("members", CannedReply::json(401, unauthorizedBody()));
    EXPECT_THROW(client->get("members"), platform::HttpTransportError);
    EXPECT_EQ(client->accessToken(), "old-token-abcdefghijkl");
    EXPECT_THAT(log(), ElementsAre(kRefreshing,
                                   "[APIClient] Token refresh failed: HTTP cannot connect: "
                                   "no reply for old-token-..."));
    // The recorded requests are not cleared with the log, so this counts one send for each of the
    // two failures so far and no retry.
    EXPECT_EQ(cloud.requests("members").size(), 2u);

    logCapture->clear();
    client->setTokenRefreshHandler(
        [](const std::string&) -> std::string { throw std::runtime_error("keyring timed out"); });
    cloud.script("members", CannedReply::json(401, unauthorizedBody()));
    // Written out instead of EXPECT_THROW because the text matters as well as the type. The
    // APIError clause stands first so that a converted failure is reported as such.
    try {
        client->get("members");
        ADD_FAILURE() << "the request succeeded";
    } catch (const APIError& error) {
        ADD_FAILURE() << "a passing failure became " << error.what();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "keyring timed out");
    }
    EXPECT_THAT(log(),
                ElementsAre(kRefreshing, "[APIClient] Token refresh failed: keyring timed out"));
}

// The session is not over because the retry met a dropped connection: the
// failure is as transient as on a first request, and the new token is kept.
TEST_F(APITest, RetryTransportFailurePropagatesAndKeepsTheNewToken) {
    client->setTokenRefreshHandler([](const std::string&) { return std::string("new-token"); });
    cloud.script("members", CannedReply::json(401, unauthorizedBody()));
    // The dropped connection answers the second send, so the exception below comes from the retry
    // and not from the first request.
    cloud.script("members", CannedReply::dropped());
    EXPECT_THROW(client->get("members"), platform::HttpTransportError);
    EXPECT_EQ(client->accessToken(), "new-token");
    // kBroken is missing because that line belongs to a second 401, not to a lost connection.
    EXPECT_THAT(log(), ElementsAre(kRefreshing, kRefreshed));
}

TEST_F(APITest, TransportFailuresPropagateUnchanged) {
    cloud.script("members", CannedReply::dropped());
    EXPECT_THROW(client->get("members"), platform::HttpTransportError);

    // The limits are given in the order request, idle, resource. The reply waits 3 s, ten times
    // the short limit, while the two limits of 10 s are too long to be what ends the call.
    auto impatient = makeClient({300ms, 10s, 10s});
    cloud.script("members", CannedReply::delayed(3s));
    try {
        impatient->get("members");
        ADD_FAILURE() << "no time-out";
    } catch (const platform::HttpTransportError& error) {
        EXPECT_EQ(error.kind(), platform::HttpTransportError::Kind::timedOut);
    }

    // Now the idle limit alone is short: no byte arrives for 3 s, so 300 ms of silence end the
    // request.
    auto idle = makeClient({10s, 300ms, 10s});
    cloud.script("members", CannedReply::delayed(3s));
    EXPECT_THROW(idle->get("members"), platform::HttpTransportError);
    // perform logs nothing about a failed send; only the renewal writes lines.
    EXPECT_TRUE(log().empty());
}

// A large sync page or upload on a slow line takes long but keeps moving: a
// minute without progress ends a request, and five minutes in all, never a
// shorter limit on the whole exchange.
TEST_F(APITest, ARequestThatKeepsMovingOutlastsTheIdleLimit) {
    const platform::HttpTimeouts defaults = APIClient::Options{}.timeouts;
    EXPECT_EQ(defaults.idle, 60s);
    EXPECT_EQ(defaults.resource, 300s);
    // A request limit below the resource limit would cut off a transfer that is still moving. The
    // defaults set both to 300 s; zero is accepted here as well.
    EXPECT_TRUE(defaults.request == 0ms || defaults.request >= defaults.resource)
        << defaults.request.count();

    // The same rule, scaled down: a reply spread over three idle limits.
    auto slow = makeClient({.request = 5s, .idle = 400ms, .resource = 5s});
    platform::Json page = {{"content", std::string(6000, 'x')}};
    // 24 pieces 50 ms apart take about 1.2 s, three times the idle limit, yet each gap is an
    // eighth of it.
    cloud.script("sync-state", CannedReply::trickled(page, 24, 50ms));
    platform::HttpResponse response = slow->get("sync-state");
    EXPECT_EQ(response.statusCode, 200);
    // Comparing the parsed page shows that the whole body arrived, not just the status.
    EXPECT_EQ(platform::parseJson(response.body), page);

    auto capped = makeClient({.request = 5s, .idle = 400ms, .resource = 600ms});
    // 40 pieces need about 2 s with gaps too short for the idle limit, so it is the 600 ms
    // resource limit that ends this one.
    cloud.script("sync-state", CannedReply::trickled(page, 40, 50ms));
    try {
        capped->get("sync-state");
        ADD_FAILURE() << "no time-out";
    } catch (const platform::HttpTransportError& error) {
        EXPECT_EQ(error.kind(), platform::HttpTransportError::Kind::timedOut);
    }
}

// The cut falls after exactly ten characters. A token with fewer is not padded and still gets the
// dots.
TEST(RedactedToken, KeepsTenCharacters) {
    EXPECT_EQ(redactedToken("eyJhbGciOiJIUzI1NiJ9.payload"), "eyJhbGciOi...");
    EXPECT_EQ(redactedToken("short"), "short...");
}

}  // namespace
}  // namespace tessaline::api
