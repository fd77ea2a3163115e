// The API client's refresh hook wired to the sign-in manager, as the shell
// wires them.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <set>

#include "api/APIClient.h"
#include "desktop/AuthManager.h"
#include "testing/FakeCloud.h"
#include "testing/main/TempDir.h"
#include "testing/time/ManualClock.h"
#include "testing/time/ManualScheduler.h"

namespace tessaline::app {
namespace {

// Eight requests meet the same revoked token at once; all must succeed on a single renewal.
TEST(TokenRenewal, ConcurrentRefusedRequestsShareOneRenewal) {
    testsupport::FakeCloud cloud;
    // No secret service answers in this process: the stored token is the
    // file an earlier version kept.
    testsupport::writeFile(
        desktop::KeychainManager::legacyTokenFile(desktop::AuthManager::kRefreshTokenAccount),
        cloud.issueTokens().refreshToken);
    auto lines = std::make_shared<platform::CaptureLogSink>();
    desktop::AuthManager::Options options;
    options.log = platform::Logger().to(lines, {.prefix = "[TVX-Auth] "});
    options.keychainLog = platform::Logger().to(lines, {.prefix = "[KeychainManager] "});
    // Time stands still unless the test moves it, so no scheduled renewal can add a token request
    // to the count.
    options.scheduler = std::make_shared<platform::ManualScheduler>(
        std::make_shared<platform::ManualClock>(platform::Instant{}));
    desktop::AuthManager auth(cloud.baseURL(), cloud.anonKey(), "com.example.app-test", options);
    ASSERT_TRUE(auth.restoreSession());

    api::APIClient client(cloud.functionsURL(), {.log = platform::Logger()});
    std::string revoked = auth.getAccessToken();
    client.setAccessToken(revoked);
    client.setTokenRefreshHandler(
        [&](const std::string& rejected) { return auth.accessTokenAfterRejection(rejected); });
    // Revoked only after the client holds it, so the client starts out with a token the cloud
    // refuses. Clearing the requests leaves out those made by the restore.
    cloud.revokeToken(revoked);
    cloud.clearRequests();

    std::latch start(8);
    std::vector<std::future<long>> requests;
    for (int i = 0; i < 8; ++i) {
        // Each request needs its own thread: a deferred one would run inside get() and wait
        // forever for the other seven at the latch.
        requests.push_back(std::async(std::launch::async, [&] {
            start.arrive_and_wait();
            return client.get("my-orgs").statusCode;
        }));
    }
    // Collecting every result first means the requests have finished before the cloud's records
    // are counted.
    for (auto& request : requests)
        EXPECT_EQ(request.get(), 200);

    EXPECT_EQ(cloud.requests("token").size(), 1u);
    EXPECT_NE(client.accessToken(), revoked);
    EXPECT_EQ(client.accessToken(), auth.getAccessToken());
    // Gathers the distinct headers sent with anything but the revoked token. One entry means the
    // retries shared the new token; a missing header would count as an empty second entry.
    std::set<std::string> retriedWith;
    for (const auto& request : cloud.requests("my-orgs")) {
        if (request.header("Authorization") != "Bearer " + revoked)
            retriedWith.insert(request.header("Authorization").value_or(""));
    }
    EXPECT_EQ(retriedWith.size(), 1u);
}

}  // namespace
}  // namespace tessaline::app
