/*
 * Runs an AppState on a harness whose clock, queue, scheduler and cloud the test moves by hand,
 * and checks which state, log lines and counts come out of sync cycles. Some tests feed cycle
 * reports straight into handleSyncStatus; others sign in and let cycles run through an
 * orchestrator, the harness's own or a scripted one. The log serves as the record of order, so
 * wording and retry numbers are part of what is checked. Tests that sign in first let the queue
 * settle, because the initial sync is followed by a periodic cycle that would otherwise mix with
 * the steps under test.
 */
#include <gtest/gtest.h>

#include "api/APIClient.h"
#include "api/APIError.h"
#include "desktop/AuthError.h"
#include "testing/support/AppStateTesting.h"
#include "testing/support/Builders.h"

namespace tessaline::app {
namespace {

using core::SyncResult;
using core::SyncStatus;

// The concrete orchestrator only ever returns success or failure; this one
// returns what the test scripts (success(0, 0) when nothing is left), and
// its periodic sync is a thread that does nothing.
class ScriptedOrchestrator final : public core::SyncOrchestratorProtocol {
  public:
    void script(std::vector<SyncResult> results) {
        // Cycles run on a worker while the test adds results from its own thread, so both sides
        // take the lock.
        std::lock_guard lock(mutex_);
        for (auto& result : results)
            results_.push_back(std::move(result));
    }
    SyncResult performSyncCycle(const platform::Uuid&, std::stop_token) override {
        std::lock_guard lock(mutex_);
        // Signing in already runs an initial and a periodic cycle, so an unscripted call has to be
        // an ordinary success.
        if (results_.empty())
            return SyncResult::success(0, 0);
        // A result is taken off the queue as it is served: scripting {needsFullSync, success(2,
        // 1)} gives the first cycle the former, the second the latter, and success(0, 0) from then
        // on.
        auto result = std::move(results_.front());
        results_.pop_front();
        return result;
    }
    void updateWorkspaceRoot(const std::filesystem::path&) override {}
    // SyncController times its periodic cycles itself and calls performSyncCycle for them, so a
    // null job is enough here.
    std::unique_ptr<platform::RepeatingJob> startPeriodicSync(const platform::Uuid&,
                                                              double) override {
        return nullptr;
    }
    // The callback is dropped, so with this orchestrator no phase reports arrive and the state
    // follows from the returned results alone.
    void setOnStatusChange(StatusCallback) override {}

  private:
    std::mutex mutex_;
    std::deque<SyncResult> results_;
};

// Replays the reports of one failing cycle: both halves begin, and the same error is reported
// twice. The tests expect one call to raise consecutiveFailures by one, not two.
void failedCycle(AppState& state, std::exception_ptr error) {
    state.handleSyncStatus(SyncStatus::syncing(core::SyncPhase::uploading));
    state.handleSyncStatus(SyncStatus::error("Upload failed: boom", error));
    state.handleSyncStatus(SyncStatus::syncing(core::SyncPhase::downloading));
    // A failed upload is reported again at the end of its cycle.
    state.handleSyncStatus(SyncStatus::error("Upload failed: boom", error));
}

// Three failures in a row are the threshold for showing an error. Whether that error is an expired
// session depends on the last three all being authentication failures.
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
    // With two failures the state is still idle. In the mixed case the count reaches 3, but the
    // offline failure in the middle keeps the session and shows the plain upload message. With
    // four, the early offline failure no longer matters, because the three after it were all
    // refusals.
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
    // A fresh harness per case keeps failures of one case from counting towards the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness app({.withCloud = false});
        for (const auto& error : c.cycles)
            failedCycle(*app.state, error);
        EXPECT_EQ(app.state->consecutiveFailures(), c.failures);
        EXPECT_EQ(app.state->authError(), c.expired);
        EXPECT_EQ(app.state->syncState(), c.state);
        // Comparing presence with `expired` checks both directions: the line must appear when the
        // session expires and must be absent when it does not.
        EXPECT_EQ(app.logCount("periodicSync: 3 consecutive failures — auth error") > 0, c.expired);
        // The number before the slash goes on past the threshold, so the case with four failures
        // looks for "(4/3)".
        EXPECT_TRUE(app.logHas("periodicSync error (" + std::to_string(c.failures) +
                               "/3): Upload failed: boom"));

