/*
 * Runs the initial, manual and periodic sync cycles of a signed-in user and feeds their outcomes
 * to one state object, cycle_, whose picture is copied to the view. Cycles and file work run off
 * the main thread, and their results return through conclude, which applies the event on the main
 * thread and then carries out what the answer asks for: guide, pending count, periodic sync or
 * another try. A successful initial cycle leads to periodic sync; a manual request cancels it and
 * the last manual cycle starts it again. The watcher's file batches take a queue of their own, so
 * that they stay in order.
 */
#include "app/SyncController.h"

#include <algorithm>

#include "app/MyOrgItem.h"
#include "app/OrganizationFolder.h"
#include "app/WorkspaceNames.h"
#include "core/sync/LocalDiscovery.h"
#include "core/sync/SyncResult.h"
#include "core/workspace/WorkspacePaths.h"

namespace tessaline::app {
namespace {

// The type of an exception_ptr can be learned only by rethrowing it. An unauthorized API error and
// a plain HTTP 401 count as authentication failures; timeouts, other statuses and unknown types do
// not, so they cannot expire the session.
bool isAuthenticationFailure(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined behaviour, so a report without an exception
    // stops here.
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const api::APIError& e) {
        return e.kind() == api::APIError::Kind::unauthorized;
    } catch (const platform::HttpStatusError& e) {
        return e.status() == 401;
    } catch (...) {
        return false;
    }
}

// Gives "1 file failed to upload" for 1 and "3 files failed to upload" for 3.
std::string stuckUploadWarning(std::int64_t count) {
    return std::to_string(count) + " file" + (count == 1 ? "" : "s") +
           " failed to upload — check file format";
}

core::LocalFileEvent::Kind localKind(desktop::FileChangeEvent::EventType type) {
    using Type = desktop::FileChangeEvent::EventType;
    using Kind = core::LocalFileEvent::Kind;
    switch (type) {
        case Type::created:
            return Kind::created;
        case Type::modified:
            return Kind::modified;
        case Type::deleted:
            return Kind::deleted;
        case Type::renamed:
            return Kind::renamed;
    }
    // Reached for a value the switch does not list, which is then handled as a plain modification.
    return Kind::modified;
}

// What a report of the orchestrator is to the sync state.
SyncCycleState::Event eventOf(const core::SyncStatus& status) {
    if (const auto* syncing = status.asSyncing())
        return SyncCycleState::PhaseBegan{syncing->phase};
    // The exception is reduced here to its message and one flag, so the sync state need not know
    // any exception types.
    if (const auto* error = status.asError())
        return SyncCycleState::HalfFailed{error->message, isAuthenticationFailure(error->error)};
    if (const auto* completed = status.asCompleted())
        return SyncCycleState::Completed{completed->result};
    // A report that is none of the three kinds counts as idle.
    return SyncCycleState::Idle{};
}

using Runner = SyncCycleState::Runner;

}  // namespace

// The runtime parameter has been moved from by the time the later members are set up, so they read
// runtime_. That member therefore has to be declared before them.
SyncController::SyncController(std::shared_ptr<AppRuntime> runtime,
                               std::shared_ptr<AppViewModel> view,
                               std::shared_ptr<GuideController> guide, Registration registration)
    : runtime_(std::move(runtime)),
      view_(std::move(view)),
      guide_(std::move(guide)),
      registration_(std::move(registration)),
      scheduler_(runtime_->services().scheduler),
      log_(runtime_->log()),
      fileEvents_(runtime_->services().workers) {}

// Sources are silenced before what they feed: first the status reports, then the periodic cycles,
// then the watcher, and the event queue last, so that no new batch arrives for a stopped queue.
void SyncController::stop() {
    if (const auto& orchestrator = runtime_->services().syncOrchestrator)
        orchestrator->clearOnStatusChange();
    cancelPeriodicSync();
    if (const auto& watcher = runtime_->services().fileWatcher)
        watcher->stop();
    fileEvents_.stop();
}

