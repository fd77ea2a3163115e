#include "app/SyncController.h"

#include <algorithm>
#include <atomic>

#include "app/MyOrgItem.h"
#include "app/WorkspaceNames.h"
#include "core/sync/LocalDiscovery.h"
#include "core/sync/SyncResult.h"
#include "core/workspace/WorkspacePaths.h"
#include "platform/error/ErrorDescription.h"

namespace tessaline::app {
namespace {

// The error in full, for the log.
std::string fullText(const std::exception_ptr& error) {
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

bool isAuthenticationFailure(const std::exception_ptr& error) {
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
    return Kind::modified;
}

// Scheduler keys are shared by everything on the scheduler.
std::string nextPeriodicKey() {
    static std::atomic<std::uint64_t> next{0};
    return "periodicSync" + std::to_string(next++);
}

}  // namespace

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

void SyncController::stop() {
    if (const auto& orchestrator = runtime_->services().syncOrchestrator)
        orchestrator->clearOnStatusChange();
    cancelPeriodicSync();
    if (const auto& watcher = runtime_->services().fileWatcher)
        watcher->stop();
    fileEvents_.stop();
}

void SyncController::setState(AppSyncStatus state) {
    runtime_->onMain([&] {
        view_->syncState = std::move(state);
        view_->publish();
    });
}

void SyncController::resetFailures() {
    consecutiveFailures_ = 0;
    consecutiveAuthFailures_ = 0;
}

// ---- initial sync ----

void SyncController::performInitialSync() {
    if (runtime_->stopping())
        return;
    // Cycles never overlap; a request while one runs is run once after it.
    if (initialSyncRunning_) {
        initialSyncRequested_ = true;
        return;
    }
    initialSyncRunning_ = true;
    log_("performInitialSync: starting");
    view_->syncState = AppSyncStatus::syncing();
    view_->publish();
    runtime_->run([self = shared_from_this()](std::stop_token stop) {
        try {
            self->runInitialSync(stop);
            self->runtime_->onMain([&] {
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

void SyncController::runInitialSync(std::stop_token stop) {
    const AppServices& services = runtime_->services();
    auto api = services.apiClient;
    try {
        if (services.session) {
            std::string token = services.session->getAccessToken();
            if (api)
                api->setAccessToken(token);
        }
        if (!api) {
            runtime_->print()("[TVX] No API client — cannot fetch orgs");
            setState(AppSyncStatus::idle());
            return;
        }
        log_("performInitialSync: calling my-orgs...");
        auto response = api->get("my-orgs");
        log_("performInitialSync: my-orgs response status=" + std::to_string(response.statusCode) +
             " bodyLen=" + std::to_string(response.body.size()));
        api->validate(response);
        auto organizations = decodeMyOrgs(platform::parseJson(response.body));
        if (organizations.empty()) {
            log_("performInitialSync: no orgs found");
            setState(AppSyncStatus::idle());
            return;
        }
        const core::Organization organization = organizations.front();
        std::string folder = organizationFolderName(organization);
        auto workspace = runtime_->onMain([&] {
            view_->currentOrg = organization;
            view_->availableOrgs = organizations;
            view_->publish();
            return view_->workspacePath;
        });
        log_("performInitialSync: found " + std::to_string(organizations.size()) + " orgs, using " +
             organization.name + " slug=" + folder + " (" + organization.id.upper() + ")");
        if (registration_)
            registration_(organization.id, stop);

        auto orchestrator = services.syncOrchestrator;
        if (workspace) {
            std::filesystem::path root = core::WorkspacePaths(*workspace).organization(folder);
            if (orchestrator)
                orchestrator->updateWorkspaceRoot(root);
            guide_->useFolder(root);
            log_("performInitialSync: workspace root set to " + root.string());
            // The watcher watches an existing folder; the first download
            // would make it anyway.
            std::error_code ignored;
            std::filesystem::create_directories(root, ignored);
            runtime_->onMain([&] { startFileWatcher(root); });
            markOfflineEdits(organization.id, root);
        }

        log_("performInitialSync: calling syncOrchestrator.performSyncCycle...");
        if (!orchestrator) {
            log_("performInitialSync: sync returned nil or unknown result");
            setState(AppSyncStatus::idle());
            return;
        }
        core::SyncResult result = orchestrator->performSyncCycle(organization.id, stop);
        if (result.isSuccess()) {
            const auto& success = result.asSuccess();
            log_("performInitialSync: sync complete " + std::to_string(success.itemsDownloaded) +
                 " downloaded, " + std::to_string(success.itemsUploaded) + " uploaded");
            runtime_->onMain([&] {
                view_->syncState = AppSyncStatus::idle();
                view_->lastSyncTime = runtime_->now();
                view_->publish();
            });
            guide_->generateAgentsMd(organization, stop);
            runtime_->onMain([&] { startPeriodicSync(organization.id); });
        } else if (result.isFailure()) {
            log_("performInitialSync: sync FAILED " + fullText(result.error()));
            runtime_->onMain([&] {
                view_->syncState = AppSyncStatus::error(core::describeError(result.error()));
                view_->publish();
                startPeriodicSync(organization.id);
            });
        } else {
            log_("performInitialSync: sync returned nil or unknown result");
            setState(AppSyncStatus::idle());
        }
    } catch (const Stopping&) {
        throw;
    } catch (const std::exception& e) {
        log_(std::string("performInitialSync: ERROR ") + e.what());
        setState(AppSyncStatus::error(platform::describeError(e)));
    }
}

void SyncController::markOfflineEdits(const platform::Uuid& orgId,
                                      const std::filesystem::path& root) {
    const AppServices& services = runtime_->services();
    if (auto store = services.localStore)
        core::LocalDiscovery(*store, log_, services.writeItemFile).markOfflineEdits(orgId, root);
}

// ---- manual sync ----

void SyncController::syncNow(int retry) {
    if (runtime_->stopping())
        return;
    auto now = runtime_->now();
    if (view_->syncState.kind == AppSyncStatus::Kind::syncing) {
        if (syncStartedAt_ && now - *syncStartedAt_ > kStuckSyncThreshold) {
            log_("syncNow: sync stuck for " + std::to_string(wholeSeconds(now - *syncStartedAt_)) +
                 "s — forcing reset");
            view_->syncState = AppSyncStatus::idle();
            syncStartedAt_.reset();
            view_->publish();
        } else {
            std::string age = syncStartedAt_
                                  ? std::to_string(wholeSeconds(now - *syncStartedAt_)) + "s ago"
                                  : "unknown";
            log_("syncNow: sync already in progress (started " + age + ") — queuing retry");
            // The running cycle may have read the changes already: the
            // request is served by a cycle that begins after it. Requests
            // meanwhile share one retry, so that they end in one cycle.
            busyRequestCycle_ = cycleNumber_;
            if (busyRetryWaiting_) {
                busyRetry_ = std::min(busyRetry_, retry);
                return;
            }
            busyRetryWaiting_ = true;
            busyRetry_ = retry;
            scheduleBusyRetry();
            return;
        }
    }
    if (view_->syncState.kind == AppSyncStatus::Kind::error) {
        log_("syncNow: clearing error state for manual retry");
        view_->syncState = AppSyncStatus::idle();
        view_->publish();
    }
    if (!view_->currentOrg) {
        log_("syncNow: no current org — skipping");
        // The initial sync failed (offline, say): try it again rather than
        // wait for a restart.
        if (view_->authState.isAuthenticated())
            performInitialSync();
        return;
    }
    platform::Uuid orgId = view_->currentOrg->id;
    cancelPeriodicSync();
    view_->syncState = AppSyncStatus::syncing();
    syncStartedAt_ = now;
    // Without the status handler no report counts the cycle.
    if (!statusHandlerInstalled_)
        beginCycle();
    view_->publish();
    log_("syncNow: starting manual sync for org " + orgId.upper() +
         " (retry=" + std::to_string(retry) + ")");
    runtime_->run([self = shared_from_this(), orgId, retry](std::stop_token stop) {
        try {
            self->runManualSync(orgId, retry, stop);
        } catch (const Stopping&) {
        }
    });
}

void SyncController::scheduleBusyRetry() {
    std::weak_ptr<SyncController> weak = weak_from_this();
    runtime_->services().mainQueue->postAfter(kBusyRetryDelay, [weak] {
        if (auto self = weak.lock())
            self->retryBusyRequest();
    });
}

void SyncController::retryBusyRequest() {
    if (runtime_->stopping())
        return;
    if (view_->syncState.kind == AppSyncStatus::Kind::syncing) {
        if (cycleNumber_ != busyRequestCycle_) {
            busyRetryWaiting_ = false;
            log_("syncNow: retry skipped — still syncing");
            return;
        }
        // The cycle that was running at the request: looked at again
        // quietly until it ends, unless it is stuck, which syncNow resets.
        auto now = runtime_->now();
        if (!syncStartedAt_ || now - *syncStartedAt_ <= kStuckSyncThreshold) {
            scheduleBusyRetry();
            return;
        }
    }
    busyRetryWaiting_ = false;
    syncNow(busyRetry_);
}

void SyncController::runManualSync(const platform::Uuid& orgId, int retry, std::stop_token stop) {
    auto orchestrator = runtime_->services().syncOrchestrator;
    if (!orchestrator) {
        runtime_->onMain([&] {
            syncStartedAt_.reset();
            view_->syncState = AppSyncStatus::idle();
            view_->publish();
            startPeriodicSync(orgId);
        });
        return;
    }
    auto endWith = [&](AppSyncStatus state, bool refresh) {
        setState(std::move(state));
        if (refresh)
            refreshPendingCount(stop);
        runtime_->onMain([&] { startPeriodicSync(orgId); });
    };
    std::optional<core::SyncResult> outcome;
    try {
        outcome = orchestrator->performSyncCycle(orgId, stop);
    } catch (const std::exception& e) {
        log_(std::string("syncNow: ERROR — ") + e.what());
        runtime_->onMain([&] { syncStartedAt_.reset(); });
        endWith(AppSyncStatus::error(platform::describeError(e)), true);
        return;
    }
    const core::SyncResult& result = *outcome;
    runtime_->onMain([&] { syncStartedAt_.reset(); });
    if (result.isSuccess()) {
        const auto& success = result.asSuccess();
        log_("syncNow: complete — " + std::to_string(success.itemsDownloaded) + " downloaded, " +
             std::to_string(success.itemsUploaded) + " uploaded");
        runtime_->onMain([&] {
            view_->lastSyncTime = runtime_->now();
            resetFailures();
        });
        endWith(AppSyncStatus::idle(), true);
    } else if (result.isProtocolMismatch()) {
        const std::string& required = result.asProtocolMismatch().required;
        log_("syncNow: protocol mismatch — needs " + required);
        endWith(AppSyncStatus::error("Update required (protocol " + required + ")"), false);
    } else if (result.isFailure()) {
        log_("syncNow: FAILED — " + fullText(result.error()));
        endWith(AppSyncStatus::error(core::describeError(result.error())), true);
    } else if (retry > 2) {
        log_("syncNow: Max full-sync retries reached");
        endWith(AppSyncStatus::error("Max full-sync retries reached"), false);
    } else {
        log_("syncNow: server requested full sync — retry " + std::to_string(retry + 1) + "/3");
        runtime_->onMain([&] {
            view_->syncState = AppSyncStatus::idle();
            view_->publish();
            syncNow(retry + 1);
        });
    }
}

// ---- periodic sync ----

void SyncController::startPeriodicSync(const platform::Uuid& orgId) {
    if (runtime_->stopping())
        return;
    cancelPeriodicSync();
    const auto& orchestrator = runtime_->services().syncOrchestrator;
    if (!orchestrator)
        return;
    std::weak_ptr<SyncController> weak = weak_from_this();
    orchestrator->setOnStatusChange([weak](const core::SyncStatus& status) {
        auto self = weak.lock();
        if (!self)
            return;
        try {
            self->handleSyncStatus(status);
        } catch (const Stopping&) {
        }
    });
    statusHandlerInstalled_ = true;
    periodic_ = std::make_shared<Periodic>(Periodic{.orgId = orgId, .key = nextPeriodicKey()});
    runPeriodicCycle(periodic_);
    log_("Periodic sync started (30s interval)");
}

void SyncController::runPeriodicCycle(const std::shared_ptr<Periodic>& periodic) {
    periodic->waiting = false;
    runtime_->run([self = shared_from_this(), periodic](std::stop_token) {
        try {
            self->runtime_->services().syncOrchestrator->performSyncCycle(
                periodic->orgId, periodic->stop.get_token());
            // The next cycle an interval after this one's end, unless the
            // periodic sync was cancelled meanwhile.
            self->runtime_->onMain([&] {
                if (self->periodic_ != periodic)
                    return;
                periodic->waiting = true;
                std::weak_ptr<SyncController> weak = self;
                self->scheduler_->schedule(
                    periodic->key, kPeriodicInterval,
                    [weak, periodic, queue = self->runtime_->services().mainQueue] {
                        queue->post([weak, periodic] {
                            auto self = weak.lock();
                            if (self && !self->runtime_->stopping() && self->periodic_ == periodic)
                                self->runPeriodicCycle(periodic);
                        });
                    });
            });
        } catch (const Stopping&) {
        }
    });
}

void SyncController::cancelPeriodicSync() {
    if (!periodic_)
        return;
    auto periodic = std::move(periodic_);
    periodic_.reset();
    scheduler_->cancel(periodic->key);
    periodic->stop.request_stop();
}

// ---- cycle reports ----

void SyncController::beginCycle() {
    ++cycleNumber_;
    log_("syncCycle: cycle " + std::to_string(cycleNumber_) + " began");
}

void SyncController::handleSyncStatus(const core::SyncStatus& status, std::stop_token stop) {
    if (const auto* syncing = status.asSyncing()) {
        runtime_->onMain([&] {
            // The upload phase opens every cycle.
            if (syncing->phase.rfind("Uploading", 0) == 0)
                beginCycle();
            view_->syncState = AppSyncStatus::syncing();
            if (!syncStartedAt_)
                syncStartedAt_ = runtime_->now();
            view_->publish();
        });
        return;
    }
    if (const auto* error = status.asError()) {
        bool authentication = isAuthenticationFailure(error->error);
        runtime_->onMain([&] {
            syncStartedAt_.reset();
            // A cycle may report two errors (a failed upload is reported
            // again after the download); it is one failed cycle.
            if (failureCountedCycle_ != cycleNumber_) {
                failureCountedCycle_ = cycleNumber_;
                ++consecutiveFailures_;
                consecutiveAuthFailures_ = authentication ? consecutiveAuthFailures_ + 1 : 0;
            }
            std::int64_t n = consecutiveFailures_;
            log_("periodicSync error (" + std::to_string(n) + "/3): " + error->message);
            if (n >= kFailuresBeforeExpiry && consecutiveAuthFailures_ >= kFailuresBeforeExpiry) {
                view_->authError = true;
                view_->syncState = AppSyncStatus::error("Authentication expired");
                log_("periodicSync: 3 consecutive failures — auth error");
            } else if (n >= kFailuresBeforeExpiry) {
                view_->syncState = AppSyncStatus::error(error->message);
            } else {
                view_->syncState = AppSyncStatus::idle();
            }
            view_->publish();
        });
        refreshPendingCount(stop);
        return;
    }
    if (const auto* completed = status.asCompleted()) {
        auto organization = runtime_->onMain([&] {
            syncStartedAt_.reset();
            std::optional<core::Organization> regenerateFor;
            if (completed->result.isSuccess()) {
                resetFailures();
                view_->authError = false;
                const auto& success = completed->result.asSuccess();
                if (success.itemsDownloaded > 0 || success.itemsUploaded > 0) {
                    log_("periodicSync: " + std::to_string(success.itemsDownloaded) +
                         " downloaded, " + std::to_string(success.itemsUploaded) + " uploaded");
                    regenerateFor = view_->currentOrg;
                }
            }
            return regenerateFor;
        });
        if (organization)
            guide_->generateAgentsMd(*organization, stop);
        runtime_->onMain([&] {
            view_->syncState = AppSyncStatus::idle();
            view_->lastSyncTime = runtime_->now();
            view_->publish();
        });
        refreshPendingCount(stop);
        return;
    }
    setState(AppSyncStatus::idle());
}

void SyncController::refreshPendingCount(std::stop_token) {
    auto store = runtime_->services().localStore;
    if (!store)
        return;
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
        std::int64_t previous = view_->pendingUploads;
        std::int64_t n = *count;
        view_->pendingUploads = n;
        if (n > 0 && n >= previous) {
            // Counts after the same cycle say nothing new about it.
            if (staleCountedCycle_ != cycleNumber_) {
                staleCountedCycle_ = cycleNumber_;
                ++stalePendingCount_;
            }
            if (stalePendingCount_ >= kStaleCountsBeforeWarning && !view_->lastUploadError) {
                view_->lastUploadError = stuckUploadWarning(n);
                log_("refreshPendingCount: uploads appear stuck (" + std::to_string(n) +
                     " pending for " + std::to_string(stalePendingCount_) + " cycles)");
            }
        } else {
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
    core::LocalDiscovery(*store, log_)
        .handleFileEvents(std::move(changes), root, [&]() -> std::optional<platform::Uuid> {
            auto organization = runtime_->onMain([&] { return view_->currentOrg; });
            if (!organization)
                return std::nullopt;
            return organization->id;
        });

    std::int64_t count = 0;
    try {
        count = static_cast<std::int64_t>(store->fetchDirtyFiles().size());
    } catch (const std::exception&) {
    }
    runtime_->onMain([&] {
        view_->pendingUploads = count;
        view_->publish();
    });
}

}  // namespace tessaline::app
