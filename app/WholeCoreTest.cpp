// The running core end to end: sign-in through the browser against the fake
// cloud, the real store, engine and watcher, on a manual main queue.
#include <gtest/gtest.h>

#include <iostream>

#include "app/MakeAppState.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "desktop/AuthManager.h"
#include "desktop/KeychainManager.h"
#include "platform/http/HttpSession.h"
#include "platform/secret/SecretStore.h"
#include "testing/support/AppStateTesting.h"
#include "testing/support/SecretServiceTesting.h"
#include "testing/support/SessionBusTesting.h"
#include "testing/time/ManualClock.h"
#include "testing/time/ManualScheduler.h"

namespace tessaline::app {
namespace {

class WholeCore : public ::testing::Test {
  protected:
    void SetUp() override {
        cloud.setClock(clock);
        space = cloud.addSpace("unit", "Growth");
        item = cloud.createItem(space, "task", "Ship it", "open", "First body");
        testsupport::writeFile(home.path() / "machine-id", "0123456789abcdef\n");
        AppEnvironment environment;
        environment.home = home.path();
        environment.mainQueue = queue;
        environment.clock = clock;
        environment.executor = executor;
        environment.config =
            Config{.supabaseURL = cloud.baseURL(), .supabaseAnonKey = cloud.anonKey()};
        environment.openURL = [this](const std::string& url) {
            std::lock_guard lock(browserMutex);
            browsers.emplace_back([url] {
                try {
                    platform::HttpSession session({.timeouts = {}, .followRedirects = true});
                    session.send({.method = "GET", .url = url});
                } catch (const std::exception&) {
                }
            });
        };
        environment.alert = [this](const std::string& title, const std::string&) {
            alerts.push_back(title);
        };
        environment.printed = printed;
        environment.checkForUpdates = false;
        environment.machineIdFiles = {home.path() / "machine-id"};

        // Temporary files of writes cut short: an old one goes at start, a
        // fresh one (a write that may still be in flight) stays.
        auto stale = home.path() / "Tessaline/.tessaline-tmp";
        auto fresh = home.path() / "Tessaline/.tessaline-tmp-0123456789abcdef";
        testsupport::writeFile(stale, "half");
        testsupport::writeFile(fresh, "half");
        std::filesystem::last_write_time(
            stale, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));

        prepareHome();
        state = makeAppState(std::move(environment));
        ASSERT_NE(state, nullptr);
        EXPECT_FALSE(std::filesystem::exists(stale));
        EXPECT_TRUE(std::filesystem::exists(fresh));
        std::filesystem::remove(fresh);
    }

    // What the program finds at its start, before it is made.
    virtual void prepareHome() {}

    void TearDown() override {
        // What the program printed tells what it was doing when a check failed.
        if (HasFailure())
            for (const auto& line : printed->lines())
                std::cerr << line << '\n';
        if (state)
            state->shutdown();
        scheduler->stop();
        for (auto& browser : browsers)
            browser.join();
    }

