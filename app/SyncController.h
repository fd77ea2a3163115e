#pragma once

// Sync control: the initial sync of the first organisation, manual syncs with
// their retries (a request while a cycle runs waits for a cycle begun after
// it), the periodic sync, the pending-upload count with its stale warning,
// failure counting once per cycle, and the member's file edits (watcher
// batches one at a time, offline edits before the first cycle).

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
#include "app/TaskRunner.h"
#include "core/sync/SyncStatus.h"
#include "desktop/FileChangeEvent.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::app {

class SyncController : public std::enable_shared_from_this<SyncController> {
  public:
    static constexpr platform::Duration kStuckSyncThreshold = std::chrono::seconds(60);
    static constexpr platform::Duration kBusyRetryDelay = std::chrono::seconds(2);
    static constexpr platform::Duration kPeriodicInterval = std::chrono::seconds(30);
    static constexpr std::int64_t kFailuresBeforeExpiry = 3;
    static constexpr std::int64_t kStaleCountsBeforeWarning = 2;

    // Registers this machine for the organisation; blocking, worker thread.
    using Registration = std::function<void(const platform::Uuid& orgId, std::stop_token stop)>;

    SyncController(std::shared_ptr<AppRuntime> runtime, std::shared_ptr<AppViewModel> view,
                   std::shared_ptr<GuideController> guide, Registration registration);
    SyncController(const SyncController&) = delete;
    SyncController& operator=(const SyncController&) = delete;

    // ---- main thread ----
    std::int64_t consecutiveFailures() const { return consecutiveFailures_; }
    std::int64_t stalePendingCount() const { return stalePendingCount_; }
    std::optional<platform::Instant> syncStartedAt() const { return syncStartedAt_; }
    bool periodicSyncRunning() const { return periodic_ != nullptr; }
    // The periodic sync waits on the scheduler for its next cycle, the last
    // one's reports all handled.
    bool periodicSyncWaiting() const { return periodic_ && periodic_->waiting; }

    void performInitialSync();
    void syncNow(int retry);
    // A cycle now, then one every interval after the previous one ended.
    void startPeriodicSync(const platform::Uuid& orgId);
    // A cycle already begun runs to its end; no other follows.
    void cancelPeriodicSync();
    void startFileWatcher(const std::filesystem::path& root);
    // A new sign-in starts counting failures afresh.
    void resetFailures();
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
    // The running periodic sync: its next cycle waits under `key` on the
    // scheduler; `stop` ends a cycle still waiting for the cycle lock.
    struct Periodic {
        platform::Uuid orgId;
        std::string key;
        std::stop_source stop;
        bool waiting = false;
    };

    void runInitialSync(std::stop_token stop);
    void runManualSync(const platform::Uuid& orgId, int retry, std::stop_token stop);
    void runPeriodicCycle(const std::shared_ptr<Periodic>& periodic);
    void beginCycle();
    void scheduleBusyRetry();
    void retryBusyRequest();
    void setState(AppSyncStatus state);

    std::shared_ptr<AppRuntime> runtime_;
    std::shared_ptr<AppViewModel> view_;
    std::shared_ptr<GuideController> guide_;
    Registration registration_;
    std::shared_ptr<platform::Scheduler> scheduler_;
    const platform::Logger& log_;

    std::int64_t stalePendingCount_ = 0;
    std::int64_t consecutiveFailures_ = 0;
    std::int64_t consecutiveAuthFailures_ = 0;
    std::optional<platform::Instant> syncStartedAt_;
    std::shared_ptr<Periodic> periodic_;
    std::uint64_t periodicNumber_ = 0;
    bool statusHandlerInstalled_ = false;

    // Cycle bookkeeping: failures and stale counts are counted once per cycle.
    // The count moves on before a counted cycle's upload phase reads the
    // changes: every cycle but an initial sync's while no status handler is
    // installed, which therefore serves no request that found it running.
    std::uint64_t cycleNumber_ = 0;
    // A manual sync asked for while a cycle runs: the one retry waiting for
    // the requests so far, the count at the latest of them (a cycle counted
    // after it serves them all) and the retry number to run with.
    bool busyRetryWaiting_ = false;
    std::uint64_t busyRequestCycle_ = 0;
    int busyRetry_ = 0;
    std::uint64_t failureCountedCycle_ = UINT64_MAX;
    std::uint64_t staleCountedCycle_ = UINT64_MAX;
    // One initial sync at a time; a request meanwhile runs once after it.
    bool initialSyncRunning_ = false;
    bool initialSyncRequested_ = false;

    SerialRunner fileEvents_;
};

}  // namespace tessaline::app
