#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "core/store/LocalStoreProtocol.h"
#include "core/sync/SyncEngineProtocol.h"
#include "core/sync/SyncStatus.h"
#include "platform/time/RepeatingJob.h"
#include "platform/time/Scheduler.h"
#include "platform/time/WorkerPool.h"

namespace tessaline::core {

// What the application asks of the orchestrator; tests put a fake behind it
// to get the results the concrete one never returns.
class SyncOrchestratorProtocol {
  public:
    using StatusCallback = std::function<void(const SyncStatus&)>;

    virtual ~SyncOrchestratorProtocol() = default;
    virtual SyncResult performSyncCycle(const platform::Uuid& orgId, std::stop_token stop = {}) = 0;
    virtual void updateWorkspaceRoot(const std::filesystem::path& root) = 0;
    virtual std::unique_ptr<platform::RepeatingJob> startPeriodicSync(const platform::Uuid& orgId,
                                                                      double intervalSeconds) = 0;
    virtual void setOnStatusChange(StatusCallback callback) = 0;
    void clearOnStatusChange() { setOnStatusChange(nullptr); }
};

// Runs sync cycles (upload first, then download), reports their progress to
// one callback, and runs them periodically. Cycles never overlap: a second
// caller waits for the running cycle to end, then runs its own, because two
// uploads at once would send the same files twice. Hold it in a shared_ptr:
// the periodic cycles hold it weakly.
class SyncOrchestrator : public SyncOrchestratorProtocol,
                         public std::enable_shared_from_this<SyncOrchestrator> {
  public:
    // The scheduler, the program's, times the periodic cycles; it is
    // required. The periodic cycles run on `workers`, the program's pool;
    // without it startPeriodicSync refuses. Touches nothing.
    SyncOrchestrator(std::shared_ptr<SyncEngineProtocol> syncEngine,
                     std::shared_ptr<LocalStoreProtocol> localStore,
                     std::shared_ptr<platform::Scheduler> scheduler,
                     std::shared_ptr<platform::WorkerPool> workers = nullptr);

    // One cycle; never throws and returns only success or failure. A stop
    // requested while waiting for another cycle ends the wait with a failure
    // and no report.
    SyncResult performSyncCycle(const platform::Uuid& orgId, std::stop_token stop = {}) override;

    // Re-points the engine's workspace folder when it is the concrete engine.
    void updateWorkspaceRoot(const std::filesystem::path& root) override;

    // A cycle at once and then one an interval after the last one ended,
    // until the returned job is stopped or destroyed; cycles run only while
    // the orchestrator exists. An interval that is not finite and positive
    // (or is absurdly long) is taken as 30 s. Throws std::logic_error when the
    // orchestrator was made without workers.
    std::unique_ptr<platform::RepeatingJob> startPeriodicSync(const platform::Uuid& orgId,
                                                              double intervalSeconds) override;

    // Read at each report: a callback installed later receives later reports.
    void setOnStatusChange(StatusCallback callback) override;

    const std::shared_ptr<SyncEngineProtocol>& syncEngine() const { return syncEngine_; }

  private:
    void report(const SyncStatus& status);
    SyncResult runCycle(const platform::Uuid& orgId);

    std::shared_ptr<SyncEngineProtocol> syncEngine_;
    std::shared_ptr<LocalStoreProtocol> localStore_;
    std::shared_ptr<platform::Scheduler> scheduler_;
    std::shared_ptr<platform::WorkerPool> workers_;

    std::mutex callbackMutex_;
    StatusCallback onStatusChange_;

    // The cycle lock: held from the start to the end of a cycle.
    std::mutex cycleMutex_;
    std::condition_variable_any cycleFree_;
    bool cycleRunning_ = false;
};

}  // namespace tessaline::core
