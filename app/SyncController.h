#pragma once

// Sync control: the initial sync of the first organisation, manual syncs with
// their retries (a request while a cycle runs waits for a cycle begun after
// it), the periodic sync, the pending-upload count with its stale warning,
// and the member's file edits (watcher batches one at a time, offline edits
// before the first cycle). What a cycle's start, reports and result make of
// the state the member sees is SyncCycleState's to decide.

#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/AppRuntime.h"
#include "app/AppViewModel.h"
#include "app/GuideController.h"
#include "app/PeriodicSync.h"
#include "app/SyncCycleState.h"
#include "app/TaskRunner.h"
#include "core/sync/SyncStatus.h"
#include "desktop/FileChangeEvent.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::app {

class SyncController : public std::enable_shared_from_this<SyncController> {
  public:
    static constexpr platform::Duration kStuckSyncThreshold = SyncCycleState::kStuckSyncThreshold;
    static constexpr platform::Duration kBusyRetryDelay = std::chrono::seconds(2);
    static constexpr platform::Duration kPeriodicInterval = std::chrono::seconds(30);
    static constexpr std::int64_t kFailuresBeforeExpiry = SyncCycleState::kFailuresBeforeExpiry;
    static constexpr std::int64_t kStaleCountsBeforeWarning = 2;

    // Registers this machine for the organisation; blocking, worker thread.
    using Registration = std::function<void(const platform::Uuid& orgId, std::stop_token stop)>;

    SyncController(std::shared_ptr<AppRuntime> runtime, std::shared_ptr<AppViewModel> view,
                   std::shared_ptr<GuideController> guide, Registration registration);
    SyncController(const SyncController&) = delete;
    SyncController& operator=(const SyncController&) = delete;

    // ---- main thread ----
    std::int64_t consecutiveFailures() const { return cycle_.consecutiveFailures(); }
    std::int64_t stalePendingCount() const { return stalePendingCount_; }
    std::optional<platform::Instant> syncStartedAt() const { return cycle_.startedAt(); }
    bool periodicSyncRunning() const { return periodic_ != nullptr; }
    // The periodic sync waits on the scheduler for its next cycle, the last
    // one's reports all handled.
    bool periodicSyncWaiting() const { return periodic_ && periodic_->waiting(); }

    void performInitialSync();
    void syncNow(int retry);
    // A cycle now, then one every interval after the previous one ended.
    void startPeriodicSync(const platform::Uuid& orgId);
    // A cycle already begun runs to its end; no other follows.
    void cancelPeriodicSync();
    void startFileWatcher(const std::filesystem::path& root);
    // The one way the sync state changes: the event is applied, its log lines
    // written and the view model's sync fields published. What else follows
    // is the caller's.
    SyncCycleState::Next record(const SyncCycleState::Event& event);
    // Part of shutdown, after AppRuntime::beginStop: no report, cycle, timer
    // or file event is taken any more.
    void stop();

    // ---- blocking, on a worker thread; their field work goes through the
    // main thread ----
    void refreshPendingCount(std::stop_token stop = {});
    void handleFileEvents(const std::vector<desktop::FileChangeEvent>& events,
                          const std::filesystem::path& root, std::stop_token stop = {});
    void handleSyncStatus(const core::SyncStatus& status, std::stop_token stop = {});
    // Edits made while the program was not running, marked before the first
    // cycle (core::LocalDiscovery): the watcher reports only what changes
    // from its start.
    void markOfflineEdits(const platform::Uuid& orgId, const std::filesystem::path& root);

  private:
    // Whom what follows an event is for: the organisation whose periodic sync
    // starts, and the one whose guide is regenerated (absent: the current
    // one when the event is recorded).
    struct FollowUp {
        std::optional<platform::Uuid> orgId;
        std::optional<core::Organization> guide;
    };

    void runInitialSync(std::stop_token stop);
    void runManualSync(const platform::Uuid& orgId, int retry, std::stop_token stop);
    // On a worker: records the event on the main thread, then carries out
    // what follows it, in order.
    void conclude(const SyncCycleState::Event& event, FollowUp followUp, std::stop_token stop);
    // Main thread: periodic sync or a retry.
    void proceed(const SyncCycleState::Next& next, const FollowUp& followUp);
    void scheduleBusyRetry();
    void retryBusyRequest();

    std::shared_ptr<AppRuntime> runtime_;
    std::shared_ptr<AppViewModel> view_;
    std::shared_ptr<GuideController> guide_;
    Registration registration_;
    std::shared_ptr<platform::Scheduler> scheduler_;
    const platform::Logger& log_;

    SyncCycleState cycle_;
    std::int64_t stalePendingCount_ = 0;
    std::unique_ptr<PeriodicSync> periodic_;
    // The cycle number moves on before a counted cycle's upload reads the
    // changes: at its upload report, or at a manual start while no status
    // handler is installed yet. An initial sync's cycle then counts nowhere,
    // and so serves no request that found it running.
    bool statusHandlerInstalled_ = false;

    // A manual sync asked for while a cycle runs: the one retry waiting for
    // the requests so far, the cycle number at the latest of them (a cycle
    // counted after it serves them all) and the retry number to run with.
    bool busyRetryWaiting_ = false;
    std::uint64_t busyRequestCycle_ = 0;
    int busyRetry_ = 0;
    // Counts after the same cycle say nothing new about it.
    std::uint64_t staleCountedCycle_ = UINT64_MAX;
    // One initial sync at a time; a request meanwhile runs once after it.
    bool initialSyncRunning_ = false;
    bool initialSyncRequested_ = false;

    SerialRunner fileEvents_;
};

}  // namespace tessaline::app
