/*
 * Checks the sync state by feeding it events with made-up times and reading back its answers, so
 * nothing sleeps or syncs. The first test runs a table of event sequences, each on a fresh state,
 * and compares the published view fields, the failure count and the answer to the last event,
 * which a helper turns into a short string. The second test walks one state through a single
 * sequence in which the steps build on the cycle number and start time left by earlier ones, so
 * they cannot be reordered freely.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/SyncCycleState.h"
#include "platform/time/Instant.h"

namespace tessaline::app {
namespace {

using core::SyncResult;
using State = SyncCycleState;
using Runner = State::Runner;

// A fixed time keeps the expected times and log texts the same on every run.
const platform::Instant kStart = *platform::parseISO8601("2025-03-01T10:00:00Z");

// What follows an event, in a word each.
std::string follows(const State::Next& next) {
    // The words come in the order in which a caller carries the steps out, whatever order the
    // fields were set in. A completed cycle with changes reads "guide then refresh"; an answer
    // with nothing to do gives an empty string. The log is left out here and compared separately.
    std::string text;
    // The space goes before a word only when text already holds one, so the result has none at
    // either end.
    auto add = [&](const std::string& word) { text += (text.empty() ? "" : " ") + word; };
    if (next.regenerateGuide)
        add("guide");
    if (next.afterGuide)
        add("then");
    if (next.refreshPending)
        add("refresh");
    if (next.startPeriodic)
        add("periodic");
    // The number is part of the word, so a wrong retry count fails the comparison as well as a
    // missing retry.
    if (next.retryWith)
        add("retry=" + std::to_string(*next.retryWith));
    return text;
}

TEST(SyncCycleState, EventsDecideWhatTheMemberSeesAndWhatFollows) {
    // Wraps a runtime_error because its what() text is expected in both the log line and the
    // status shown.
    auto failure = [](const char* text) {
        return SyncResult::failure(std::make_exception_ptr(std::runtime_error(text)));
    };
    // The flag, not the wording, makes the first an authentication failure. The two messages
    // differ so that a case can tell which one is shown.
    const State::HalfFailed refused{"Upload failed: refused", true};
    const State::HalfFailed offline{"Upload failed: offline", false};
    // Each upload opens a new cycle and a download does not. So upload, refused, download, refused
    // is one failed cycle, while upload, refused written three times is three.
    const State::PhaseBegan upload{core::SyncPhase::uploading};
    const State::PhaseBegan download{core::SyncPhase::downloading};
    // Everything but the events describes the end of the sequence; the answers to earlier events
    // are not compared.
    struct Case {
        const char* name;
        std::vector<State::Event> events;  // a minute apart
        AppSyncStatus status;
        // If false, the time has to be absent, not merely different.
        bool synced;  // lastSyncTime is the last event's time
        bool authError;
        std::int64_t failures;
        std::string follows;  // of the last event
        std::vector<std::string> log;
    };
    // Three cases turn on the failure counters. Three refused cycles give an authentication run of
    // 3 and expire the session. With an offline one in the middle the run goes 1, 0, 1 while the
    // failures still reach 3, so the message is shown and authError stays false. A manual success
    // after expiry sets the failures to 0 yet keeps authError, whereas a completed cycle clears
    // both. That completed cycle is still syncing at its end, because no Synced event follows it
    // in the case.
    const std::vector<Case> cases = {
        {"initial success",
         {State::Started{Runner::initial},
          State::Result{Runner::initial, SyncResult::success(2, 1)}},
         AppSyncStatus::idle(),
         true,
         false,
         0,
         "guide periodic",
         {"performInitialSync: sync complete 2 downloaded, 1 uploaded"}},
        {"initial failure",
         {State::Started{Runner::initial}, State::Result{Runner::initial, failure("offline")}},
         AppSyncStatus::error("offline"),
         false,
         false,
         0,
         "periodic",
         {"performInitialSync: sync FAILED offline"}},
        {"initial full sync asked for",
         {State::Started{Runner::initial},
          State::Result{Runner::initial, SyncResult::needsFullSync()}},
         AppSyncStatus::idle(),
         false,
         false,
         0,
         "",
         {"performInitialSync: sync returned nil or unknown result"}},
        {"initial run throws",
         {State::Started{Runner::initial},
          State::Threw{Runner::initial, std::make_exception_ptr(std::runtime_error("bad json"))}},
         AppSyncStatus::error("bad json"),
         false,
         false,
         0,
         "",
         {"performInitialSync: ERROR bad json"}},
        {"manual success",
         {State::Started{Runner::manual}, State::Result{Runner::manual, SyncResult::success(0, 3)}},
         AppSyncStatus::idle(),
         true,
         false,
         0,
         "refresh periodic",
         {"syncNow: complete — 0 downloaded, 3 uploaded"}},
        {"manual failure",
         {State::Started{Runner::manual}, State::Result{Runner::manual, failure("timeout")}},
         AppSyncStatus::error("timeout"),
         false,
         false,
         0,
         "refresh periodic",
         {"syncNow: FAILED — timeout"}},
        {"protocol mismatch",
         {State::Started{Runner::manual},
          State::Result{Runner::manual, SyncResult::protocolMismatch("2.0")}},
         AppSyncStatus::error("Update required (protocol 2.0)"),
         false,
         false,
         0,
         "periodic",
         {"syncNow: protocol mismatch — needs 2.0"}},
        {"full sync retried",
         {State::Started{Runner::manual},
          State::Result{Runner::manual, SyncResult::needsFullSync(), 2}},
         AppSyncStatus::idle(),
         false,
         false,
         0,
         "retry=3",
         {"syncNow: server requested full sync — retry 3/3"}},
        {"full sync after the last retry",
         {State::Started{Runner::manual},
          State::Result{Runner::manual, SyncResult::needsFullSync(), 3}},
         AppSyncStatus::error("Max full-sync retries reached"),
         false,
         false,
         0,
         "periodic",
         {"syncNow: Max full-sync retries reached"}},
        {"manual run throws",
         {State::Started{Runner::manual},
          State::Threw{Runner::manual, std::make_exception_ptr(std::runtime_error("gone"))}},
         AppSyncStatus::error("gone"),
         false,
         false,
         0,
         "refresh periodic",
         {"syncNow: ERROR — gone"}},
        {"manual without an orchestrator",
         {State::Started{Runner::manual}, State::NotRun{Runner::manual}},
         AppSyncStatus::idle(),
         false,
         false,
         0,
         "periodic",
         {}},
        {"one failed cycle reports twice and counts once",
         {upload, refused, download, refused},
         AppSyncStatus::idle(),
         false,
         false,
         1,
         "refresh",
         {"periodicSync error (1/3): Upload failed: refused"}},
        {"a third failed cycle on authentication expires the session",
         {upload, refused, upload, refused, upload, refused},
         AppSyncStatus::error("Authentication expired"),
         false,
         true,
         3,
         "refresh",
         {"periodicSync error (3/3): Upload failed: refused",
          "periodicSync: 3 consecutive failures — auth error"}},
        {"a third failed cycle offline shows its message",
         {upload, refused, upload, offline, upload, refused},
         AppSyncStatus::error("Upload failed: refused"),
         false,
         false,
         3,
         "refresh",
         {"periodicSync error (3/3): Upload failed: refused"}},
        {"a completed cycle with changes clears the failures; synced after the guide",
         {upload, refused, upload, refused, upload, refused, upload,
          State::Completed{SyncResult::success(1, 0)}},
         AppSyncStatus::syncing(),
         false,
         false,
         0,
         "guide then refresh",
         {"periodicSync: 1 downloaded, 0 uploaded"}},
        {"the cycle shown as synced",
         {upload, State::Completed{SyncResult::success(0, 0)}, State::Synced{}},
         AppSyncStatus::idle(),
         true,
         false,
         0,
         "",
         {}},
        {"a manual success keeps the expired session",
         {upload, refused, upload, refused, upload, refused, State::Started{Runner::manual},
          State::Result{Runner::manual, SyncResult::success(0, 0)}},
         AppSyncStatus::idle(),
         true,
         true,
         0,
         "refresh periodic",
         {"syncNow: complete — 0 downloaded, 0 uploaded"}},
        {"signing in again",
         {upload, refused, upload, refused, upload, refused, State::SigningInAgain{}},
         AppSyncStatus::idle(),
         false,
         false,
         0,
         "",
         {}},
        {"signing out forgets the last sync",
         {upload, State::Completed{SyncResult::success(0, 0)}, State::Synced{}, State::SignedOut{}},
         AppSyncStatus::idle(),
         false,
         false,
         0,
         "",
         {}},
        {"an error cleared by a request",
         {State::Started{Runner::manual}, State::Result{Runner::manual, failure("timeout")},
          State::ErrorCleared{}},
         AppSyncStatus::idle(),
         false,
         false,
         0,
         "",
         {"syncNow: clearing error state for manual retry"}},
    };
    for (const auto& c : cases) {
        // Names the case in a failure message, since all cases share the same checks.
        SCOPED_TRACE(c.name);
        // A new state for each case keeps counters and cycle numbers from leaking into the next.
        State state;
        platform::Instant now = kStart;
        State::Next next;
        for (const auto& event : c.events) {
            // Moves on before the event is applied, so the first one comes at 10:01 and no event
            // shares the time that the view is filled with below.
            now += std::chrono::minutes(1);
            // Overwritten each time, which leaves the answer to the last event for the checks.
            next = state.apply(event, now);
        }
        AppViewModel view;
        // The view starts with values that the state must replace: a time no case expects and the
        // opposite of the expected authError. If show skipped either field, the check would fail
        // instead of passing on a default.
        view.lastSyncTime = kStart;
        view.authError = !c.authError;
        state.show(view);
        EXPECT_EQ(view.syncState, c.status);
        // After the loop, now is the time of the last event. A case that expects a sync time
        // therefore has to end with the event that sets it.
        EXPECT_EQ(view.lastSyncTime, c.synced ? std::optional(now) : std::nullopt);
        EXPECT_EQ(view.authError, c.authError);
        EXPECT_EQ(state.consecutiveFailures(), c.failures);
        EXPECT_EQ(follows(next), c.follows);
        // The whole list is compared, so an extra line fails too; the expiry case expects two
        // lines in this order.
        EXPECT_EQ(next.log, c.log);
    }
}

TEST(SyncCycleState, CyclesAreCountedAtTheirUploadAndTimedFromTheirStart) {
    State state;
    const platform::Instant t0 = kStart;
    // A manual start counts a cycle only when no report will.
    EXPECT_EQ(state.apply(State::Started{Runner::manual, true}, t0).log,
              std::vector<std::string>{"syncCycle: cycle 1 began"});
    // This manual start is timed but not counted: no log line, and the number stays 1 until the
    // upload report.
    EXPECT_TRUE(state.apply(State::Started{Runner::manual, false}, t0).log.empty());
    // Comes five seconds after the manual start, so that the check of startedAt below can tell a
    // kept start from a replaced one.
    EXPECT_EQ(
        state.apply(State::PhaseBegan{core::SyncPhase::uploading}, t0 + std::chrono::seconds(5))
            .log,
        std::vector<std::string>{"syncCycle: cycle 2 began"});
    // The download belongs to cycle 2, so it adds neither a number nor a line.
    EXPECT_TRUE(state.apply(State::PhaseBegan{core::SyncPhase::downloading}, t0).log.empty());
    EXPECT_EQ(state.cycleNumber(), 2u);
    // The start stays that of the manual request; stuck strictly after 60 s.
    EXPECT_EQ(state.startedAt(), t0);
    // The state is still syncing from the reports above, which stuck needs in addition to the age.
    EXPECT_FALSE(state.stuck(t0 + std::chrono::seconds(60)));
    EXPECT_TRUE(state.stuck(t0 + std::chrono::seconds(61)));
    // The seconds in the line are the 61 between t0 and the time passed in here.
    EXPECT_EQ(state.apply(State::StuckReset{}, t0 + std::chrono::seconds(61)).log,
              std::vector<std::string>{"syncNow: sync stuck for 61s — forcing reset"});
    EXPECT_EQ(state.status(), AppSyncStatus::idle());
    // The start has to be gone before the next step: an initial start does not touch it, so an old
    // t0 would make the initial sync look stuck.
    EXPECT_FALSE(state.startedAt());

    // An initial sync is shown syncing but not timed: it is never stuck.
    state.apply(State::Started{Runner::initial}, t0);
    EXPECT_TRUE(state.syncing());
    // An hour is far past the threshold, so only the missing start can make this false.
    EXPECT_FALSE(state.stuck(t0 + std::chrono::hours(1)));
}

}  // namespace
}  // namespace tessaline::app