// ---- the sync state ----

SyncCycleState::Next SyncController::record(const SyncCycleState::Event& event) {
    SyncCycleState::Next next = cycle_.apply(event, runtime_->now());
    for (const std::string& line : next.log)
        log_(line);
    cycle_.show(*view_);
    view_->publish();
    return next;
}

// Must come once a cycle's outcome is known. Slow follow-ups, the guide and the count from the
// store, stay on the calling thread, while changes of state hop to the main thread.
void SyncController::conclude(const SyncCycleState::Event& event, FollowUp followUp,
                              std::stop_token stop) {
    const SyncCycleState::Next next = runtime_->onMain([&] {
        SyncCycleState::Next next = record(event);
        // The organisation to write the guide for defaults to the current one. It is read here
        // because the view belongs to the main thread.
        if (!followUp.guide)
            followUp.guide = view_->currentOrg;
        // With nothing left for the worker, the next cycle starts in the same hop, so no other
        // main-thread work gets between the outcome and its consequence.
        if (!next.needsWorker())
            proceed(next, followUp);
        return next;
    });
    if (!next.needsWorker())
        return;
    if (next.regenerateGuide && followUp.guide)
        guide_->generateAgentsMd(*followUp.guide, stop);
    // Held back until the guide is written, so the state does not move on while that is still
    // going.
    if (next.afterGuide)
        runtime_->onMain([&] { record(*next.afterGuide); });
    // The count comes before any new cycle starts. Otherwise a retry would already have raised the
    // cycle number, and the count would be credited to the wrong cycle.
    if (next.refreshPending)
        refreshPendingCount(stop);
    if (next.startPeriodic || next.retryWith)
        runtime_->onMain([&] { proceed(next, followUp); });
}

// A status report carries no organisation id, so it cannot start periodic sync even if the state
// asks for it. A retry goes through syncNow and so passes the same checks as a request from the
// user.
void SyncController::proceed(const SyncCycleState::Next& next, const FollowUp& followUp) {
    if (next.startPeriodic && followUp.orgId)
        startPeriodicSync(*followUp.orgId);
    if (next.retryWith)
        syncNow(*next.retryWith);
}

// ---- initial sync ----

void SyncController::performInitialSync() {
    if (runtime_->stopping())
        return;
    // Cycles never overlap; a request while one runs is run once after it.
    if (initialSyncRunning_) {
        // A flag and not a counter: three requests during one run still lead to a single further
        // run.
        initialSyncRequested_ = true;
        return;
    }
    initialSyncRunning_ = true;
    log_("performInitialSync: starting");
    record(SyncCycleState::Started{Runner::initial});
    // The work holds a strong reference, so the controller lives until the run has ended.
    runtime_->run([self = shared_from_this()](std::stop_token stop) {
        try {
            self->runInitialSync(stop);
            self->runtime_->onMain([&] {
                // Cleared before the follow-up call; with it still set, performInitialSync would
                // merely note another request and return.
                self->initialSyncRunning_ = false;
                if (self->initialSyncRequested_) {
                    self->initialSyncRequested_ = false;
                    self->performInitialSync();
                }
            });
        } catch (const Stopping&) {
        }
    });
}

