/*
 * Exercises the session paths of the application state through AppHarness, with scripted restore
 * results and a queue whose time the test advances. Worker threads do part of the work, so the
 * tests wait for a log line or a condition, or run the queue, before they check the outcome. That
 * something did not happen is shown by advancing well past the retry delays and counting log lines
 * or requests.
 */
#include <gtest/gtest.h>

#include "testing/support/AppStateTesting.h"

namespace tessaline::app {
namespace {

using Restore = SessionService::RestoreResult;

TEST(Session, ARestoreThatDidNotReachTheBackendIsTriedAgainOnTheClock) {
    AppHarness app({.withSession = true});
    app.session->restores = {Restore::notReached, Restore::notReached, Restore::restored};
    app.state->attemptSessionRestore();
    app.state->attemptSessionRestore();  // later requests do nothing
    ASSERT_TRUE(app.waitForLog("attemptSessionRestore: backend not reached — retrying in 5s"));
    EXPECT_EQ(app.logCount("attemptSessionRestore: starting"), 1u);
    EXPECT_FALSE(app.state->authState().isAuthenticated());

    // Stops one second short of the 5 s delay; the next advance completes it, and the 30 s message
    // then shows that the second restore ran and was not reached either.
    app.queue->advance(std::chrono::seconds(4));
    EXPECT_FALSE(app.logHas("attemptSessionRestore: backend not reached — retrying in 30s"));
    app.queue->advance(std::chrono::seconds(1));
    ASSERT_TRUE(app.waitForLog("attemptSessionRestore: backend not reached — retrying in 30s"));
    app.queue->advance(std::chrono::seconds(30));
    ASSERT_TRUE(app.waitForLog("Periodic sync started (30s interval)"));
    // The first ten characters of the token, as cut by firstCharacters: five letters, the hyphen
    // and four digits.
    EXPECT_TRUE(app.logHas("attemptSessionRestore: got token (token-0123...)"));
    EXPECT_TRUE(app.state->authState().isAuthenticated());
    EXPECT_EQ(app.state->authState().expiresAt, app.clock->now() + std::chrono::seconds(3600));
    EXPECT_TRUE(app.state->currentOrg().has_value());
}

TEST(Session, SigningOutEndsTheRetriesAndThePeriodicSync) {
    AppHarness app({.withSession = true});
    app.session->restores = {Restore::notReached, Restore::restored};
    app.state->attemptSessionRestore();
    ASSERT_TRUE(app.waitForLog("attemptSessionRestore: backend not reached — retrying in 5s"));
    app.state->signOut();
    app.queue->runUntil([&] { return app.session->signOuts == 1; });
    // Far beyond the 5 s delay: the retry comes due, finds the generation moved on by signOut and
    // returns.
    app.queue->advance(std::chrono::minutes(10));
    app.queue->runUntilIdle();
    EXPECT_EQ(app.logCount("attemptSessionRestore: restored=false"), 1u);
    // A retry that got through would take the scripted restored result and sign the member in, so
    // this is the check that would catch it.
    EXPECT_FALSE(app.state->authState().isAuthenticated());

    app.signInAndSync();
    EXPECT_TRUE(app.state->periodicSyncRunning());
    app.state->signOut();
    // currentOrg is reset in signOut's last step, after the client's token is cleared, so waiting
    // for it makes the token check below sound.
    ASSERT_TRUE(app.queue->runUntil([&] { return !app.state->currentOrg().has_value(); }));
    EXPECT_FALSE(app.state->periodicSyncRunning());
    EXPECT_FALSE(app.client->accessToken().has_value());
}

TEST(Session, ARefusedOrEmptyRestoreSignsOutWithoutRetrying) {
    for (Restore result : {Restore::refused, Restore::nothingStored}) {
        AppHarness app({.withSession = true});
        app.session->restores = {result};
        app.state->attemptSessionRestore();
        ASSERT_TRUE(app.waitForLog("attemptSessionRestore: no session to restore"));
        EXPECT_TRUE(app.logHas("attemptSessionRestore: restored=false"));
        app.queue->advance(std::chrono::minutes(10));
        EXPECT_EQ(app.logCount("attemptSessionRestore: restored=false"), 1u);
        // Neither result leads to an initial sync, so nothing is sent.
        EXPECT_TRUE(app.cloud->requests().empty());
    }
}

TEST(Session, MissingConfigurationSendsNothingAndSaysWhatIsMissing) {
    AppHarness app({.withSession = true, .customize = [](AppState::Services& services) {
                        services.apiClient = nullptr;
                        services.configurationError =
                            "ConfigurationError.missingSettings(SUPABASE_URL)";
                        services.configurationErrorText = "set SUPABASE_URL";
                    }});
    app.session->restores = {Restore::restored};
    app.state->attemptSessionRestore();
    app.state->signIn();
    app.state->handleURL("tessaline://auth/callback?code=abc");
    app.queue->runUntilIdle();
    EXPECT_TRUE(app.logHas(
        "attemptSessionRestore: ERROR ConfigurationError.missingSettings(SUPABASE_URL)"));
    // signIn first sets the bare text; handleURL runs last and replaces it with the prefixed form.
    EXPECT_EQ(app.state->errorMessage(), "Sign in failed: set SUPABASE_URL");
    // The scripted result is still there: restoreSession was not called.
    EXPECT_EQ(app.session->restores.size(), 1u);
    EXPECT_FALSE(app.session->authenticated);
    EXPECT_TRUE(app.cloud->requests().empty());
}

TEST(Session, URLsFromAnyThreadReachTheMainThread) {
    AppHarness app({.withSession = true});
    std::thread other([&] {
        app.state->deliverURL("tessaline://open/TSK-1");
        app.state->deliverURL("tessaline://nothing");
        app.state->deliverURL("tessaline://auth/callback?code=abc");
    });
    // Joined first, so the three URLs have been posted before this thread starts to wait for their
    // effects.
    other.join();
    ASSERT_TRUE(app.waitForLog("Periodic sync started (30s interval)"));
    auto printed = app.printed->lines();
    EXPECT_NE(std::find(printed.begin(), printed.end(), "Open content: TSK-1"), printed.end());
    EXPECT_TRUE(app.state->authState().isAuthenticated());
    auto registrations = app.cloud->registrations();
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0]["machine_id"], "MACHINE-ID");
    EXPECT_EQ(registrations[0]["client_version"], "1.0.0");
    EXPECT_EQ(registrations[0]["os_info"], "Linux Test");
    EXPECT_EQ(registrations[0]["org_id"], app.cloud->organization().id.upper());
}

}  // namespace
}  // namespace tessaline::app
