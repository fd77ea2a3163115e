#include <gtest/gtest.h>

#include "api/APIError.h"
#include "app/AppStateTesting.h"
#include "testing/support/Builders.h"

namespace tessaline::app {
namespace {

using core::SyncStatus;

void failedCycle(AppState& state, std::exception_ptr error) {
    state.handleSyncStatus(SyncStatus::syncing("Uploading local changes..."));
    state.handleSyncStatus(SyncStatus::error("Upload failed: boom", error));
    state.handleSyncStatus(SyncStatus::syncing("Downloading from cloud..."));
    // A failed upload is reported again at the end of its cycle.
    state.handleSyncStatus(SyncStatus::error("Upload failed: boom", error));
}

TEST(SyncControl, FailedCyclesCountOnceAndOnlyAuthenticationFailuresExpireTheSession) {
    auto unauthorized = std::make_exception_ptr(api::APIError::unauthorized());
    auto offline = std::make_exception_ptr(std::runtime_error("offline"));
    struct Case {
        const char* name;
        std::vector<std::exception_ptr> cycles;
        std::int64_t failures;
        bool expired;
        AppSyncStatus state;
    };
    const std::vector<Case> cases = {
        {"two failures", {unauthorized, unauthorized}, 2, false, AppSyncStatus::idle()},
        {"three on authentication",
         {unauthorized, unauthorized, unauthorized},
         3,
         true,
         AppSyncStatus::error("Authentication expired")},
        {"three offline",
         {offline, offline, offline},
         3,
         false,
         AppSyncStatus::error("Upload failed: boom")},
        {"mixed",
         {unauthorized, offline, unauthorized},
         3,
         false,
         AppSyncStatus::error("Upload failed: boom")},
        {"four, the last three on authentication",
         {offline, unauthorized, unauthorized, unauthorized},
         4,
         true,
         AppSyncStatus::error("Authentication expired")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness app({.withCloud = false});
        for (const auto& error : c.cycles)
            failedCycle(*app.state, error);
        EXPECT_EQ(app.state->consecutiveFailures(), c.failures);
        EXPECT_EQ(app.state->authError(), c.expired);
        EXPECT_EQ(app.state->syncState(), c.state);
        EXPECT_EQ(app.logCount("periodicSync: 3 consecutive failures — auth error") > 0, c.expired);
        EXPECT_TRUE(app.logHas("periodicSync error (" + std::to_string(c.failures) +
                               "/3): Upload failed: boom"));

        // A completed cycle clears it all.
        app.state->handleSyncStatus(SyncStatus::syncing("Uploading local changes..."));
        app.state->handleSyncStatus(SyncStatus::completed(core::SyncResult::success(0, 0)));
        EXPECT_EQ(app.state->consecutiveFailures(), 0);
        EXPECT_FALSE(app.state->authError());
        EXPECT_EQ(app.state->syncState(), AppSyncStatus::idle());
        EXPECT_EQ(app.state->lastSyncTime(), app.clock->now());
    }
}

TEST(SyncControl, TheUploadWarningNeedsCountsThatDidNotFallOverTwoCycles) {
    struct Case {
        const char* name;
        // One count per cycle; a negative count is a second count in the
        // same cycle.
        std::vector<int> counts;
        std::optional<std::string> warning;
        std::int64_t stale;
    };
    const std::vector<Case> cases = {
        {"3, 3", {3, 3}, "3 files failed to upload — check file format", 2},
        {"1, 1", {1, 1}, "1 file failed to upload — check file format", 2},
        {"3, 3, 2 keeps it", {3, 3, 2}, "3 files failed to upload — check file format", 0},
        {"3, 3, 2, 0 clears it", {3, 3, 2, 0}, std::nullopt, 0},
        {"first count alone", {5}, std::nullopt, 1},
        {"twice in one cycle", {3, -3}, std::nullopt, 1},
        {"growing", {1, 2}, "2 files failed to upload — check file format", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness app({.withCloud = false});
        for (int count : c.counts) {
            if (count >= 0)
                app.state->handleSyncStatus(SyncStatus::syncing("Uploading local changes..."));
            auto dirty = app.store->fetchDirtyFiles();
            app.store->clearDirtyFiles(dirty);
            for (int i = 0; i < std::abs(count); ++i)
                app.store->markDirty("/w/file" + std::to_string(i) + ".md", "modified");
            app.state->refreshPendingCount();
            EXPECT_EQ(app.state->pendingUploads(), std::abs(count));
        }
        EXPECT_EQ(app.state->lastUploadError(), c.warning);
        EXPECT_EQ(app.state->stalePendingCount(), c.stale);
    }
}

TEST(SyncControl, SyncNowWaitsForARunningCycleOrResetsAStuckOne) {
    AppHarness app({.withSession = true});
    app.signInAndSync();
    ASSERT_TRUE(app.settle());
    std::string org = app.cloud->organization().id.upper();

    // 10 s into a cycle: queued, and run 2 s later once the cycle ended.
    app.state->handleSyncStatus(SyncStatus::syncing("Uploading local changes..."));
    app.clock->advance(std::chrono::seconds(10));
    app.state->syncNow(0);
    EXPECT_TRUE(app.logHas("syncNow: sync already in progress (started 10s ago) — queuing retry"));
    app.state->handleSyncStatus(SyncStatus::completed(core::SyncResult::success(0, 0)));
    app.queue->advance(std::chrono::seconds(2));
    EXPECT_TRUE(app.waitForLog("syncNow: complete — 0 downloaded, 0 uploaded"));
    EXPECT_TRUE(app.logHas("syncNow: starting manual sync for org " + org + " (retry=0)"));
    ASSERT_TRUE(app.settle());

    // Still syncing after the 2 s: the retry is dropped.
    app.logged->clear();
    app.state->handleSyncStatus(SyncStatus::syncing("Uploading local changes..."));
    app.state->syncNow(0);
    app.queue->advance(std::chrono::seconds(2));
    EXPECT_TRUE(app.logHas("syncNow: retry skipped — still syncing"));
    EXPECT_FALSE(app.logHas("syncNow: starting manual sync for org " + org + " (retry=0)"));

    // 61 s: reset and run at once.
    app.clock->advance(std::chrono::seconds(59));
    app.state->syncNow(0);
    EXPECT_TRUE(app.logHas("syncNow: sync stuck for 61s — forcing reset"));
    EXPECT_TRUE(app.logHas("syncNow: starting manual sync for org " + org + " (retry=0)"));
    EXPECT_TRUE(app.waitForLog("syncNow: complete — 0 downloaded, 0 uploaded"));
}

TEST(SyncControl, SyncNowAfterAFailedInitialSyncRunsItAgain) {
    AppHarness app({.withSession = true});
    app.cloud->script("my-orgs", {.status = 503, .body = R"({"error":"down"})"});
    app.state->signIn();
    ASSERT_TRUE(app.queue->runUntil(
        [&] { return app.state->syncState().kind == AppSyncStatus::Kind::error; }));
    EXPECT_TRUE(app.logHas("performInitialSync: my-orgs response status=503 bodyLen=16"));
    EXPECT_FALSE(app.state->currentOrg().has_value());

    app.state->syncNow(0);
    EXPECT_TRUE(app.logHas("syncNow: clearing error state for manual retry"));
    EXPECT_TRUE(app.logHas("syncNow: no current org — skipping"));
    EXPECT_TRUE(app.waitForLog("Periodic sync started (30s interval)"));
    ASSERT_TRUE(app.state->currentOrg().has_value());
    EXPECT_EQ(app.state->currentOrg()->id, app.cloud->organization().id);
}

TEST(SyncControl, AnInitialSyncAskedForWhileOneRunsFollowsItOnce) {
    AppHarness app({.withSession = true});
    app.state->signIn();
    app.queue->runUntil([&] { return app.logHas("performInitialSync: starting"); });
    app.state->performInitialSync();
    app.state->performInitialSync();
    ASSERT_TRUE(app.queue->runUntil([&] {
        return app.logCount("performInitialSync: sync complete 0 downloaded, 0 uploaded") == 2;
    }));
    ASSERT_TRUE(app.settle());
    EXPECT_EQ(app.logCount("performInitialSync: starting"), 2u);
    EXPECT_EQ(app.cloud->registrations().size(), 2u);
}

}  // namespace
}  // namespace tessaline::app
