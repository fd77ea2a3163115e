// The API client's refresh hook over the sign-in manager, as the shell wires
// them: only a refused renewal ends the session for the client.
#include <gtest/gtest.h>

#include "api/APIClient.h"
#include "app/AuthManagerSession.h"
#include "core/sync/SyncErrors.h"
#include "desktop/AuthManager.h"
#include "testing/FakeCloud.h"
#include "testing/main/TempDir.h"
#include "testing/time/ManualClock.h"
#include "testing/time/ManualScheduler.h"

namespace tessaline::app {
namespace {

using testsupport::CannedReply;

// Each case restores a session, revokes its access token and scripts the answer to the renewal
// that follows. A 400 or 401 from the token endpoint must reach the client's caller as
// unauthorized, while a dropped connection, a 503 or a 429 must not.
TEST(AuthManagerSession, OnlyARefusedRenewalIsUnauthorizedForTheAPIClient) {
    struct Case {
        const char* name;
        CannedReply tokenReply;
        bool unauthorized;
    } cases[] = {
        {"sign-in service unreachable", CannedReply::dropped(), false},
        {"sign-in service failing", CannedReply::json(503, {{"error", "unavailable"}}), false},
        {"rate limited", CannedReply::json(429, {{"error", "slow down"}}), false},
        {"refresh token refused",
         CannedReply::json(400, {{"error", "invalid_grant"}, {"error_description", "revoked"}}),
         true},
        {"refresh token unknown", CannedReply::json(401, {{"error", "invalid_token"}}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new cloud for each case keeps the scripted reply and the request count of one case out
        // of the next.
        testsupport::FakeCloud cloud;
        // No secret service answers in this process: the stored token is the
        // file an earlier version kept.
        testsupport::writeFile(
            desktop::KeychainManager::legacyTokenFile(desktop::AuthManager::kRefreshTokenAccount),
            cloud.issueTokens().refreshToken);
        desktop::AuthManager::Options options;
        options.log = platform::Logger();
        options.keychainLog = platform::Logger();
        // The test never moves this clock, so the renewal it checks comes from the rejected
        // request and not from the passing of time.
        options.scheduler = std::make_shared<platform::ManualScheduler>(
            std::make_shared<platform::ManualClock>(platform::Instant{}));
        auto manager = std::make_shared<desktop::AuthManager>(cloud.baseURL(), cloud.anonKey(),
                                                              "com.example.app-test", options);
        ASSERT_TRUE(manager->restoreSession());
        AuthManagerSession session(manager);

        api::APIClient client(cloud.functionsURL(), {.log = platform::Logger()});
        std::string revoked = session.getAccessToken();
        client.setAccessToken(revoked);
        // The handler refers to the session without owning it; the session is declared before the
        // client and so outlives it.
        client.setTokenRefreshHandler([&](const std::string& rejected) {
            return session.accessTokenAfterRejection(rejected);
        });
        // The client still holds this token, so its next request is rejected and the refresh
        // handler runs.
        cloud.revokeToken(revoked);
        // Scripted only after the restore, so the restore gets the cloud's ordinary answer and
        // this reply is left for the renewal.
        cloud.script("token", c.tokenReply);

        // Kept as a pointer because the failure is looked at twice: for its kind and for how a
        // sync cycle classifies it.
        std::exception_ptr failure;
        try {
            client.get("my-orgs");
        } catch (...) {
            failure = std::current_exception();
        }
        // Ends the test here when the request succeeded, since rethrowing a null exception pointer
        // is undefined.
        ASSERT_TRUE(failure);
        // Stays false for an exception of another type, which the last handler swallows.
        bool unauthorized = false;
        try {
            std::rethrow_exception(failure);
        } catch (const api::APIError& error) {
            unauthorized = error.kind() == api::APIError::Kind::unauthorized;
        } catch (...) {
        }
        EXPECT_EQ(unauthorized, c.unauthorized);
        // What a sync cycle makes of it: a passing failure is tried again.
        if (!c.unauthorized) {
            EXPECT_EQ(core::classifyFailure(failure), core::FailureKind::transient);
        }
        EXPECT_EQ(cloud.requests("my-orgs").size(), 1u) << "no retry without a new token";
    }
}

// Pins down the decision that accessTokenAfterRejection branches on. The status class alone does
// not settle it: 400 and 403 are refusals, but 408 is a passing failure, as are 500, -1 and a
// keychain timeout. A missing session or refresh token counts as a refusal without any status.
TEST(AuthManagerSession, RefusalsOfTheSignInManager) {
    using Kind = desktop::AuthError::Kind;
    struct Case {
        desktop::AuthError error;
        bool refusal;
    } cases[] = {
        {desktop::AuthError(Kind::tokenRefreshFailed, 400), true},
        {desktop::AuthError(Kind::tokenRefreshFailed, 403), true},
        {desktop::AuthError(Kind::noRefreshToken), true},
        {desktop::AuthError(Kind::notAuthenticated), true},
        {desktop::AuthError(Kind::tokenRefreshFailed, -1), false},
        {desktop::AuthError(Kind::tokenRefreshFailed, 408), false},
        {desktop::AuthError(Kind::tokenRefreshFailed, 500), false},
        {desktop::AuthError(Kind::keychainTimeout), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.what());
        EXPECT_EQ(c.error.isRefusal(), c.refusal);
    }
}

}  // namespace
}  // namespace tessaline::app