    bool printedHas(const std::string& line) const {
        auto lines = printed->lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::size_t printedCount(const std::string& line) const {
        auto lines = printed->lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
    // The watcher's quiet period and the engine's suppression windows run on
    // the manual scheduler, against file events that come in real time: the
    // manual time follows the real one, so their order is the program's.
    void keepPace() {
        auto now = std::chrono::steady_clock::now();
        auto elapsed = std::chrono::duration_cast<platform::Duration>(now - lastPace);
        lastPace = now;
        scheduler->advance(std::min<platform::Duration>(elapsed, std::chrono::milliseconds(100)));
    }
    bool waitFor(const std::function<bool()>& done) {
        return queue->runUntil([&] {
            keepPace();
            return done();
        });
    }
    // Lets real file events arrive and be handled, for checking that none
    // leads anywhere: past the watcher's latency and quiet period and the
    // engine's release of the paths it wrote.
    void settleFileEvents() {
        auto until = clock->now() + std::chrono::milliseconds(3000);
        queue->runUntil([&] {
            keepPace();
            return clock->now() >= until;
        });
    }
    // Signs in through the browser and runs the initial sync to the start of
    // periodic sync.
    void signInAndSync() {
        ASSERT_TRUE(waitFor(
            [&] { return printedHas("[TVX] attemptSessionRestore: no session to restore"); }));
        std::size_t started = printedCount("[TVX] Periodic sync started (30s interval)");
        state->signIn();
        ASSERT_TRUE(waitFor(
            [&] { return printedCount("[TVX] Periodic sync started (30s interval)") > started; }));
        // Its first cycle, which runs at once, has ended.
        ASSERT_TRUE(waitFor([&] { return state->periodicSyncWaiting(); }));
    }
    // Wakes the periodic loop for its next cycle and waits for that cycle's
    // end as the state controller counts it.
    bool periodicCycle(const std::function<bool()>& counted) {
        if (!waitFor([&] { return state->periodicSyncWaiting(); }))
            return false;
        scheduler->advance(std::chrono::seconds(30));
        // Counted, and ended: its later reports handled too.
        return waitFor([&] { return counted() && state->periodicSyncWaiting(); });
    }
    std::filesystem::path itemFile() const {
        return root / core::WorkspaceFileNaming::relativePath(item, space);
    }

    testsupport::TempDir home{"core"};
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    std::shared_ptr<PumpedMainQueue> queue = std::make_shared<PumpedMainQueue>(clock);
    std::shared_ptr<platform::ManualScheduler> scheduler =
        std::make_shared<platform::ManualScheduler>(clock);
    std::shared_ptr<platform::Executor> executor =
        std::make_shared<platform::Executor>(platform::makeThreadWorkerPool(), scheduler);
    std::shared_ptr<platform::CaptureLogSink> printed =
        std::make_shared<platform::CaptureLogSink>();
    testsupport::FakeCloud cloud;
    core::Space space;
    core::ContentItem item;
    std::filesystem::path root = home.path() / "Tessaline" / "acme";
    std::vector<std::string> alerts;
    std::mutex browserMutex;
    std::vector<std::thread> browsers;
    std::shared_ptr<AppState> state;
    std::chrono::steady_clock::time_point lastPace = std::chrono::steady_clock::now();
};

TEST_F(WholeCore, SignInSyncEditAndSignOut) {
    ASSERT_TRUE(
        waitFor([&] { return printedHas("[TVX] attemptSessionRestore: no session to restore"); }));
    state->signIn();
    ASSERT_TRUE(waitFor([&] { return printedHas("[TVX] Periodic sync started (30s interval)"); }));
    EXPECT_TRUE(state->authState().isAuthenticated());
    ASSERT_TRUE(state->currentOrg().has_value());
    EXPECT_EQ(state->currentOrg()->id, cloud.organization().id);

    auto registrations = cloud.registrations();
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0]["org_id"], cloud.organization().id.upper());
    EXPECT_EQ(registrations[0]["client_version"], "1.0.0");
    EXPECT_EQ(registrations[0]["protocol_version"], "1.0");
    std::string machineId = registrations[0]["machine_id"];
    EXPECT_TRUE(platform::Uuid::parse(machineId).has_value());
    EXPECT_EQ(machineId.find("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(std::string(registrations[0]["os_info"]).rfind("Linux ", 0), 0u);

    ASSERT_TRUE(std::filesystem::exists(itemFile()));
    EXPECT_NE(testsupport::readFile(itemFile()).find("First body"), std::string::npos);
    EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(root / "AGENTS.md"); }));
    auto logFile = testsupport::readFile(home.path() / "Tessaline" / ".tvx.log");
    EXPECT_NE(logFile.find(" performInitialSync: sync complete 1 downloaded, 0 uploaded\n"),
              std::string::npos);
    EXPECT_NE(logFile.find(" generateAgentsMd: root AGENTS.md written\n"), std::string::npos);

    // The member's edit is marked by the watcher and sent by Sync Now with the
    // item's id and the version it was made on.
    settleFileEvents();
    ASSERT_EQ(state->pendingUploads(), 0);
    std::string text = testsupport::readFile(itemFile());
    text.replace(text.find("First body"), 10, "Edited body");
    testsupport::writeFile(itemFile(), text);
    ASSERT_TRUE(waitFor([&] { return state->pendingUploads() == 1; }));
    cloud.clearRequests();
    state->syncNow(0);
    // The upload's new version comes back with the download half.
    ASSERT_TRUE(
        waitFor([&] { return printedHas("[TVX] syncNow: complete — 1 downloaded, 1 uploaded"); }));
    auto upserts = cloud.requests("upsert-content");
    ASSERT_FALSE(upserts.empty());
    auto body = platform::parseJson(upserts.front().body);
    EXPECT_EQ(body["items"][0]["id"], item.id.upper());
    EXPECT_EQ(body["items"][0]["expected_version"], 1);
    EXPECT_EQ(cloud.item(item.id)->body, "Edited body");