        // A completed cycle clears it all.
        app.state->handleSyncStatus(SyncStatus::syncing(core::SyncPhase::uploading));
        app.state->handleSyncStatus(SyncStatus::completed(core::SyncResult::success(0, 0)));
        EXPECT_EQ(app.state->consecutiveFailures(), 0);
        EXPECT_FALSE(app.state->authError());
        EXPECT_EQ(app.state->syncState(), AppSyncStatus::idle());
        // Exact equality works because the clock stands still unless the test advances it.
        EXPECT_EQ(app.state->lastSyncTime(), app.clock->now());
    }
}

// What a request of the API client throws when the token it carried was
// refused and the renewal hook failed with `renewal`.
std::exception_ptr failedRenewal(std::exception_ptr renewal) {
    testsupport::FakeCloud cloud;
    // The cloud accepts "current" while the client sends "revoked", so the request is refused and
    // the client turns to its refresh handler, which fails with the given exception.
    cloud.requireToken("current");
    api::APIClient client(cloud.functionsURL(), {.log = platform::Logger()});
    client.setAccessToken("revoked");
    // The handler holds `renewal` by reference, which is enough because the client does not
    // outlive this function.
    client.setTokenRefreshHandler(
        [&](const std::string&) -> std::string { std::rethrow_exception(renewal); });
    // Catching everything matters: the cases differ in exception type, and the type that leaves
    // the client is what the sync state later judges.
    try {
        client.get("my-orgs");
    } catch (...) {
        // The exception_ptr keeps the exception alive after the client and the cloud are
        // destroyed.
        return std::current_exception();
    }
    // ASSERT macros need a void function, so the failure is recorded this way and a null pointer
    // returned.
    ADD_FAILURE() << "the request succeeded";
    return nullptr;
}

