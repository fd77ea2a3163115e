#pragma once

// The sync cycles as the member sees them (idle, syncing or an error; when
// the last cycle completed; whether the session is taken as lost) and what
// decides that: the running cycle's start and number, and the failures since
// the last success. Every change comes in as one event, whose answer says
// what follows it (log lines, the guide, the pending count, periodic sync, a
// retry); the view model's sync fields are copied out of it. No I/O.

#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/AppViewModel.h"
#include "core/sync/SyncStatus.h"

namespace tessaline::app {

class SyncCycleState {
  public:
    static constexpr platform::Duration kStuckSyncThreshold = std::chrono::seconds(60);
    static constexpr std::int64_t kFailuresBeforeExpiry = 3;
    static constexpr int kFullSyncRetries = 3;

    // Who ran a cycle whose result comes back: periodic cycles tell theirs
    // through the orchestrator's reports alone.
    enum class Runner { initial, manual };

    // ---- events ----

    // A cycle the controller runs begins. A manual one is timed, and counted
    // here when no report will count it.
    struct Started {
        Runner runner;
        bool counted = false;
    };
    // Reported: a half of a cycle begins; the upload opens a cycle.
    struct PhaseBegan {
        core::SyncPhase phase;
    };
    // Reported: a half of a cycle failed.
    struct HalfFailed {
        std::string message;
        bool authentication = false;
    };
    // Reported: a cycle completed; shown as synced once the guide is done.
    struct Completed {
        core::SyncResult result;
    };
    // The completed cycle is shown: idle, synced now.
    struct Synced {};
    // Reported: nothing runs.
    struct Idle {};
    // The result of a cycle the controller ran, after `retry` full-sync retries.
    struct Result {
        Runner runner;
        core::SyncResult result;
        int retry = 0;
    };
    // The controller's run failed with an exception.
    struct Threw {
        Runner runner;
        std::exception_ptr error;
    };
    // The controller ran no cycle (no client, organisation or orchestrator).
    struct NotRun {
        Runner runner;
    };
    // A manual request found the running cycle stuck and forgets it.
    struct StuckReset {};
    // A manual request clears the error shown.
    struct ErrorCleared {};
    struct SignedOut {};
    // Signing in again after the session was taken as lost.
    struct SigningInAgain {};

    using Event = std::variant<Started, PhaseBegan, HalfFailed, Completed, Synced, Idle, Result,
                               Threw, NotRun, StuckReset, ErrorCleared, SignedOut, SigningInAgain>;

    // What follows an event, in this order: the log lines, the guide, the
    // event after the guide, the pending count, then periodic sync or a retry.
    struct Next {
        std::vector<std::string> log;
        bool regenerateGuide = false;
        std::optional<Event> afterGuide;
        bool refreshPending = false;
        bool startPeriodic = false;
        // A manual sync again, with this retry count.
        std::optional<int> retryWith;

        // Something follows that runs off the main thread.
        bool needsWorker() const { return regenerateGuide || afterGuide || refreshPending; }
    };

    Next apply(const Event& event, platform::Instant now);

    // The one way out: the view model's sync fields.
    void show(AppViewModel& view) const;

    const AppSyncStatus& status() const { return status_; }
    bool syncing() const { return status_.kind == AppSyncStatus::Kind::syncing; }
    std::optional<platform::Instant> lastSyncTime() const { return lastSyncTime_; }
    bool authError() const { return authError_; }
    std::optional<platform::Instant> startedAt() const { return startedAt_; }
    // A syncing state older than the threshold.
    bool stuck(platform::Instant now) const;
    std::int64_t consecutiveFailures() const { return consecutiveFailures_; }
    // Counts the cycles begun; what is counted once per cycle keys on it.
    std::uint64_t cycleNumber() const { return cycleNumber_; }

  private:
    Next on(const Started& event, platform::Instant now);
    Next on(const PhaseBegan& event, platform::Instant now);
    Next on(const HalfFailed& event, platform::Instant now);
    Next on(const Completed& event, platform::Instant now);
    Next on(const Synced& event, platform::Instant now);
    Next on(const Idle& event, platform::Instant now);
    Next on(const Result& event, platform::Instant now);
    Next on(const Threw& event, platform::Instant now);
    Next on(const NotRun& event, platform::Instant now);
    Next on(const StuckReset& event, platform::Instant now);
    Next on(const ErrorCleared& event, platform::Instant now);
    Next on(const SignedOut& event, platform::Instant now);
    Next on(const SigningInAgain& event, platform::Instant now);
    Next initialResult(const core::SyncResult& result, platform::Instant now);
    Next manualResult(const core::SyncResult& result, int retry, platform::Instant now);
    void resetFailures();

    AppSyncStatus status_;
    std::optional<platform::Instant> lastSyncTime_;
    bool authError_ = false;
    std::optional<platform::Instant> startedAt_;
    std::int64_t consecutiveFailures_ = 0;
    std::int64_t consecutiveAuthFailures_ = 0;
    std::uint64_t cycleNumber_ = 0;
    // A cycle may report two errors (a failed upload is reported again after
    // the download); it is one failed cycle.
    std::uint64_t failureCountedCycle_ = UINT64_MAX;
};

}  // namespace tessaline::app