    // A remote edit arrives through tessaline://sync; the engine's own writes
    // never come back as edits.
    auto remote = *cloud.item(item.id);
    remote.body = "Their body";
    cloud.putItem(remote);
    settleFileEvents();
    state->deliverURL("tessaline://sync");
    ASSERT_TRUE(waitFor(
        [&] { return testsupport::readFile(itemFile()).find("Their body") != std::string::npos; }));
    settleFileEvents();
    EXPECT_EQ(state->pendingUploads(), 0);
    EXPECT_TRUE(alerts.empty());

    // Signed out: no token, no periodic loop; edits are still recorded.
    state->signOut();
    ASSERT_TRUE(waitFor([&] { return !state->authState().isAuthenticated(); }));
    EXPECT_FALSE(state->periodicSyncRunning());
    EXPECT_FALSE(state->currentOrg().has_value());
    text = testsupport::readFile(itemFile());
    text.replace(text.find("Their body"), 10, "Offline body");
    testsupport::writeFile(itemFile(), text);
    EXPECT_TRUE(waitFor([&] { return state->pendingUploads() == 1; }));
}

// The cloud out of reach and the session lost, while in use: only failures
// on authentication end in "Authentication expired", and the core recovers
// once the cause is gone.
TEST_F(WholeCore, CyclesFailingOnTheNetworkOrOnTheSessionAndRecovering) {
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        std::optional<std::string> state;  // absent: any error but the expiry
        bool expired;
        std::function<void()> mendIt;
    };
    const std::vector<Case> cases = {
        {"the cloud is down",
         [&] {
             cloud.setFaultPlan(testsupport::FaultPlan{
                 .probability = 1, .kinds = {testsupport::FaultKind::dropConnection}});
         },
         std::nullopt, false, [&] { cloud.setFaultPlan(std::nullopt); }},
        {"the session is revoked and its refresh refused",
         [&] {
             // Every request meets a revoked token, and the refresh it leads
             // to is refused.
             cloud.setFaultPlan(testsupport::FaultPlan{
                 .probability = 1, .kinds = {testsupport::FaultKind::unauthorizedBurst}});
             cloud.script("token", {.status = 400,
                                    .body = R"({"error":"invalid_grant",)"
                                            R"("error_description":"Invalid Refresh Token"})"});
         },
         "Authentication expired", true,
         [&] {
             cloud.setFaultPlan(std::nullopt);
             std::size_t started = printedCount("[TVX] Periodic sync started (30s interval)");
             state->reSignIn();
             ASSERT_TRUE(waitFor([&] {
                 return printedCount("[TVX] Periodic sync started (30s interval)") > started;
             }));
         }},
    };
    signInAndSync();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.breakIt();
        for (std::int64_t n = 1; n <= 3; ++n)
            ASSERT_TRUE(periodicCycle([&] { return state->consecutiveFailures() == n; }));
        ASSERT_EQ(state->syncState().kind, AppSyncStatus::Kind::error);
        if (c.state)
            EXPECT_EQ(state->syncState().message, *c.state);
        else
            EXPECT_NE(state->syncState().message, "Authentication expired");
        EXPECT_EQ(state->authError(), c.expired);

        // Mended, the next cycle succeeds and clears it all.
        c.mendIt();
        auto remote = *cloud.item(item.id);
        const std::string body = std::string("After ") + c.name;
        remote.body = body;
        cloud.putItem(remote);
        ASSERT_TRUE(periodicCycle([&] {
            return testsupport::readFile(itemFile()).find(body) != std::string::npos &&
                   state->syncState() == AppSyncStatus::idle();
        }));
        EXPECT_EQ(state->consecutiveFailures(), 0);
        EXPECT_FALSE(state->authError());
        EXPECT_TRUE(state->authState().isAuthenticated());
    }
    EXPECT_TRUE(alerts.empty());
}

