/*
 * Drives a FakeCloud over real HTTP and checks both the replies and the state left behind. Tests
 * set up spaces and items directly on the cloud, send requests through the call helper or the bare
 * session, then compare status codes, JSON bodies, the stored items and the change log. They cover
 * refusals, tokens and signed URLs, idempotent creation, attachments, revoked spaces, scripted
 * replies, sign-in and latency. The two tests with slow replies run the request on a second
 * thread, wait until the cloud has seen it, and then stop the cloud to release it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "testing/FakeCloud.h"

namespace tessaline::testsupport {
namespace {

using namespace std::chrono_literals;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::Json;

// GoogleTest builds a new fixture for each test, so every test starts with an empty cloud. Exact
// ids, versions and log lengths can therefore be asserted without clean-up.
class FakeCloudTest : public ::testing::Test {
  protected:
    // The endpoint is appended to the URL as it stands, so a caller puts any query string in it,
    // already escaped. Content-Type is added only when there is a body.
    HttpResponse call(const std::string& method, const std::string& endpoint,
                      const std::optional<Json>& body = std::nullopt,
                      std::vector<platform::HttpHeader> headers = {}) {
        HttpRequest request{method, cloud.functionsURL() + "/" + endpoint, std::move(headers)};
        if (body) {
            request.body = body->dump();
            request.headers.push_back({"Content-Type", "application/json"});
        }
        return session.send(request);
    }

    std::string org() { return cloud.organization().id.upper(); }

    // The result has no id, which makes it a creation; tests add id and expected_version to turn
    // it into an update.
    Json upsertItem(const core::Space& space, const std::string& title) {
        return {{"space_type", space.spaceType},
                {"space_id", space.spaceId.upper()},
                {"type_key", "task"},
                {"title", title}};
    }

    // Declared before the session, so the session is destroyed first and the cloud outlives its
    // client.
    FakeCloud cloud;
    platform::HttpSession session;
};

// Each bad item differs from a valid one in a single field, so the refusal can be traced to that
// field. The closing check shows that no refused request stored anything.
TEST_F(FakeCloudTest, RefusesRequestsTheRealServiceWouldRefuse) {
    core::Space space = cloud.addSpace("unit", "Growth");
    Json withNull = upsertItem(space, "T");
    // An explicit null is not the same as leaving the field out: the absent status is accepted
    // elsewhere, the null is refused.
    withNull["status"] = nullptr;
    Json unknownKey = upsertItem(space, "T");
    // The accepted spelling is expected_version, so a key in the wrong case must fail loudly
    // instead of being ignored.
    unknownKey["expectedVersion"] = 1;
    Json fractionalDate = upsertItem(space, "T");
    fractionalDate["due_date"] = "2025-03-14T00:00:00.000Z";
    // The fourth case sends a well-formed id that belongs to a space, not to the organisation,
    // hence 403 and not 400. Among the sync-state cases, an old protocol version gives 426, while
    // combining since_seq with page_cursor, or adding an unknown parameter, gives 400.
    struct Case {
        std::string method, endpoint;
        std::optional<Json> body;
        int status;
    } cases[] = {
        {"POST", "upsert-content", Json{{"org_id", org()}, {"items", {withNull}}}, 400},
        {"POST", "upsert-content", Json{{"org_id", org()}, {"items", {unknownKey}}}, 400},
        {"POST", "upsert-content", Json{{"org_id", org()}, {"items", {fractionalDate}}}, 400},
        {"POST", "upsert-content",
         Json{{"org_id", space.spaceId.upper()}, {"items", Json::array()}}, 403},
        {"GET", "sync-state?org_id=" + org() + "&protocol_version=0.9", std::nullopt, 426},
        {"GET", "sync-state?org_id=" + org() + "&protocol_version=1.0&since_seq=1&page_cursor=x",
         std::nullopt, 400},
        {"GET", "sync-state?org_id=" + org() + "&protocol_version=1.0&extra=1", std::nullopt, 400},
        {"GET", "nowhere", std::nullopt, 404},
    };
    for (const Case& c : cases) {
        HttpResponse response = call(c.method, c.endpoint, c.body);
        // The endpoint and body are printed because all the cases share this one assertion.
        EXPECT_EQ(response.statusCode, c.status) << c.endpoint << " " << response.body;
    }
    HttpResponse mismatch = call("GET", "sync-state?org_id=" + org() + "&protocol_version=0.9");
    EXPECT_EQ(platform::parseJson(mismatch.body)["required_version"], "1.0");
    // Sent without the call helper, which would have added a Content-Type header to a request with
    // a body.
    HttpResponse noType =
        session.send({"POST", cloud.functionsURL() + "/archive-content", {}, "{}"});
    EXPECT_EQ(noType.statusCode, 400);
    EXPECT_TRUE(cloud.items().empty());
}

// A signed URL carries its permission in its query string, so it works without an Authorization
// header even while the functions API demands a token.
TEST_F(FakeCloudTest, RequiredTokenGuardsOnlyTheFunctionsAPI) {
    auto attachmentItem = cloud.createItem(cloud.addSpace("unit", "U"), "task", "T");
    auto attachment = cloud.addAttachment(attachmentItem.id, "a.txt", "abc");
    cloud.requireToken("good");
    // A missing token and a wrong one get the same 401.
    EXPECT_EQ(call("GET", "my-orgs").statusCode, 401);
    EXPECT_EQ(call("GET", "my-orgs", std::nullopt, {{"Authorization", "Bearer bad"}}).statusCode,
              401);
    HttpResponse urlReply = call("GET", "attachment-url/" + attachment.id.upper(), std::nullopt,
                                 {{"Authorization", "Bearer good"}});
    ASSERT_EQ(urlReply.statusCode, 200);
    std::string url = platform::parseJson(urlReply.body)["url"];
    HttpResponse bytes = session.send({"GET", url});
    EXPECT_EQ(bytes.statusCode, 200);
    EXPECT_EQ(bytes.body, "abc");
    // Cutting the URL at the question mark removes the signature and leaves the path, so the
    // refusal is 403, not 404.
    EXPECT_EQ(session.send({"GET", url.substr(0, url.find('?'))}).statusCode, 403);
}

// Sends the same body twice, as a client would after losing the first answer. The second reply
// must equal the first, with one item and one log entry in the cloud.
TEST_F(FakeCloudTest, CreationsWithOneIdempotencyKeyMakeOneItem) {
    core::Space space = cloud.addSpace("unit", "Growth");
    Json item = upsertItem(space, "Once");
    item["idempotency_key"] = platform::Uuid::random().upper();
    Json body{{"org_id", org()}, {"items", {item}}};
    Json first = platform::parseJson(call("POST", "upsert-content", body).body);
    Json second = platform::parseJson(call("POST", "upsert-content", body).body);
    EXPECT_EQ(first, second);
    EXPECT_EQ(cloud.items().size(), 1u);
    EXPECT_EQ(cloud.changeLog().size(), 1u);
}

// An update is refused with the content id of the stored item. A creation has no such id yet, so
// only its index in the request, here 1, ties the error to it.
TEST_F(FakeCloudTest, RefusedUpdatesNameTheirItemAndCreationsDoNot) {
    core::Space space = cloud.addSpace("unit", "Growth");
    core::ContentItem stored = cloud.createItem(space, "task", "Stored");
    // The empty title is what makes both entries invalid.
    Json update = upsertItem(space, "");
    update["id"] = stored.id.upper();
    // The version is current, so a version conflict cannot be the reason for the refusal.
    update["expected_version"] = stored.version;
    Json creation = upsertItem(space, "");
    creation["idempotency_key"] = platform::Uuid::random().upper();
    Json reply = platform::parseJson(
        call("POST", "upsert-content", Json{{"org_id", org()}, {"items", {update, creation}}})
            .body);
    ASSERT_EQ(reply["errors"].size(), 2u);
    EXPECT_EQ(reply["errors"][0]["content_id"], stored.contentId);
    EXPECT_EQ(reply["errors"][0]["error"], "validation_error");
    EXPECT_EQ(reply["errors"][1]["index"], 1);
    EXPECT_FALSE(reply["errors"][1].contains("content_id"));
    EXPECT_EQ(cloud.item(stored.id)->version, stored.version);
}

TEST_F(FakeCloudTest, RemovedAttachmentLeavesRepliesAndItsURLStopsWorking) {
    core::Space space = cloud.addSpace("unit", "Growth");
    core::ContentItem item = cloud.createItem(space, "task", "With files");
    auto kept = cloud.addAttachment(item.id, "kept.txt", "k");
    auto removed = cloud.addAttachment(item.id, "removed.txt", "r");
    // The URL has to be fetched before the removal, since afterwards the endpoint itself answers
    // 404. Using it later shows that a URL already handed out stops working too.
    std::string url =
        platform::parseJson(call("GET", "attachment-url/" + removed.id.upper()).body)["url"];

    cloud.removeAttachment(removed.id);
    Json snapshot = platform::parseJson(
        call("GET", "sync-state?org_id=" + org() + "&protocol_version=1.0").body);
    ASSERT_EQ(snapshot["attachments"].size(), 1u);
    EXPECT_EQ(snapshot["attachments"][0]["id"], kept.id.upper());
    EXPECT_EQ(call("GET", "attachment-url/" + removed.id.upper()).statusCode, 404);
    EXPECT_EQ(session.send({"GET", url}).statusCode, 404);
    EXPECT_FALSE(cloud.attachmentBytes(removed.id));
    // The one entry is the item's creation; adding and removing attachments writes nothing to the
    // log.
    EXPECT_EQ(cloud.changeLog().size(), 1u);
}

// Follows one item through five edits. Each adds one log entry and raises the version by one, so
// version and latestSeq both end at 5.
TEST_F(FakeCloudTest, ChangeLogFollowsEveryEdit) {
    core::Space growth = cloud.addSpace("unit", "Growth");
    core::Space launch = cloud.addSpace("project", "Launch");
    core::ContentItem item = cloud.createItem(growth, "task", "Plan");
    EXPECT_EQ(item.contentId, "TAS-000001");
    EXPECT_EQ(item.slug, "plan");

    item.title = "Plan v2";
    EXPECT_EQ(cloud.putItem(item).version, 2);
    // A put that changes the space is logged as a move, while the title change before it was
    // logged as an update.
    item.spaceId = launch.spaceId;
    item.spaceType = launch.spaceType;
    EXPECT_EQ(cloud.putItem(item).version, 3);
    // The local item is not refreshed from here on and stays at its old version, so the final
    // check reads the item back from the cloud.
    cloud.archiveItem(item.id);
    cloud.restoreItem(item.id);

    auto log = cloud.changeLog();
    std::vector<std::string> operations;
    for (const auto& entry : log)
        operations.push_back(entry.operation);
    EXPECT_EQ(operations,
              (std::vector<std::string>{"create", "update", "move", "archive", "restore"}));
    // Index 2 is the move, after the create and the update; it names both the space left and the
    // space entered.
    EXPECT_EQ(log[2].oldSpaceId, growth.spaceId);
    EXPECT_EQ(log[2].spaceId, launch.spaceId);
    EXPECT_EQ(cloud.latestSeq(), 5);
    EXPECT_EQ(cloud.item(item.id)->version, 5);
}

// Both the snapshot and the change list must leave out a removed space. Two items were created,
// yet only one change and one content entry come back.
TEST_F(FakeCloudTest, RevokedSpaceLeavesEveryReply) {
    core::Space kept = cloud.addSpace("unit", "Kept");
    core::Space revoked = cloud.addSpace("unit", "Revoked");
    cloud.createItem(kept, "task", "Visible");
    cloud.createItem(revoked, "task", "Hidden");
    cloud.removeSpace(revoked.spaceId);

    std::string query = "sync-state?org_id=" + org() + "&protocol_version=1.0";
    Json snapshot = platform::parseJson(call("GET", query).body);
    EXPECT_EQ(snapshot["content"].size(), 1u);
    EXPECT_EQ(snapshot["spaces"].size(), 1u);
    // A since_seq of 0 asks for changes from the start, so the hidden item's creation would show
    // up here if it were not filtered.
    Json changes = platform::parseJson(call("GET", query + "&since_seq=0").body);
    EXPECT_EQ(changes["changes"].size(), 1u);
    EXPECT_EQ(changes["content"][0]["title"], "Visible");

    // With the flag set, the same query gets a demand for a full sync and no changes key at all,
    // not an empty list.
    cloud.setNeedsFullSync(true);
    Json full = platform::parseJson(call("GET", query + "&since_seq=0").body);
    EXPECT_EQ(full["needs_full_sync"], true);
    EXPECT_FALSE(full.contains("changes"));
}

// Scripted replies are used up first in, first out, and once the queue is empty the normal
// handling answers again. The second half checks that stopping does not sit out a long scripted
// delay.
TEST_F(FakeCloudTest, ScriptsPlayInOrderPerEndpointAndStopIsPrompt) {
    cloud.script("members", CannedReply::json(418, {{"n", 1}}));
    cloud.script("members", CannedReply::text(200, "two"));
    EXPECT_EQ(cloud.pendingScripts("members"), 2u);
    EXPECT_EQ(call("GET", "my-orgs").statusCode, 200);  // other endpoints untouched
    EXPECT_EQ(call("GET", "members?org_id=" + org()).statusCode, 418);
    EXPECT_EQ(call("GET", "members?org_id=" + org()).body, "two");
    EXPECT_EQ(call("GET", "members?org_id=" + org()).body, R"({"members":[]})");
    EXPECT_EQ(cloud.pendingScripts("members"), 0u);

    cloud.script("members", CannedReply::delayed(30s));
    auto pending = std::async(std::launch::async, [&] {
        // Stopping may cut the connection or let the answer through, and the test accepts either.
        // The value 0L matches the type of statusCode, as both returns of the lambda must agree.
        try {
            return call("GET", "members").statusCode;
        } catch (const platform::HttpTransportError&) {
            return 0L;
        }
    });
    // Three members requests are already logged, so the fourth is the delayed one. Stopping before
    // it arrived would not test the waiting reply.
    while (cloud.requests("members").size() < 4)
        std::this_thread::sleep_for(1ms);
    auto started = std::chrono::steady_clock::now();
    cloud.stop();
    // The limit of 5 seconds is far below the 30-second delay, so passing means the delay was cut
    // short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    pending.get();
}

// The verifier "v" hashes to this S256 challenge.
constexpr const char* kVerifierV = "v";
constexpr const char* kChallengeOfV = "TJRIXgwhrmxBzh3-e2v6zupato5AokdvUCCOUm9QYIA";

// Walks through a PKCE sign-in: a code is bound to its challenge, is exchanged once for tokens,
// and each refresh token also works once. The steps share one cloud and depend on their order.
TEST_F(FakeCloudTest, SignInCodesAreBoundToTheirChallengeAndUsableOnce) {
    auto authorize = [&](const std::string& challenge) {
        // The 302 itself is inspected, so nothing has to listen at the callback address.
        HttpResponse reply = session.send(
            {"GET", cloud.baseURL() + "/auth/v1/authorize?provider=google&redirect_to=" +
                        platform::percentEncodeComponent("http://127.0.0.1:9/callback") +
                        "&code_challenge=" + challenge + "&code_challenge_method=S256"});
        EXPECT_EQ(reply.statusCode, 302);
        std::string location = reply.header("Location").value_or("");
        EXPECT_EQ(location.rfind("http://127.0.0.1:9/callback?code=", 0), 0u) << location;
        // Skips the five characters of "code=" and takes the rest, which relies on the code being
        // the last parameter in the redirect.
        return platform::percentDecode(location.substr(location.find("code=") + 5));
    };
    auto token = [&](const std::string& grant, const Json& body, bool withKey = true) {
        std::vector<platform::HttpHeader> headers = {{"Content-Type", "application/json"},
                                                     {"X-Client-Info", "tessaline/1.0"}};
        if (withKey) {
            headers.push_back({"Authorization", "Bearer " + cloud.anonKey()});
            headers.push_back({"apikey", cloud.anonKey()});
        }
        return session.send(
            {"POST", cloud.baseURL() + "/auth/v1/token?grant_type=" + grant, headers, body.dump()});
    };

    std::string code = authorize(kChallengeOfV);
    // The refusal for a missing key must not use up the code, because the next call redeems the
    // same one.
    EXPECT_EQ(token("pkce", {{"auth_code", code}, {"code_verifier", kVerifierV}}, false).statusCode,
              401);
    HttpResponse granted = token("pkce", {{"auth_code", code}, {"code_verifier", kVerifierV}});
    ASSERT_EQ(granted.statusCode, 200);
    EXPECT_EQ(token("pkce", {{"auth_code", code}, {"code_verifier", kVerifierV}}).statusCode, 400);

    std::string other = authorize(kChallengeOfV);
    // This code is fresh, so the wrong verifier is what causes the 400.
    EXPECT_EQ(token("pkce", {{"auth_code", other}, {"code_verifier", "w"}}).statusCode, 400);

    std::string refreshToken = platform::parseJson(granted.body).at("refresh_token");
    std::string accessToken = platform::parseJson(granted.body).at("access_token");
    EXPECT_EQ(call("GET", "my-orgs", std::nullopt, {{"Authorization", "Bearer " + accessToken}})
                  .statusCode,
              200);
    // No test code has called requireToken here; after the sign-in, the functions API refuses
    // requests without a token.
    EXPECT_EQ(call("GET", "my-orgs").statusCode, 401);
    EXPECT_EQ(token("refresh_token", {{"refresh_token", refreshToken}}).statusCode, 200);
    EXPECT_EQ(token("refresh_token", {{"refresh_token", refreshToken}}).statusCode, 400);

    cloud.revokeToken(accessToken);
    EXPECT_EQ(call("GET", "my-orgs", std::nullopt, {{"Authorization", "Bearer " + accessToken}})
                  .statusCode,
              401);
    cloud.script("token", CannedReply::json(503, {}));
    // Without the script, the unknown refresh token would not get a 503; the scripted reply comes
    // before normal handling.
    EXPECT_EQ(token("refresh_token", {{"refresh_token", "x"}}).statusCode, 503);
    EXPECT_EQ(cloud.requests("authorize").size(), 2u);
    // What a test must find nowhere in the client's output.
    const std::vector<std::string> issued = cloud.issuedSecrets();
    // Spent codes, used refresh tokens and revoked access tokens stay in the list, since a leak of
    // any of them still counts.
    for (const std::string& secret : {code, other, accessToken, refreshToken})
        EXPECT_NE(std::find(issued.begin(), issued.end(), secret), issued.end()) << secret;
}

// Latency delays the answer, not the effect: the item appears in the cloud while the client is
// still waiting.
TEST_F(FakeCloudTest, ASlowCloudAppliesAChangeAtOnceAndAnswersLate) {
    EXPECT_THROW(cloud.setLatency(FakeCloud::Latency{.least = 2ms, .most = 1ms}),
                 std::invalid_argument);
    core::Space space = cloud.addSpace("unit", "Growth");
    // Equal bounds make the delay exactly 30 seconds, whatever the seed.
    cloud.setLatency(FakeCloud::Latency{.least = 30s, .most = 30s, .seed = 7});
    auto pending = std::async(std::launch::async, [&] {
        try {
            return call("POST", "upsert-content",
                        Json{{"org_id", org()}, {"items", {upsertItem(space, "Slow")}}})
                .statusCode;
        } catch (const platform::HttpTransportError&) {
            return 0L;
        }
    });
    // Gives up after 5000 sleeps of 1 ms, so a request that never arrives fails the test instead
    // of hanging it, and the loop normally ends well inside the 30-second latency.
    for (int i = 0; i < 5000 && cloud.items().empty(); ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(cloud.items().size(), 1u);
    // A zero wait only polls; timeout means that the call has not returned yet.
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
    // A client dying now leaves the change applied and its answer unread.
    cloud.stop();
    pending.get();
}

}  // namespace
}  // namespace tessaline::testsupport