// Follows a failed token renewal from the API client to the session state. A renewal that could
// not be carried out says nothing about the user's sign-in, so it counts as an ordinary failed
// cycle; a renewal answered with unauthorized ends the session.
TEST(SyncControl, OnlyARefusedRenewalExpiresTheSession) {
    using desktop::AuthError;
    struct Case {
        const char* name;
        std::exception_ptr renewal;  // as the session service fails it
        bool expired;
    } cases[] = {
        {"sign-in service unreachable",
         std::make_exception_ptr(AuthError(AuthError::Kind::tokenRefreshFailed, -1)), false},
        {"sign-in service failing",
         std::make_exception_ptr(AuthError(AuthError::Kind::tokenRefreshFailed, 502)), false},
        {"keyring not answering",
         std::make_exception_ptr(AuthError(AuthError::Kind::keychainTimeout)), false},
        {"transport failure",
         std::make_exception_ptr(platform::HttpTransportError(
             platform::HttpTransportError::Kind::timedOut, 28, "token request")),
         false},
        {"refused", std::make_exception_ptr(api::APIError::unauthorized()), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::exception_ptr error = failedRenewal(c.renewal);
        AppHarness app({.withCloud = false});
        // Three cycles reach the failure threshold, so an unexpired session here is due to the
        // kind of error and not to a count that is still too low.
        for (int cycle = 0; cycle < 3; ++cycle)
            failedCycle(*app.state, error);
        EXPECT_EQ(app.state->consecutiveFailures(), 3);
        EXPECT_EQ(app.state->authError(), c.expired);
        EXPECT_EQ(app.state->syncState(), c.expired ? AppSyncStatus::error("Authentication expired")
                                                    : AppSyncStatus::error("Upload failed: boom"));
    }
}

// Follows refreshPendingCount over a series of counts. A count above zero that is no lower than
// the previous one adds one to the stale count, at most once per cycle, and the warning appears at
// two.
TEST(SyncControl, TheUploadWarningNeedsCountsThatDidNotFallOverTwoCycles) {
    struct Case {
        const char* name;
        // One count per cycle; a negative count is a second count in the
        // same cycle.
        std::vector<int> counts;
        std::optional<std::string> warning;
        std::int64_t stale;
    };
    // For {3, 3} the first count rises from 0 to 3 and makes one, the second stays at 3 and makes
    // two, so the warning appears. For {1, 2} the count grew, which also means nothing got
    // through, and the text carries the later number. For {3, 3, 2} the fall sets the stale count
    // back to 0, yet the warning stays until the count reaches 0.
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
            // Reporting the upload phase begins a new cycle. A negative count skips this, so {3,
            // -3} counts three files twice within one cycle and the stale count stays at 1.
            if (count >= 0)
                app.state->handleSyncStatus(SyncStatus::syncing(core::SyncPhase::uploading));
            // The store is emptied first, so the files marked below are the whole count and not an
            // addition to the previous round.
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

// What the test does, in order; a wait moves time on a second at a time,
// each second's work (and any cycle it starts) run to its end.
struct Step {
    // `request` calls syncNow as a user would, and `quit` shuts the state down with whatever is
    // still queued.
    enum Kind { begin, end, request, wait, quit } kind;
    // Read for `wait` steps; the other kinds leave it at 0.
    int seconds = 0;
};
constexpr Step kBegin{Step::begin};  // a cycle reports its upload phase
constexpr Step kEnd{Step::end};      // the cycle completes
constexpr Step kRequest{Step::request};
constexpr Step kQuit{Step::quit};
constexpr Step waitFor(int seconds) {
    return {Step::wait, seconds};
}

// A request made while a cycle runs is queued, and one manual cycle answers it once the running
// one has ended. Should another cycle begin in between, that one serves the request and the retry
// is dropped.
TEST(SyncControl, SyncNowDuringACycleIsServedByACycleThatBeginsAfterIt) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // Every "syncNow:" line, "<org>" for the organisation; the same
        // lines once ten seconds more passed.
        std::vector<std::string> lines;
    };
    // The request comes ten seconds after the cycle began, hence "10s ago". The start line has
    // retry=0 because waiting for a busy cycle does not use up a full-sync retry.
    const std::string queued =
        "syncNow: sync already in progress (started 10s ago) — queuing retry";
    const std::string started = "syncNow: starting manual sync for org <org> (retry=0)";
    const std::string complete = "syncNow: complete — 0 downloaded, 0 uploaded";
    // The ages follow from the waits. Three requests after 10, 10 + 1 and 10 + 1 + 3 seconds log
    // 10, 11 and 14 but share a single start. In the stuck case, 10 + 52 seconds give the 62 at
    // which a look finds the cycle past the limit, resets it and starts the manual one without a
    // kEnd.
    const std::vector<Case> cases = {
        {"the cycle ends before the retry looks",
         {kBegin, waitFor(10), kRequest, kEnd, waitFor(2)},
         {queued, started, complete}},
        {"the cycle outlasts several looks",
         {kBegin, waitFor(10), kRequest, waitFor(9), kEnd, waitFor(2)},
         {queued, started, complete}},
        {"several requests during one cycle",
         {kBegin, waitFor(10), kRequest, waitFor(1), kRequest, waitFor(3), kRequest, kEnd,
          waitFor(4)},
         {queued, "syncNow: sync already in progress (started 11s ago) — queuing retry",
          "syncNow: sync already in progress (started 14s ago) — queuing retry", started,
          complete}},
        {"a cycle begins after the request, before the retry looks",
         {kBegin, waitFor(10), kRequest, kEnd, kBegin, waitFor(2), kEnd},
         {queued, "syncNow: retry skipped — still syncing"}},
        {"a request during the next cycle waits for one after it",
         {kBegin, waitFor(10), kRequest, kEnd, kBegin, waitFor(10), kRequest, waitFor(2), kEnd,
          waitFor(2)},
         {queued, "syncNow: retry skipped — still syncing",
          "syncNow: sync already in progress (started 10s ago) — queuing retry", started,
          complete}},
        {"a cycle stuck past 60 s",
         {kBegin, waitFor(10), kRequest, waitFor(52)},
         {queued, "syncNow: sync stuck for 62s — forcing reset", started, complete}},
        {"a request to a cycle already stuck",
         {kBegin, waitFor(61), kRequest},
         {"syncNow: sync stuck for 61s — forcing reset", started, complete}},
        {"quitting while a retry waits", {kBegin, waitFor(10), kRequest, kEnd, kQuit}, {queued}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness app({.withSession = true});
        app.signInAndSync();
        // Sign-in leaves its own cycles and lines behind. They have to be finished before the log
        // is cleared, or they would show up among the lines of the steps.
        ASSERT_TRUE(app.settle());
        app.logged->clear();
        // The log prints the organisation id in upper case, so the replacement below searches for
        // that form.
        const std::string org = app.cloud->organization().id.upper();
        bool quit = false;
        auto count = [&](std::string_view prefix) {
            auto lines = app.logged->lines();
            return std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& line) { return line.starts_with(prefix); });
        };
        // Until no manual cycle runs and periodic sync sleeps again.
        auto settle = [&] {
            // Equal numbers of start and complete lines mean that no manual cycle is in flight.
            // After quitting, periodic sync no longer goes back to waiting, so that half of the
            // condition is dropped.
            return app.queue->runUntil([&] {
                return count("syncNow: starting manual sync") == count("syncNow: complete") &&
                       (quit || app.state->periodicSyncWaiting());
            });
        };
        // Stepping by single seconds lets a retry run at its own time and see the age a cycle has
        // then; a single long jump would run it with a later clock. A failed assertion leaves this
        // lambda, not the test.
        auto wait = [&](int seconds) {
            for (int i = 0; i < seconds; ++i) {
                app.queue->advance(std::chrono::seconds(1));
                ASSERT_TRUE(settle());
            }
        };
        for (const Step& step : c.steps) {
            switch (step.kind) {
                case Step::begin:
                    app.state->handleSyncStatus(SyncStatus::syncing(core::SyncPhase::uploading));
                    break;
                case Step::end:
                    app.state->handleSyncStatus(SyncStatus::completed(SyncResult::success(0, 0)));
                    break;
                case Step::request:
                    app.state->syncNow(0);
                    // If the request started a cycle at once, as for one already stuck, it is run
                    // to its end before the next step.
                    ASSERT_TRUE(settle());
                    break;
                case Step::wait:
                    wait(step.seconds);
                    break;
                case Step::quit:
                    app.state->shutdown();
                    // Set after shutdown so that later waits settle without a periodic sync.
                    quit = true;
                    break;
            }
        }
        auto syncNowLines = [&] {
            std::vector<std::string> lines;
            // The line is taken by value because the organisation id in it is replaced.
            for (auto line : app.logged->lines()) {
                if (!line.starts_with("syncNow:"))
                    continue;
                if (auto at = line.find(org); at != std::string::npos)
                    line.replace(at, org.size(), "<org>");
                lines.push_back(line);
            }
            return lines;
        };
        EXPECT_EQ(syncNowLines(), c.lines);
        // A retry that was left queued or that ran twice would add a line within this time.
        wait(10);
        EXPECT_EQ(syncNowLines(), c.lines) << "ten seconds later";
    }
}

