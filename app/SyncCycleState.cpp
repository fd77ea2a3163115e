/*
 * Folds each event into the sync fields and answers with what the caller must then carry out;
 * nothing here waits, writes a log or syncs by itself. apply hands the event to the overload for
 * its type, which updates the fields and fills a Next, and show copies the outcome to the view
 * model. The overloads meet in the start time, the cycle number and the failure counters, so the
 * order of events matters: an upload's PhaseBegan has to come before its HalfFailed for the
 * failure to count as a new cycle's.
 */
#include "app/SyncCycleState.h"

namespace tessaline::app {
namespace {

// The error in full, for the log.
std::string fullText(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined behaviour, so an absent error is answered
    // before the try.
    if (!error)
        return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string counts(const core::SyncResult::Success& success, const char* separator) {
    return std::to_string(success.itemsDownloaded) + " downloaded" + separator +
           std::to_string(success.itemsUploaded) + " uploaded";
}

}  // namespace

// The visitor picks the overload by the event's type, so a new alternative in Event needs an
// overload here to compile.
SyncCycleState::Next SyncCycleState::apply(const Event& event, platform::Instant now) {
    return std::visit([&](const auto& e) { return on(e, now); }, event);
}

// Overwrites all three fields each time, an absent time included, so a sign-out also empties the
// time in the view.
void SyncCycleState::show(AppViewModel& view) const {
    view.syncState = status_;
    view.lastSyncTime = lastSyncTime_;
    view.authError = authError_;
}

// The start is checked too, since an initial start shows syncing without setting one.
bool SyncCycleState::stuck(platform::Instant now) const {
    return syncing() && startedAt_ && now - *startedAt_ > kStuckSyncThreshold;
}

// authError_ is left to the callers: a manual success resets both counters and keeps it.
void SyncCycleState::resetFailures() {
    consecutiveFailures_ = 0;
    consecutiveAuthFailures_ = 0;
}

SyncCycleState::Next SyncCycleState::on(const Started& event, platform::Instant now) {
    status_ = AppSyncStatus::syncing();
    Next next;
    // A manual start replaces any earlier one, so the age is measured from the latest run.
    if (event.runner == Runner::manual) {
        startedAt_ = now;
        if (event.counted) {
            ++cycleNumber_;
            next.log.push_back("syncCycle: cycle " + std::to_string(cycleNumber_) + " began");
        }
    }
    return next;
}

SyncCycleState::Next SyncCycleState::on(const PhaseBegan& event, platform::Instant now) {
    Next next;
    // Only the upload moves the number. The download after it shares that number, so errors from
    // both halves fall on one cycle.
    if (event.phase == core::SyncPhase::uploading) {
        ++cycleNumber_;
        next.log.push_back("syncCycle: cycle " + std::to_string(cycleNumber_) + " began");
    }
    status_ = AppSyncStatus::syncing();
    // A manual run's start survives the reports of its own cycle. After a failed upload has
    // cleared it, the download sets a new one.
    if (!startedAt_)
        startedAt_ = now;
    return next;
}

SyncCycleState::Next SyncCycleState::on(const HalfFailed& event, platform::Instant) {
    startedAt_.reset();
    // The marker begins at UINT64_MAX, so a failure reported while the number is still 0 counts
    // too. A cycle's first error decides whether it was an authentication failure; a second one is
    // still logged and can replace the message shown.
    if (failureCountedCycle_ != cycleNumber_) {
        failureCountedCycle_ = cycleNumber_;
        ++consecutiveFailures_;
        // Another kind of failure breaks the run: refused, offline, refused gives 3 failures but
        // an authentication run of 1.
        consecutiveAuthFailures_ = event.authentication ? consecutiveAuthFailures_ + 1 : 0;
    }
    const std::int64_t n = consecutiveFailures_;
    Next next{.refreshPending = true};
    next.log.push_back("periodicSync error (" + std::to_string(n) + "/3): " + event.message);
    // Expiry needs both counts at 3. After failures 1 and 2 the member sees idle, and the error is
    // only in the log lines.
    if (n >= kFailuresBeforeExpiry && consecutiveAuthFailures_ >= kFailuresBeforeExpiry) {
        authError_ = true;
        status_ = AppSyncStatus::error("Authentication expired");
        next.log.push_back("periodicSync: 3 consecutive failures — auth error");
    } else if (n >= kFailuresBeforeExpiry) {
        status_ = AppSyncStatus::error(event.message);
    } else {
        status_ = AppSyncStatus::idle();
    }
    return next;
}

SyncCycleState::Next SyncCycleState::on(const Completed& event, platform::Instant) {
    // The start goes now but the status waits for Synced, so time spent on the guide cannot make
    // the finished cycle look stuck.
    startedAt_.reset();
    Next next{.afterGuide = Synced{}, .refreshPending = true};
    if (event.result.isSuccess()) {
        resetFailures();
        authError_ = false;
        const auto& success = event.result.asSuccess();
        // A cycle that moved nothing gives no log line and leaves the guide as it is.
        if (success.itemsDownloaded > 0 || success.itemsUploaded > 0) {
            next.log.push_back("periodicSync: " + counts(success, ", "));
            next.regenerateGuide = true;
        }
    }
    return next;
}

SyncCycleState::Next SyncCycleState::on(const Synced&, platform::Instant now) {
    status_ = AppSyncStatus::idle();
    lastSyncTime_ = now;
    return {};
}

SyncCycleState::Next SyncCycleState::on(const Idle&, platform::Instant) {
    status_ = AppSyncStatus::idle();
    return {};
}

SyncCycleState::Next SyncCycleState::on(const Result& event, platform::Instant now) {
    return event.runner == Runner::initial ? initialResult(event.result, now)
                                           : manualResult(event.result, event.retry, now);
}

// Leaves the start and the failure counters alone: a failed initial sync is no step towards
// expiry.
SyncCycleState::Next SyncCycleState::initialResult(const core::SyncResult& result,
                                                   platform::Instant now) {
    Next next;
    if (result.isSuccess()) {
        next.log.push_back("performInitialSync: sync complete " + counts(result.asSuccess(), ", "));
        status_ = AppSyncStatus::idle();
        lastSyncTime_ = now;
        next.regenerateGuide = true;
        next.startPeriodic = true;
    } else if (result.isFailure()) {
        next.log.push_back("performInitialSync: sync FAILED " + fullText(result.error()));
        status_ = AppSyncStatus::error(core::describeError(result.error()));
        next.startPeriodic = true;
    } else {
        // A protocol mismatch and a request for a full sync both end here, with no retry and no
        // periodic sync.
        next.log.push_back("performInitialSync: sync returned nil or unknown result");
        status_ = AppSyncStatus::idle();
    }
    return next;
}

SyncCycleState::Next SyncCycleState::manualResult(const core::SyncResult& result, int retry,
                                                  platform::Instant now) {
    startedAt_.reset();
    // Set up front because each outcome except a retry keeps it.
    Next next{.startPeriodic = true};
    if (result.isSuccess()) {
        next.log.push_back("syncNow: complete — " + counts(result.asSuccess(), ", "));
        lastSyncTime_ = now;
        resetFailures();
        status_ = AppSyncStatus::idle();
        next.refreshPending = true;
    } else if (result.isProtocolMismatch()) {
        const std::string& required = result.asProtocolMismatch().required;
        next.log.push_back("syncNow: protocol mismatch — needs " + required);
        status_ = AppSyncStatus::error("Update required (protocol " + required + ")");
    } else if (result.isFailure()) {
        next.log.push_back("syncNow: FAILED — " + fullText(result.error()));
        status_ = AppSyncStatus::error(core::describeError(result.error()));
        next.refreshPending = true;
    } else if (retry >= kFullSyncRetries) {
        // Only a request for a full sync gets this far. Counting from 0, a result with retry 2
        // asks for run 3 and one with retry 3 stops, so there are at most four runs.
        next.log.push_back("syncNow: Max full-sync retries reached");
        status_ = AppSyncStatus::error("Max full-sync retries reached");
    } else {
        // The retry starts periodic sync when it ends.
        next.log.push_back("syncNow: server requested full sync — retry " +
                           std::to_string(retry + 1) + "/" + std::to_string(kFullSyncRetries));
        status_ = AppSyncStatus::idle();
        next.startPeriodic = false;
        next.retryWith = retry + 1;
    }
    return next;
}

SyncCycleState::Next SyncCycleState::on(const Threw& event, platform::Instant) {
    status_ = AppSyncStatus::error(core::describeError(event.error));
    if (event.runner == Runner::initial)
        return {.log = {"performInitialSync: ERROR " + fullText(event.error)}};
    // Unlike an initial run, a manual one that throws still leads to periodic sync.
    startedAt_.reset();
    return {.log = {"syncNow: ERROR — " + fullText(event.error)},
            .refreshPending = true,
            .startPeriodic = true};
}

SyncCycleState::Next SyncCycleState::on(const NotRun& event, platform::Instant) {
    status_ = AppSyncStatus::idle();
    if (event.runner == Runner::initial)
        return {};
    startedAt_.reset();
    return {.startPeriodic = true};
}

SyncCycleState::Next SyncCycleState::on(const StuckReset&, platform::Instant now) {
    Next next;
    // Has to read the start before it is cleared below. The cast drops fractions: 61.9 s is logged
    // as 61.
    if (startedAt_) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *startedAt_);
        next.log.push_back("syncNow: sync stuck for " + std::to_string(seconds.count()) +
                           "s — forcing reset");
    }
    status_ = AppSyncStatus::idle();
    startedAt_.reset();
    return next;
}

SyncCycleState::Next SyncCycleState::on(const ErrorCleared&, platform::Instant) {
    // Only the shown status changes. The failure counters and authError_ stay, so a request alone
    // does not revive an expired session.
    status_ = AppSyncStatus::idle();
    return {.log = {"syncNow: clearing error state for manual retry"}};
}

SyncCycleState::Next SyncCycleState::on(const SignedOut&, platform::Instant) {
    lastSyncTime_.reset();
    return {};
}

SyncCycleState::Next SyncCycleState::on(const SigningInAgain&, platform::Instant) {
    authError_ = false;
    // With three authentication failures left standing, the next one would make four and expire
    // the new session at once.
    resetFailures();
    status_ = AppSyncStatus::idle();
    return {};
}

}  // namespace tessaline::app
