/*
 * Checks the fault plan by itself and then through a real client talking to FakeCloud over
 * loopback HTTP. The plan test looks at repeatability, rate and spread of the draws. The fixture
 * tests force one kind of fault at a time and compare what the client sees with what the service
 * stored and logged, then follow a token refresh after a burst of refusals.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "api/APIClient.h"
#include "testing/FakeCloud.h"

namespace tessaline::testsupport {
namespace {

using namespace std::chrono_literals;
using platform::Json;

TEST(FaultPlan, TheSeedAloneDecidesEveryFault) {
    FaultPlan plan{.seed = 7, .probability = 0.3};
    FaultPlan same = plan;
    FaultPlan other = plan;
    other.seed = 8;
    std::map<FaultKind, int> counts;
    int faults = 0, differences = 0;
    // At probability 0.3, 2000 draws should give about 600 faults. The allowed 120 either way is
    // roughly six standard deviations, and since the draws are fixed by the seed the result cannot
    // vary between runs.
    for (std::uint64_t n = 0; n < 2000; ++n) {
        std::optional<FaultKind> fault = plan.faultFor(n);
        EXPECT_EQ(fault, same.faultFor(n)) << n;
        differences += fault != other.faultFor(n);
        if (fault) {
            ++faults;
            ++counts[*fault];
        }
    }
    // About half of the draws should differ between two unrelated seeds, so 300 is a loose floor.
    EXPECT_GT(differences, 300);
    EXPECT_NEAR(faults, 600, 120);
    EXPECT_EQ(counts.size(), plan.kinds.size()) << "every kind is drawn";

    // The two extremes must hold for every ordinal: probability 1 never skips a fault and 0 never
    // gives one.
    FaultPlan narrowed{.seed = 7, .probability = 1, .kinds = {FaultKind::cutBody}};
    for (std::uint64_t n = 0; n < 50; ++n)
        EXPECT_EQ(narrowed.faultFor(n), FaultKind::cutBody);
    FaultPlan none{.seed = 7, .probability = 0};
    for (std::uint64_t n = 0; n < 50; ++n)
        EXPECT_EQ(none.faultFor(n), std::nullopt);
}

class FakeCloudFaultsTest : public ::testing::Test {
  protected:
    // The short time-outs let a stalled reply fail the client quickly.
    FakeCloudFaultsTest()
        : client(cloud.functionsURL(),
                 {.timeouts = {300ms, 300ms, 300ms}, .log = platform::Logger()}) {}

    // Sends no item id, so each call that is applied should add one item, which the tests count.
    platform::HttpResponse createItem(const std::string& title) {
        Json item{{"space_type", space.spaceType},
                  {"space_id", space.spaceId.upper()},
                  {"type_key", "task"},
                  {"title", title}};
        return client.post("upsert-content",
                           Json{{"org_id", cloud.organization().id.upper()}, {"items", {item}}});
    }

    // Must be declared before the space and the client, whose initialisers use it.
    FakeCloud cloud;
    core::Space space = cloud.addSpace("unit", "Growth");
    api::APIClient client;
};

TEST_F(FakeCloudFaultsTest, EachFaultReachesTheClientAsTheNetworkWouldDeliverIt) {
    using Kind = platform::HttpTransportError::Kind;
    // The unauthorized burst is missing here because it also revokes tokens; the next test covers
    // it.
    struct Case {
        FaultKind fault;
        std::optional<Kind> transportError;  // else the status the client sees
        long status;
        // Whether the service applied the change the client may not hear of.
        bool applied;
    } cases[] = {
        {FaultKind::stall, Kind::timedOut, 0, true},
        {FaultKind::serverError, std::nullopt, 500, false},
        {FaultKind::badGateway, std::nullopt, 502, false},
        {FaultKind::serviceUnavailable, std::nullopt, 503, false},
        {FaultKind::dropConnection, Kind::connectionLost, 0, false},
        {FaultKind::cutBody, Kind::connectionLost, 0, true},
        {FaultKind::tooManyRequests, std::nullopt, 429, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(faultName(c.fault));
        // One kind at probability 1 makes the outcome certain, and the 5 s stall is far beyond the
        // client's 300 ms time-out.
        cloud.setFaultPlan(FaultPlan{
            .seed = 1, .probability = 1, .kinds = {c.fault}, .stall = 5s, .retryAfterSeconds = 7});
        cloud.clearRequests();
        std::size_t itemsBefore = cloud.items().size();
        try {
            platform::HttpResponse response = createItem("Item " + faultName(c.fault));
            EXPECT_FALSE(c.transportError);
            EXPECT_EQ(response.statusCode, c.status);
            if (c.fault == FaultKind::tooManyRequests) {
                EXPECT_EQ(response.header("Retry-After"), "7");
            }
        } catch (const platform::HttpTransportError& error) {
            // If a status was expected, transportError is empty and this comparison fails, so an
            // unexpected exception is reported too.
            EXPECT_EQ(error.kind(), c.transportError) << error.what();
        }
        // Read from the service rather than the reply, because after a stall or a cut body the
        // client cannot tell that its change was applied.
        EXPECT_EQ(cloud.items().size(), itemsBefore + (c.applied ? 1 : 0));
        std::vector<RecordedRequest> log = cloud.requests();
        // Exactly one entry also shows that the client did not resend the request by itself.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].fault, faultName(c.fault));
    }
    cloud.setFaultPlan(std::nullopt);
    EXPECT_EQ(createItem("Clean").statusCode, 200);
    EXPECT_EQ(cloud.requests().back().fault, "");
}

TEST_F(FakeCloudFaultsTest, AnUnauthorizedBurstRevokesTheTokensButNotTheRefresh) {
    // Once a token has been issued, function requests need a live one, so the first call proves
    // the sign-in works before the burst.
    FakeCloud::TokenPair signIn = cloud.issueTokens();
    client.setAccessToken(signIn.accessToken);
    EXPECT_EQ(client.get("my-orgs").statusCode, 200);

    cloud.setFaultPlan(FaultPlan{.probability = 1, .kinds = {FaultKind::unauthorizedBurst}});
    int refreshes = 0;
    client.setTokenRefreshHandler([&](const std::string& rejected) {
        ++refreshes;
        EXPECT_EQ(rejected, signIn.accessToken);
        // Lifts the plan before the client tries again; at probability 1 the second attempt would
        // be refused as well.
        cloud.setFaultPlan(std::nullopt);
        // Goes through its own session straight to the token endpoint, where no faults are drawn,
        // using the refresh token that the burst left alive.
        platform::HttpResponse reply = platform::HttpSession().send(
            {"POST",
             cloud.baseURL() + "/auth/v1/token?grant_type=refresh_token",
             {{"apikey", cloud.anonKey()},
              {"Authorization", "Bearer " + cloud.anonKey()},
              {"Content-Type", "application/json"},
              {"X-Client-Info", "tessaline/1.0"}},
             Json{{"refresh_token", signIn.refreshToken}}.dump()});
        EXPECT_EQ(reply.statusCode, 200) << reply.body;
        return platform::parseJson(reply.body).value("access_token", "");
    });
    // Drops the earlier successful call, so the log below holds just the refused attempt and its
    // repeat.
    cloud.clearRequests();
    EXPECT_EQ(client.get("my-orgs").statusCode, 200);
    EXPECT_EQ(refreshes, 1);
    std::vector<RecordedRequest> calls = cloud.requests("my-orgs");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].fault, "401 burst");
    EXPECT_EQ(calls[1].fault, "");

    // Goes back to the old token with no refresh handler, so a refusal reaches the test. The plan
    // is already lifted, so this 401 comes from the token check and not from a fault.
    client.setAccessToken(signIn.accessToken);
    client.setTokenRefreshHandler(nullptr);
    EXPECT_EQ(client.get("my-orgs").statusCode, 401) << "the burst revoked the old token";
}

}  // namespace
}  // namespace tessaline::testsupport