// Without a current organisation there is nothing to sync manually, so syncNow falls back to the
// initial sync, which is how the app recovers from a failed start.
TEST(SyncControl, SyncNowAfterAFailedInitialSyncRunsItAgain) {
    AppHarness app({.withSession = true});
    // The 503 is scripted for one response, so the second attempt gets the cloud's normal list.
    app.cloud->script("my-orgs", {.status = 503, .body = R"({"error":"down"})"});
    app.state->signIn();
    ASSERT_TRUE(app.queue->runUntil(
        [&] { return app.state->syncState().kind == AppSyncStatus::Kind::error; }));
    // The body {"error":"down"} is 16 characters long. The line is there although the request
    // failed, because the response is logged before it is validated.
    EXPECT_TRUE(app.logHas("performInitialSync: my-orgs response status=503 bodyLen=16"));
    EXPECT_FALSE(app.state->currentOrg().has_value());

    // The two lines checked next are written inside this call, so the queue need not run first.
    // The repeated initial sync works in the background and is awaited by its last line.
    app.state->syncNow(0);
    EXPECT_TRUE(app.logHas("syncNow: clearing error state for manual retry"));
    EXPECT_TRUE(app.logHas("syncNow: no current org — skipping"));
    EXPECT_TRUE(app.waitForLog("Periodic sync started (30s interval)"));
    ASSERT_TRUE(app.state->currentOrg().has_value());
    EXPECT_EQ(app.state->currentOrg()->id, app.cloud->organization().id);
}

