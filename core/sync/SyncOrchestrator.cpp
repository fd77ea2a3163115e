/*
 * Runs an upload and then a download as one cycle, turning what the engine returns or throws into
 * status reports and a single result. A flag guarded by a mutex admits one cycle at a time, and
 * direct callers and the periodic job both pass through it. The status callback has a mutex of its
 * own, so it can be replaced while a cycle runs.
 */
#include "core/sync/SyncOrchestrator.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "core/sync/ConcreteSyncEngine.h"

namespace tessaline::core {

namespace {

// The end of a wait for another cycle, when the waiting loop was stopped.
class SyncCancelledError : public std::runtime_error {
  public:
    SyncCancelledError() : std::runtime_error("The sync was cancelled") {}
};

}  // namespace

SyncOrchestrator::SyncOrchestrator(std::shared_ptr<SyncEngineProtocol> syncEngine,
                                   std::shared_ptr<LocalStoreProtocol> localStore,
                                   std::shared_ptr<platform::Scheduler> scheduler,
                                   std::shared_ptr<platform::WorkerPool> workers)
    : syncEngine_(std::move(syncEngine)),
      localStore_(std::move(localStore)),
      scheduler_(std::move(scheduler)),
      workers_(std::move(workers)) {
    if (!scheduler_)
        throw std::invalid_argument("SyncOrchestrator needs the program's scheduler");
}

void SyncOrchestrator::setOnStatusChange(StatusCallback callback) {
    std::lock_guard lock(callbackMutex_);
    onStatusChange_ = std::move(callback);
}

void SyncOrchestrator::report(const SyncStatus& status) {
    StatusCallback callback;
    {
        std::lock_guard lock(callbackMutex_);
        // The copy is called after the lock is released, so a callback may itself call
        // setOnStatusChange without deadlock.
        callback = onStatusChange_;
    }
    if (callback)
        callback(status);
}

SyncResult SyncOrchestrator::performSyncCycle(const platform::Uuid& orgId, std::stop_token stop) {
    {
        std::unique_lock lock(cycleMutex_);
        // The wait returns the predicate's value, so a stop matters only while another cycle runs:
        // with the slot free, the cycle starts even if a stop was already requested.
        if (!cycleFree_.wait(lock, stop, [this] { return !cycleRunning_; })) {
            return SyncResult::failure(std::make_exception_ptr(SyncCancelledError()));
        }
        cycleRunning_ = true;
    }
    // Frees the slot on every way out, an exception included; otherwise later callers would wait
    // for ever.
    struct Release {
        SyncOrchestrator& self;
        ~Release() {
            {
                std::lock_guard lock(self.cycleMutex_);
                self.cycleRunning_ = false;
            }
            // One waiter is enough to wake, since only one can take the slot; its own release
            // wakes the next.
            self.cycleFree_.notify_one();
        }
    } release{*this};
    return runCycle(orgId);
}

SyncResult SyncOrchestrator::runCycle(const platform::Uuid& orgId) {
    report(SyncStatus::syncing(SyncPhase::uploading));
    SyncResult up = SyncResult::success(0, 0);
    try {
        up = syncEngine_->uploadChanges(orgId);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        report(SyncStatus::error("Upload failed: " + describeError(error), error));
        // An upload that throws ends the cycle here, while one that returns a failure still lets
        // the download run.
        return SyncResult::failure(error);
    }
    if (up.isFailure()) {
        report(SyncStatus::error("Upload failed: " + up.asFailure().description(), up.error()));
    }

    report(SyncStatus::syncing(SyncPhase::downloading));
    SyncResult down = SyncResult::success(0, 0);
    try {
        down = syncEngine_->sync(orgId);
    } catch (...) {
        down = SyncResult::currentFailure();
    }
    // A download that failed, thrown or returned, is never a completed cycle.
    if (down.isFailure()) {
        report(
            SyncStatus::error("Download failed: " + down.asFailure().description(), down.error()));
        // When both halves fail, the download's error is the last one reported but the upload's is
        // the one returned.
        return up.isFailure() ? up : down;
    }
    if (up.isFailure()) {
        // Reported a second time because the downloading status has since replaced the first
        // report.
        report(SyncStatus::error("Upload failed: " + up.asFailure().description(), up.error()));
        return up;
    }
    // An outcome that is neither success nor failure, such as a request for a full sync, counts as
    // zero items.
    const SyncResult::Success none;
    const SyncResult::Success& downCounts = down.isSuccess() ? down.asSuccess() : none;
    const std::int64_t uploaded = up.isSuccess() ? up.asSuccess().itemsUploaded : 0;
    SyncResult result =
        SyncResult::success(downCounts.itemsDownloaded, uploaded, downCounts.itemsNotWritten);
    report(SyncStatus::completed(result));
    return result;
}

void SyncOrchestrator::updateWorkspaceRoot(const std::filesystem::path& root) {
    if (auto* engine = dynamic_cast<ConcreteSyncEngine*>(syncEngine_.get())) {
        engine->setWorkspaceRoot(root);
    }
}

std::unique_ptr<platform::RepeatingJob> SyncOrchestrator::startPeriodicSync(
    const platform::Uuid& orgId, double intervalSeconds) {
    if (!workers_)
        throw std::logic_error("Periodic sync needs the program's workers");
    // NaN fails isfinite; the upper bound keeps the cast below in range, as 1e9 s is 1e18 ns and
    // still fits 64 bits.
    if (!std::isfinite(intervalSeconds) || intervalSeconds <= 0 || intervalSeconds > 1e9) {
        intervalSeconds = 30;
    }
    const auto interval = std::chrono::duration_cast<platform::Duration>(
        std::chrono::duration<double>(intervalSeconds));
    // The job holds only a weak pointer, and locking it keeps the orchestrator alive for the
    // length of one cycle.
    auto job = std::make_unique<platform::RepeatingJob>(
        "periodic-sync", interval, scheduler_, workers_,
        [weak = weak_from_this(), orgId](std::stop_token stop) {
            if (std::shared_ptr<SyncOrchestrator> self = weak.lock())
                self->performSyncCycle(orgId, stop);
        });
    job->start();
    return job;
}

}  // namespace tessaline::core
