/*
 * Builds whole application states with makeAppState and checks what they log, request and show.
 * Each test fills an AppEnvironment with a manual clock and main queue but an executor on real
 * worker threads, so the test runs the queue itself with runUntilIdle while network work proceeds
 * in real time. One test counts update-feed requests at two fake hosts, the other collects alerts
 * through a callback. The environment is moved into the state, so whatever a test inspects
 * afterwards is held in its own shared pointer or captured by reference.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "app/MakeAppState.h"
#include "testing/main/TempDir.h"
#include "testing/support/AppStateTesting.h"
#include "testing/time/ManualClock.h"
#include "testing/time/ManualMainQueue.h"
#include "testing/time/ManualScheduler.h"

namespace tessaline::app {
namespace {

// The update feed is a fixed address of its own: the backend the member
// signs in to (SUPABASE_URL) may be any, and must not choose what the
// program is told to install. TESSALINE_UPDATE_FEED_URL alone replaces it.
TEST(MakeAppState, TheUpdateFeedDoesNotFollowTheBackend) {
    // Two hosts, so that a request shows by where it arrives which address was used; with a single
    // fake, a feed taken from the backend address would look the same.
    testsupport::FakeCloud backend;
    testsupport::FakeCloud feedHost;
    const std::string builtIn = TESSALINE_SUPABASE_URL;
    struct Row {
        const char* name;
        std::optional<std::string> override;
        std::string line;
        // Serves twice: the number of requests to wait for, and the exact number of update-feed
        // requests expected after shutdown.
        std::size_t feedRequests;
    };
    std::vector<Row> rows = {
        {"the variable names the feed", feedHost.updateFeedURL(),
         "[TVX] UpdateManager: appcast updater started (appcast=" + feedHost.updateFeedURL() + ")",
         1},
    };
    // Without a built-in address (a source checkout) no feed is checked; a
    // deployment build would reach its real feed, which no test may do.
    if (builtIn.empty())
        rows.push_back({"no feed known",
                        {},
                        "[TVX] UpdateManager: failed to start appcast: no update feed configured",
                        0});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both fakes live across the rows, so requests left from an earlier row would be counted
        // again in this one.
        backend.clearRequests();
        feedHost.clearRequests();
        if (row.override)
            ::setenv("TESSALINE_UPDATE_FEED_URL", row.override->c_str(), 1);
        else
            ::unsetenv("TESSALINE_UPDATE_FEED_URL");
        // A new home for each row keeps files written by one state from being found by the next.
        testsupport::TempDir home("feed-address");
        auto clock = std::make_shared<platform::ManualClock>(platform::Instant{});
        auto queue = std::make_shared<platform::ManualMainQueue>(clock);
        auto scheduler = std::make_shared<platform::ManualScheduler>(clock);
        auto executor =
            std::make_shared<platform::Executor>(platform::makeThreadWorkerPool(), scheduler);
        auto printed = std::make_shared<platform::CaptureLogSink>();
        AppEnvironment environment;
        ::unsetenv("TESSALINE_UPDATE_FEED_URL");
        environment.home = home.path();
        environment.mainQueue = queue;
        environment.clock = clock;
        environment.executor = executor;
        environment.config =
            Config{.supabaseURL = backend.baseURL(), .supabaseAnonKey = backend.anonKey()};
        // A scripted session stands in for the one made from the config, so the backend fake is
        // not needed for signing in.
        environment.makeSession = [](const Config&, const AppEnvironment&) {
            return std::make_shared<ScriptedSession>();
        };
        environment.printed = printed;
        environment.machineIdFiles = {home.path() / "machine-id"};
        auto state = makeAppState(std::move(environment));
        ASSERT_NE(state, nullptr);
        queue->runUntilIdle();

        // The deadline uses the real clock because the manual one does not move while worker
        // threads run. The loop ends at the first sufficient count, and a row expecting 0 requests
        // does not wait at all.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (feedHost.requests().size() < row.feedRequests &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state->shutdown();
        auto lines = printed->lines();
        // Searches among the lines instead of comparing the whole log, since starting a state may
        // print others too.
        EXPECT_NE(std::find(lines.begin(), lines.end(), row.line), lines.end());
        EXPECT_EQ(feedHost.requests("update-feed").size(), row.feedRequests);
        EXPECT_TRUE(backend.requests("update-feed").empty());
    }
}

// A program started without its backend settings cannot sign in; pressing
// Sign In says so in an alert naming what to set, and sends nothing.
TEST(MakeAppState, SignInWithoutABackendAlertsNamingTheMissingSettings) {
    testsupport::TempDir home("no-backend");
    auto clock = std::make_shared<platform::ManualClock>(platform::Instant{});
    auto queue = std::make_shared<platform::ManualMainQueue>(clock);
    AppEnvironment environment;
    environment.home = home.path();
    environment.mainQueue = queue;
    environment.clock = clock;
    environment.executor = std::make_shared<platform::Executor>(
        platform::makeThreadWorkerPool(), std::make_shared<platform::ManualScheduler>(clock));
    environment.config = Config{};
    environment.printed = std::make_shared<platform::CaptureLogSink>();
    environment.checkForUpdates = false;
    environment.machineIdFiles = {home.path() / "machine-id"};
    // Declared before the state, so it is destroyed after it and the reference held by the
    // callback stays valid.
    std::vector<std::pair<std::string, std::string>> alerts;
    environment.inform = [&](const std::string& title, const std::string& text) {
        alerts.emplace_back(title, text);
    };
    auto state = makeAppState(std::move(environment));
    ASSERT_NE(state, nullptr);
    queue->runUntilIdle();
    // Starting up must not alert by itself; this ties the single alert below to signIn.
    EXPECT_TRUE(alerts.empty());

    state->signIn();
    queue->runUntilIdle();
    // Fatal on purpose: the next checks index alerts[0], which does not exist when nothing was
    // shown.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].first, "Cannot Sign In");
    EXPECT_EQ(alerts[0].second,
              "Tessaline is not configured: set SUPABASE_URL and SUPABASE_ANON_KEY in the "
              "environment.");
    state->shutdown();
}

}  // namespace
}  // namespace tessaline::app