// Requests made during an initial sync are remembered as a flag and not counted, so two of them
// lead to one further run.
TEST(SyncControl, AnInitialSyncAskedForWhileOneRunsFollowsItOnce) {
    AppHarness app({.withSession = true});
    app.state->signIn();
    // The first run must have begun before the extra calls, or they would not count as requests
    // during a run.
    app.queue->runUntil([&] { return app.logHas("performInitialSync: starting"); });
    app.state->performInitialSync();
    app.state->performInitialSync();
    ASSERT_TRUE(app.queue->runUntil([&] {
        return app.logCount("performInitialSync: sync complete 0 downloaded, 0 uploaded") == 2;
    }));
    // Settling before counting gives a wrongly queued third run the chance to appear.
    ASSERT_TRUE(app.settle());
    EXPECT_EQ(app.logCount("performInitialSync: starting"), 2u);
    // One registration per run: the repeated start registers again.
    EXPECT_EQ(app.cloud->registrations().size(), 2u);
}

// A full-sync answer makes the manual sync start over with a higher retry number, up to three
// times. A protocol mismatch ends it at once, since repeating the cycle would meet the same
// server.
TEST(SyncControl, ManualSyncRetriesFullSyncsThriceAndStopsOnAProtocolMismatch) {
    struct Case {
        const char* name;
        std::vector<SyncResult> results;
        std::vector<std::string> lines;  // after the start line of retry 0
        AppSyncStatus state;
        bool refreshed;  // the pending count was read again
    };
    // Four needsFullSync results take the run through retry 0, 1, 2 and 3; the fourth finds the
    // retries used up and becomes an error. With {needsFullSync, success(2, 1)} the second cycle
    // succeeds at retry 1 and logs 2 downloaded, 1 uploaded.
    const std::vector<Case> cases = {
        {"full sync four times",
         {SyncResult::needsFullSync(), SyncResult::needsFullSync(), SyncResult::needsFullSync(),
          SyncResult::needsFullSync()},
         {"syncNow: server requested full sync — retry 1/3", "(retry=1)",
          "syncNow: server requested full sync — retry 2/3", "(retry=2)",
          "syncNow: server requested full sync — retry 3/3", "(retry=3)",
          "syncNow: Max full-sync retries reached"},
         AppSyncStatus::error("Max full-sync retries reached"),
         false},
        {"full sync, then success",
         {SyncResult::needsFullSync(), SyncResult::success(2, 1)},
         {"syncNow: server requested full sync — retry 1/3", "(retry=1)",
          "syncNow: complete — 2 downloaded, 1 uploaded"},
         AppSyncStatus::idle(),
         true},
        {"protocol mismatch",
         {SyncResult::protocolMismatch("2.0")},
         {"syncNow: protocol mismatch — needs 2.0"},
         AppSyncStatus::error("Update required (protocol 2.0)"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared with the app's services, so the test can still script results after sign-in.
        auto orchestrator = std::make_shared<ScriptedOrchestrator>();
        AppHarness app({.withSession = true, .customize = [&](AppState::Services& services) {
                            services.syncOrchestrator = orchestrator;
                        }});
        app.signInAndSync();
        // The periodic sync's first cycle has had its result.
        ASSERT_TRUE(app.settle());
        // The trailing space belongs to the prefix, so cutting it off a start line leaves just
        // "(retry=0)".
        std::string start =
            "syncNow: starting manual sync for org " + app.cloud->organization().id.upper() + " ";
        // One dirty file makes a fresh count visible: pendingUploads is 1 if the store was read
        // again after the cycle and 0 if not.
        app.store->markDirty("/w/stuck.md", "modified");
        app.logged->clear();
        // Moving the clock by a minute separates the two possible values of lastSyncTime: the time
        // of the sign-in sync, and that of a manual sync that succeeded.
        auto before = app.clock->now();
        app.clock->advance(std::chrono::minutes(1));
        orchestrator->script(c.results);

        app.state->syncNow(0);
        // This line is written when the last cycle of a retry chain hands over, so waiting for it
        // covers the whole chain.
        ASSERT_TRUE(app.waitForLog("Periodic sync started (30s interval)"));
        std::vector<std::string> lines;
        for (const auto& line : app.logged->lines()) {
            if (line.starts_with(start))
                lines.push_back(line.substr(start.size()));
            else if (line.starts_with("syncNow:"))
                lines.push_back(line);
        }
        std::vector<std::string> expected = {"(retry=0)"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(lines, expected);
        // Only the last cycle hands back to periodic sync.
        EXPECT_EQ(app.logCount("Periodic sync started (30s interval)"), 1u);
        EXPECT_EQ(app.state->syncState(), c.state);
        EXPECT_TRUE(app.state->periodicSyncRunning());
        // A leftover start time would make the next request believe that a cycle is still running.
        EXPECT_FALSE(app.state->syncStartedAt().has_value());
        EXPECT_EQ(app.state->pendingUploads(), c.refreshed ? 1 : 0);
        // A successful cycle moves the time forward; an error leaves the one from sign-in.
        EXPECT_EQ(app.state->lastSyncTime(),
                  c.state == AppSyncStatus::idle() ? app.clock->now() : before);
    }
}

// Unlike a manual sync, an initial one does not retry a full-sync answer. It goes back to idle,
// and no periodic cycles are scheduled.
TEST(SyncControl, AnInitialCycleWithoutSuccessOrFailureStartsNoPeriodicSync) {
    for (auto result : {SyncResult::needsFullSync(), SyncResult::protocolMismatch("2.0")}) {
        auto orchestrator = std::make_shared<ScriptedOrchestrator>();
        // Scripted before the app exists, so the very first cycle receives it.
        orchestrator->script({result});
        AppHarness app({.withSession = true, .customize = [&](AppState::Services& services) {
                            services.syncOrchestrator = orchestrator;
                        }});
        app.state->signIn();
        ASSERT_TRUE(app.waitForLog("performInitialSync: sync returned nil or unknown result"));
        // The log line can come before the state has changed, so the state is awaited separately.
        ASSERT_TRUE(
            app.queue->runUntil([&] { return app.state->syncState() == AppSyncStatus::idle(); }));
        EXPECT_FALSE(app.state->periodicSyncRunning());
        EXPECT_FALSE(app.logHas("Periodic sync started (30s interval)"));
    }
}

// Checks the timing through the scheduler: one entry waits between cycles, and no thread is
// blocked for it.
TEST(SyncControl, PeriodicSyncIsWorkScheduledAnIntervalAfterEachCycleWithNoThreadOfItsOwn) {
    AppHarness app({.withSession = true});
    app.signInAndSync();
    // The first periodic cycle runs at once; the next one waits on the
    // scheduler, where nothing sleeps.
    ASSERT_TRUE(app.settle());
    EXPECT_EQ(app.engine->cycles(), 2);  // the initial sync's and the periodic sync's
    EXPECT_EQ(app.scheduler->pendingCount(), 1u);
    EXPECT_EQ(app.scheduler->sleeperCount(), 0u);

    // One second short of the interval nothing may start; the second added below completes it and
    // brings the third cycle.
    app.scheduler->advance(AppState::kPeriodicInterval - std::chrono::seconds(1));
    app.queue->runUntilIdle();
    EXPECT_EQ(app.engine->cycles(), 2);
    app.scheduler->advance(std::chrono::seconds(1));
    ASSERT_TRUE(app.queue->runUntil([&] { return app.engine->cycles() == 3; }));
    ASSERT_TRUE(app.settle());
    EXPECT_EQ(app.scheduler->pendingCount(), 1u);

    // Signing out cancels the waiting cycle: no other follows.
    app.state->signOut();
    ASSERT_TRUE(app.queue->runUntil([&] { return !app.state->authState().isAuthenticated(); }));
    EXPECT_FALSE(app.state->periodicSyncRunning());
    EXPECT_EQ(app.scheduler->pendingCount(), 0u);
    // Three intervals would be time enough for several cycles if the cancelled entry were still
    // alive.
    app.scheduler->advance(AppState::kPeriodicInterval * 3);
    app.queue->runUntilIdle();
    EXPECT_EQ(app.engine->cycles(), 3);
}

// Shutdown takes effect within the call, so the checks follow directly, whereas signing out needs
// the queue to run first.
TEST(SyncControl, ShutdownLeavesNoPeriodicCycleWaiting) {
    AppHarness app({.withSession = true});
    app.signInAndSync();
    ASSERT_TRUE(app.settle());
    // The number is taken from the engine because what matters is that it stops growing.
    const int cycles = app.engine->cycles();
    app.state->shutdown();
    EXPECT_FALSE(app.state->periodicSyncRunning());
    EXPECT_EQ(app.scheduler->pendingCount(), 0u);
    app.scheduler->advance(AppState::kPeriodicInterval * 3);
    app.queue->runUntilIdle();
    EXPECT_EQ(app.engine->cycles(), cycles);
}

}  // namespace
}  // namespace tessaline::app