TEST_F(WholeCore, SignedInWhileTheCloudIsDownSyncNowRecovers) {
    cloud.setFaultPlan(testsupport::FaultPlan{.probability = 1,
                                              .kinds = {testsupport::FaultKind::dropConnection}});
    ASSERT_TRUE(
        waitFor([&] { return printedHas("[TVX] attemptSessionRestore: no session to restore"); }));
    state->signIn();
    ASSERT_TRUE(waitFor([&] {
        return printedHas("[TVX] performInitialSync: calling my-orgs...") &&
               state->syncState().kind == AppSyncStatus::Kind::error;
    }));
    EXPECT_TRUE(state->authState().isAuthenticated());
    EXPECT_FALSE(state->currentOrg().has_value());
    EXPECT_FALSE(state->periodicSyncRunning());
    EXPECT_FALSE(std::filesystem::exists(itemFile()));

    cloud.setFaultPlan(std::nullopt);
    state->syncNow(0);
    ASSERT_TRUE(waitFor([&] { return printedHas("[TVX] Periodic sync started (30s interval)"); }));
    // The periodic sync's first cycle runs at once and shows as syncing while
    // it runs: the state is read once it has ended. The initial sync itself
    // must have succeeded, not left an error that cycle cleared.
    ASSERT_TRUE(waitFor([&] { return state->periodicSyncWaiting(); }));
    EXPECT_TRUE(printedHas("[TVX] performInitialSync: sync complete 1 downloaded, 0 uploaded"));
    EXPECT_EQ(state->syncState(), AppSyncStatus::idle());
    ASSERT_TRUE(state->currentOrg().has_value());
    EXPECT_TRUE(std::filesystem::exists(itemFile()));
    EXPECT_EQ(cloud.registrations().size(), 1u);
}

// A sign-in kept by an earlier version in its token file, which the service
// no longer accepts: the restore ends signed out, without retrying.
class WholeCoreWithRefusedSession : public WholeCore {
  protected:
    void prepareHome() override {
        testsupport::writeFile(
            desktop::KeychainManager::legacyTokenFile(desktop::AuthManager::kRefreshTokenAccount),
            "a-refresh-token-the-service-never-issued");
    }
};

TEST_F(WholeCoreWithRefusedSession, TheRestoreEndsSignedOut) {
    ASSERT_TRUE(
        waitFor([&] { return printedHas("[TVX] attemptSessionRestore: no session to restore"); }));
    EXPECT_TRUE(printedHas("[TVX] attemptSessionRestore: restored=false"));
    EXPECT_FALSE(state->authState().isAuthenticated());
    ASSERT_EQ(cloud.requests("token").size(), 1u);
    queue->advance(std::chrono::minutes(10));
    EXPECT_EQ(cloud.requests("token").size(), 1u);
    EXPECT_TRUE(cloud.requests("my-orgs").empty());
}

// A session kept in the keyring, which does not answer at the start (a
// loaded machine, a keyring daemon still starting): the restore is tried
// again, not ended signed out, and restores the session once it answers.
// It runs itself again inside the keyring wrapper.
class WholeCoreWithASlowKeyring : public WholeCore {
  protected:
    void prepareHome() override {
        if (!platform::testing::onPrivateBus())
            return;
        ASSERT_TRUE(platform::SecretStore(kKeychainService)
                        .store(desktop::AuthManager::kRefreshTokenAccount,
                               cloud.issueTokens().refreshToken));
        pause.emplace();
    }
    std::optional<platform::testing::SecretServicePause> pause;
};

TEST_F(WholeCoreWithASlowKeyring, TheRestoreIsTriedAgainNotSignedOut) {
    if (!platform::testing::onPrivateBus()) {
        EXPECT_TRUE(platform::testing::passesUnder(
            {TESSALINE_WITH_KEYRING},
            "WholeCoreWithASlowKeyring.TheRestoreIsTriedAgainNotSignedOut"));
        return;
    }
    const std::string retrying =
        "[TVX] attemptSessionRestore: backend not reached — retrying in 5s";
    const std::string signedOut = "[TVX] attemptSessionRestore: no session to restore";
    ASSERT_TRUE(waitFor([&] { return printedHas(retrying) || printedHas(signedOut); }));
    ASSERT_FALSE(printedHas(signedOut));
    EXPECT_FALSE(state->authState().isAuthenticated());
    EXPECT_TRUE(cloud.requests("token").empty());

    pause->resume();
    queue->advance(std::chrono::seconds(5));
    ASSERT_TRUE(waitFor([&] { return printedHas("[TVX] Periodic sync started (30s interval)"); }));
    EXPECT_TRUE(state->authState().isAuthenticated());
    EXPECT_EQ(cloud.requests("token").size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(itemFile()));
    EXPECT_FALSE(printedHas(signedOut));
}

}  // namespace
}  // namespace tessaline::app