// Apart from Stopping, which is passed on, the paths through here end in conclude, so the state
// set to started by performInitialSync is brought to an end.
void SyncController::runInitialSync(std::stop_token stop) {
    const AppServices& services = runtime_->services();
    auto api = services.apiClient;
    const SyncCycleState::NotRun notRun{Runner::initial};
    std::exception_ptr error;
    try {
        // The token has to be in place before my-orgs is requested. getAccessToken may throw, and
        // that ends like a failed request.
        if (services.session) {
            std::string token = services.session->getAccessToken();
            if (api)
                api->setAccessToken(token);
        }
        if (!api) {
            runtime_->print()("[TVX] No API client — cannot fetch orgs");
            conclude(notRun, {}, stop);
            return;
        }
        log_("performInitialSync: calling my-orgs...");
        auto response = api->get("my-orgs");
        log_("performInitialSync: my-orgs response status=" + std::to_string(response.statusCode) +
             " bodyLen=" + std::to_string(response.body.size()));
        // Validation follows the log line, so a failing status is on record before it is turned
        // into an exception.
        api->validate(response);
        auto organizations = decodeMyOrgs(platform::parseJson(response.body));
        // An account without organisations is not an error: the run ends as not run, and no
        // periodic sync begins.
        if (organizations.empty()) {
            log_("performInitialSync: no orgs found");
            conclude(notRun, {}, stop);
            return;
        }
        // The first organisation in the list is the one synced; the others are merely offered in
        // the view.
        const core::Organization organization = organizations.front();
        auto workspace = runtime_->onMain([&] { return view_->workspacePath; });
        std::string folder = organizationFolderName(organization);
        // Before anything looks at the folder or writes there. A move that
        // fails leaves no organisation current, so the next sync request
        // tries the start again.
        if (workspace && services.localStore) {
            // Passed into the folder move so the watcher can be stopped before files are moved.
            // startFileWatcher starts it again further down.
            auto watcher = services.fileWatcher;
            folder = OrganizationFolder(
                         *services.localStore, *workspace, log_, [this] { return runtime_->now(); },
                         [watcher] {
                             if (watcher)
                                 watcher->stop();
                         },
                         services.announceConflicts)
                         .settle(organization);
        }
        runtime_->onMain([&] {
            view_->currentOrg = organization;
            view_->availableOrgs = organizations;
            view_->publish();
        });
        log_("performInitialSync: found " + std::to_string(organizations.size()) + " orgs, using " +
             organization.name + " slug=" + folder + " (" + organization.id.upper() + ")");
        // Registration comes before the cycle and is repeated on every initial sync that gets this
        // far.
        if (registration_)
            registration_(organization.id, stop);

        auto orchestrator = services.syncOrchestrator;
        // Without a workspace path the folder, watcher and offline steps are skipped, but the
        // cycle still runs.
        if (workspace) {
            std::filesystem::path root = core::WorkspacePaths(*workspace).organization(folder);
            if (orchestrator)
                orchestrator->updateWorkspaceRoot(root);
            guide_->useFolder(root);
            log_("performInitialSync: workspace root set to " + root.string());
            // The watcher watches an existing folder; the first download
            // would make it anyway.
            std::error_code ignored;
            // The error code overload does not throw, so a folder that cannot be created does not
            // end the sync here.
            std::filesystem::create_directories(root, ignored);
            // The watcher starts before the search for offline edits, so a change made during the
            // search is still reported. The search comes before the cycle so that the cycle can
            // upload what it finds.
            runtime_->onMain([&] { startFileWatcher(root); });
            markOfflineEdits(organization.id, root);
        }

        log_("performInitialSync: calling syncOrchestrator.performSyncCycle...");
        if (!orchestrator) {
            log_("performInitialSync: sync returned nil or unknown result");
            conclude(notRun, {}, stop);
            return;
        }
        core::SyncResult result = orchestrator->performSyncCycle(organization.id, stop);
        // The id allows periodic sync to start afterwards, and the organisation is the one the
        // guide is written for.
        conclude(SyncCycleState::Result{Runner::initial, std::move(result)},
                 {.orgId = organization.id, .guide = organization}, stop);
        return;
    } catch (const Stopping&) {
        // Stopping is no sync failure, so it goes on to performInitialSync, which drops it without
        // touching the state.
        throw;
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    // No organisation id is passed, so a failed start leaves periodic sync off and a later syncNow
    // has to try again.
    conclude(SyncCycleState::Threw{Runner::initial, error}, {}, stop);
}

void SyncController::markOfflineEdits(const platform::Uuid& orgId,
                                      const std::filesystem::path& root) {
    const AppServices& services = runtime_->services();
    // A space folder's move a kill stopped is finished first: the offline
    // edits are looked for where the files belong.
    if (services.finishSpaceFolderMoves) {
        // A move that cannot be finished is logged and left, since the edits and the cycle after
        // it are still worth doing.
        try {
            services.finishSpaceFolderMoves(orgId, root);
        } catch (const std::exception& e) {
            log_(std::string("performInitialSync: ERROR finishing space folder moves "
                             "(non-blocking): ") +
                 e.what());
        }
    }
    if (auto store = services.localStore)
        core::LocalDiscovery(*store, log_, services.writeItemFile).markOfflineEdits(orgId, root);
}

// ---- manual sync ----

void SyncController::syncNow(int retry) {
    if (runtime_->stopping())
        return;
    auto now = runtime_->now();
    if (cycle_.syncing()) {
        const std::optional<platform::Instant> startedAt = cycle_.startedAt();
        // A stuck cycle is reset and the call goes on below, so the request starts its own cycle
        // at once and does not wait.
        if (cycle_.stuck(now)) {
            record(SyncCycleState::StuckReset{});
        } else {
            std::string age =
                startedAt ? std::to_string(wholeSeconds(now - *startedAt)) + "s ago" : "unknown";
            log_("syncNow: sync already in progress (started " + age + ") — queuing retry");
            // The running cycle may have read the changes already: the
            // request is served by a cycle that begins after it. Requests
            // meanwhile share one retry, so that they end in one cycle.
            busyRequestCycle_ = cycle_.cycleNumber();
            if (busyRetryWaiting_) {
                // The lowest number wins, since it leaves the most full-sync repeats: a waiting
                // retry of 2 joined by a new request of 0 runs as 0. No second timer is set.
                busyRetry_ = std::min(busyRetry_, retry);
                return;
            }
            busyRetryWaiting_ = true;
            busyRetry_ = retry;
            scheduleBusyRetry();
            return;
        }
    }
    if (cycle_.status().kind == AppSyncStatus::Kind::error)
        record(SyncCycleState::ErrorCleared{});
    if (!view_->currentOrg) {
        log_("syncNow: no current org — skipping");
        // The initial sync failed (offline, say): try it again rather than
        // wait for a restart.
        if (view_->authState.isAuthenticated())
            performInitialSync();
        return;
    }
    platform::Uuid orgId = view_->currentOrg->id;
    // Periodic sync is stopped first so that none of its cycles starts beside the manual one. When
    // the manual cycle is over, conclude can start it again.
    cancelPeriodicSync();
    // The second value is true until startPeriodicSync has installed the status handler, that is,
    // while no phase reports reach this controller.
    record(SyncCycleState::Started{Runner::manual, !statusHandlerInstalled_});
    log_("syncNow: starting manual sync for org " + orgId.upper() +
         " (retry=" + std::to_string(retry) + ")");
    runtime_->run([self = shared_from_this(), orgId, retry](std::stop_token stop) {
        try {
            self->runManualSync(orgId, retry, stop);
        } catch (const Stopping&) {
        }
    });
}

// The queued call holds a weak pointer, so a waiting retry does not keep the controller alive.
void SyncController::scheduleBusyRetry() {
    std::weak_ptr<SyncController> weak = weak_from_this();
    runtime_->services().mainQueue->postAfter(kBusyRetryDelay, [weak] {
        if (auto self = weak.lock())
            self->retryBusyRequest();
    });
}

// Say the request came during cycle 7. If 7 still runs, the look is repeated later; if 8 runs, it
// began after the request and serves it; if nothing runs, syncNow starts a cycle.
void SyncController::retryBusyRequest() {
    if (runtime_->stopping())
        return;
    if (cycle_.syncing()) {
        // A later request moves busyRequestCycle_ to the cycle it met, so a retry already waiting
        // then waits for that one instead.
        if (cycle_.cycleNumber() != busyRequestCycle_) {
            busyRetryWaiting_ = false;
            log_("syncNow: retry skipped — still syncing");
            return;
        }
        // The cycle that was running at the request: looked at again
        // quietly until it ends, unless it is stuck, which syncNow resets.
        if (!cycle_.stuck(runtime_->now())) {
            scheduleBusyRetry();
            return;
        }
    }
    // Cleared first, because syncNow may find a cycle running again and must be able to queue a
    // new retry.
    busyRetryWaiting_ = false;
    syncNow(busyRetry_);
}

void SyncController::runManualSync(const platform::Uuid& orgId, int retry, std::stop_token stop) {
    auto orchestrator = runtime_->services().syncOrchestrator;
    if (!orchestrator) {
        conclude(SyncCycleState::NotRun{Runner::manual}, {.orgId = orgId}, stop);
        return;
    }
    std::optional<SyncCycleState::Event> outcome;
    try {
        // The retry number travels with the result, so the state can tell whether a full-sync
        // answer may be repeated: at 0 the next try is 1 of 3, at 3 the tries are used up.
        outcome = SyncCycleState::Result{Runner::manual,
                                         orchestrator->performSyncCycle(orgId, stop), retry};
    } catch (const std::exception&) {
        outcome = SyncCycleState::Threw{Runner::manual, std::current_exception()};
    }
    // Outside the try block, so an exception from the follow-up work is not taken for a failed
    // cycle.
    conclude(*outcome, {.orgId = orgId}, stop);
}

// ---- periodic sync ----

void SyncController::startPeriodicSync(const platform::Uuid& orgId) {
    if (runtime_->stopping())
        return;
    // Replaces any earlier job, so at most one periodic sync exists at a time.
    cancelPeriodicSync();
    const auto& orchestrator = runtime_->services().syncOrchestrator;
    if (!orchestrator)
        return;
    std::weak_ptr<SyncController> weak = weak_from_this();
    orchestrator->setOnStatusChange([weak](const core::SyncStatus& status) {
        auto self = weak.lock();
        if (!self)
            return;
        // Applying a report can throw Stopping during shutdown. It is caught here so that it does
        // not travel into the orchestrator that made the call.
        try {
            self->handleSyncStatus(status);
        } catch (const Stopping&) {
        }
    });
    statusHandlerInstalled_ = true;
    periodic_ = std::make_unique<PeriodicSync>(
        runtime_, scheduler_, kPeriodicInterval, [weak, orgId](std::stop_token stop) {
            auto self = weak.lock();
            // Cancelled before its turn came: no cycle.
            if (!self || stop.stop_requested())
                return;
            // The result is not used: what happens in a periodic cycle reaches the state through
            // the status handler installed above.
            self->runtime_->services().syncOrchestrator->performSyncCycle(orgId, stop);
        });
    periodic_->start();
    // The interval in this text is fixed and does not follow kPeriodicInterval, so the two have to
    // be changed together.
    log_("Periodic sync started (30s interval)");
}

void SyncController::cancelPeriodicSync() {
    // Moved out before stopping, so periodic_ is already empty while stop runs, and a second
    // cancel does nothing.
    if (auto periodic = std::move(periodic_))
        periodic->stop();
}

// ---- cycle reports ----

void SyncController::handleSyncStatus(const core::SyncStatus& status, std::stop_token stop) {
    conclude(eventOf(status), {}, stop);
}

void SyncController::refreshPendingCount(std::stop_token) {
    auto store = runtime_->services().localStore;
    if (!store)
        return;
    // Stays empty if the store cannot be read, which is kept apart from a count of 0. Both clear
    // the warning and the stale count.
    std::optional<std::int64_t> count;
    try {
        count = static_cast<std::int64_t>(store->fetchDirtyFiles().size());
    } catch (const std::exception&) {
    }
    runtime_->onMain([&] {
        if (!count) {
            view_->pendingUploads = 0;
            stalePendingCount_ = 0;
            view_->lastUploadError.reset();
            view_->publish();
            return;
        }
        // Read before it is overwritten, since the comparison needs the count shown until now.
        std::int64_t previous = view_->pendingUploads;
        std::int64_t n = *count;
        view_->pendingUploads = n;
        if (n > 0 && n >= previous) {
            // Counts after the same cycle say nothing new about it.
            if (staleCountedCycle_ != cycle_.cycleNumber()) {
                staleCountedCycle_ = cycle_.cycleNumber();
                ++stalePendingCount_;
            }
            // The warning is set once and keeps its number: counts of 3, 3 and 4 in three cycles
            // still read "3 files".
            if (stalePendingCount_ >= kStaleCountsBeforeWarning && !view_->lastUploadError) {
                view_->lastUploadError = stuckUploadWarning(n);
                log_("refreshPendingCount: uploads appear stuck (" + std::to_string(n) +
                     " pending for " + std::to_string(stalePendingCount_) + " cycles)");
            }
        } else {
            // A falling count means that something was uploaded, so the counting starts over. The
            // warning itself goes only at 0: after 3, 3, 2 it still stands.
            stalePendingCount_ = 0;
            if (n == 0)
                view_->lastUploadError.reset();
        }
        view_->publish();
    });
}

// ---- file events ----

void SyncController::startFileWatcher(const std::filesystem::path& root) {
    auto watcher = runtime_->services().fileWatcher;
    if (!watcher || runtime_->stopping())
        return;
    std::weak_ptr<SyncController> weak = weak_from_this();
    try {
        watcher->start(root, [weak, root](std::vector<desktop::FileChangeEvent> events) {
            auto self = weak.lock();
            if (!self)
                return;
            // One batch at a time, in delivery order: a deletion and its
            // re-creation in the next batch must be recorded in that order.
            self->fileEvents_.enqueue(
                [weak, root, events = std::move(events)](std::stop_token stop) {
                    // The queue is a member of the controller, so a batch holding a strong
                    // reference would make the two keep each other alive.
                    if (auto self = weak.lock()) {
                        try {
                            self->handleFileEvents(events, root, stop);
                        } catch (const Stopping&) {
                        }
                    }
                });
        });
        log_("fileWatcher: started watching " + root.string());
    } catch (const std::exception& e) {
        // A watcher that does not start is logged, and syncing goes on without it.
        log_(std::string("fileWatcher: FAILED to start: ") + e.what());
    }
}

void SyncController::handleFileEvents(const std::vector<desktop::FileChangeEvent>& events,
                                      const std::filesystem::path& root, std::stop_token) {
    auto store = runtime_->services().localStore;
    if (!store)
        return;
    std::vector<core::LocalFileEvent> changes;
    changes.reserve(events.size());
    for (const auto& event : events)
        changes.push_back({.path = event.path.string(), .kind = localKind(event.type)});
    // The organisation is supplied by a callback and read on the main thread when asked for, so a
    // batch uses the one current at that moment.
    core::LocalDiscovery(*store, log_)
        .handleFileEvents(std::move(changes), root, [&]() -> std::optional<platform::Uuid> {
            auto organization = runtime_->onMain([&] { return view_->currentOrg; });
            if (!organization)
                return std::nullopt;
            return organization->id;
        });

    // A failed read shows as 0 pending.
    std::int64_t count = 0;
    try {
        count = static_cast<std::int64_t>(store->fetchDirtyFiles().size());
    } catch (const std::exception&) {
    }
    runtime_->onMain([&] {
        // The stale count is left alone, since an edit says nothing about how uploads fare. The
        // number does become the one refreshPendingCount next compares with: an edit that raises
        // it from 3 to 4 makes a later 3 a fall.
        view_->pendingUploads = count;
        view_->publish();
    });
}

}  // namespace tessaline::app
