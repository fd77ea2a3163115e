#include "app/AppState.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "api/RegistrationAPI.h"
#include "app/MyOrgItem.h"
#include "app/URLSchemeHandler.h"
#include "app/WorkspaceNames.h"
#include "core/sync/LocalDiscovery.h"
#include "core/sync/SyncResult.h"
#include "platform/error/ErrorDescription.h"

namespace tessaline::app {
namespace {

// Thrown out of a wait for the main thread once the application stops; ends
// the job that waited.
struct Stopping : std::exception {
    const char* what() const noexcept override { return "the application is stopping"; }
};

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

std::string firstCharacters(const std::string& token) {
    return token.substr(0, 10);
}

std::int64_t wholeSeconds(platform::Duration duration) {
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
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

}  // namespace

std::shared_ptr<AppState> AppState::create(Services services) {
    return std::shared_ptr<AppState>(new AppState(std::move(services)));
}

AppState::AppState(Services services)
    : services_(std::move(services)),
      log_(services_.log),
      print_(services_.print),
      workspacePath_(services_.workspacePath) {}

AppState::~AppState() {
    shutdown();
}

void AppState::shutdown() {
    if (stopping_)
        return;
    stopping_ = true;
    lifetime_.request_stop();
    if (services_.stopTimers)
        services_.stopTimers();
    if (services_.syncOrchestrator)
        services_.syncOrchestrator->clearOnStatusChange();
    if (periodicSyncTask_) {
        periodicSyncTask_->request_stop();
        if (periodicSyncTask_->joinable() &&
            periodicSyncTask_->get_id() != std::this_thread::get_id())
            periodicSyncTask_->join();
        periodicSyncTask_.reset();
    }
    if (services_.fileWatcher)
        services_.fileWatcher->stop();
    fileEvents_.stop();
    tasks_.stop();
    updateManager_.reset();
}

template <typename F>
auto AppState::onMain(F&& work) -> decltype(work()) {
    using Result = decltype(work());
    if (services_.mainQueue->isMainThread()) {
        if (stopping_)
            throw Stopping();
        return work();
    }
    struct Call {
        std::mutex mutex;
        std::condition_variable_any finished;
        bool started = false;
        bool done = false;
        bool abandoned = false;
        std::exception_ptr error;
        std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
    };
    auto call = std::make_shared<Call>();
    std::weak_ptr<AppState> weak = weak_from_this();
    services_.mainQueue->post([call, weak, &work] {
        {
            std::lock_guard lock(call->mutex);
            if (call->abandoned)
                return;
            call->started = true;
        }
        auto self = weak.lock();
        try {
            if (!self || self->stopping_)
                throw Stopping();
            if constexpr (std::is_void_v<Result>)
                work();
            else
                call->result.emplace(work());
        } catch (...) {
            call->error = std::current_exception();
        }
        {
            std::lock_guard lock(call->mutex);
            call->done = true;
        }
        call->finished.notify_all();
    });
    std::unique_lock lock(call->mutex);
    call->finished.wait(lock, lifetime_.get_token(), [&] { return call->done; });
    if (!call->done) {
        if (!call->started) {
            call->abandoned = true;
            throw Stopping();
        }
        // Already running on the main thread: it uses `work`, so wait it out.
        call->finished.wait(lock, [&] { return call->done; });
    }
    if (call->error)
        std::rethrow_exception(call->error);
    if constexpr (!std::is_void_v<Result>)
        return std::move(*call->result);
}

void AppState::setChangeListener(std::function<void()> listener) {
    changeListener_ = std::move(listener);
}

void AppState::publish() {
    if (changeListener_)
        changeListener_();
}

void AppState::setAuthenticatedDisplay() {
    authState_ = DisplayAuthState{
        .kind = DisplayAuthState::Kind::authenticated,
        .accessToken = "active",
        .refreshToken = "active",
        .expiresAt = services_.clock->now() + std::chrono::seconds(3600),
    };
    publish();
}

// ---- session ----

void AppState::attemptSessionRestore() {
    if (hasRestoredSession_ || stopping_)
        return;
    hasRestoredSession_ = true;
    log_("attemptSessionRestore: starting");
    if (!updateManager_ && services_.makeUpdateManager) {
        updateManager_ = services_.makeUpdateManager();
        if (updateManager_) {
            updateManager_->start();
            log_("attemptSessionRestore: UpdateManager started");
        }
    }
    if (services_.configurationError) {
        log_("attemptSessionRestore: ERROR " + *services_.configurationError);
        authState_ = {};
        publish();
        return;
    }
    std::uint64_t generation = sessionGeneration_;
    tasks_.run([self = shared_from_this(), generation](std::stop_token stop) {
        self->runRestore(generation, stop);
    });
}

void AppState::runRestore(std::uint64_t generation, std::stop_token) {
    try {
        try {
            auto result = services_.session ? services_.session->restoreSession()
                                            : SessionService::RestoreResult::nothingStored;
            bool restored = result == SessionService::RestoreResult::restored;
            log_(std::string("attemptSessionRestore: restored=") + (restored ? "true" : "false"));
            if (!restored) {
                if (result == SessionService::RestoreResult::notReached) {
                    onMain([&] {
                        if (generation == sessionGeneration_)
                            scheduleRestoreRetry();
                    });
                    return;
                }
                log_("attemptSessionRestore: no session to restore");
                onMain([&] {
                    if (generation != sessionGeneration_)
                        return;
                    authState_ = {};
                    publish();
                });
                return;
            }
            if (services_.session) {
                std::string token = services_.session->getAccessToken();
                log_("attemptSessionRestore: got token (" + firstCharacters(token) + "...)");
                if (services_.apiClient)
                    services_.apiClient->setAccessToken(token);
            }
            bool current = onMain([&] {
                if (generation != sessionGeneration_)
                    return false;
                restoreAttempt_ = 0;
                setAuthenticatedDisplay();
                return true;
            });
            if (!current)
                return;
            log_("attemptSessionRestore: authenticated — starting sync");
            onMain([&] { performInitialSync(); });
        } catch (const Stopping&) {
            throw;
        } catch (const std::exception& e) {
            log_(std::string("attemptSessionRestore: ERROR ") + e.what());
            onMain([&] {
                if (generation != sessionGeneration_)
                    return;
                authState_ = {};
                publish();
            });
        }
    } catch (const Stopping&) {
    }
}

void AppState::scheduleRestoreRetry() {
    const auto& delays = services_.restoreRetryDelays;
    if (delays.empty() || stopping_)
        return;
    platform::Duration delay = delays[std::min(restoreAttempt_, delays.size() - 1)];
    ++restoreAttempt_;
    log_("attemptSessionRestore: backend not reached — retrying in " +
         std::to_string(wholeSeconds(delay)) + "s");
    std::uint64_t generation = sessionGeneration_;
    std::weak_ptr<AppState> weak = weak_from_this();
    services_.mainQueue->postAfter(delay, [weak, generation] {
        auto self = weak.lock();
        if (!self || self->stopping_ || generation != self->sessionGeneration_)
            return;
        self->tasks_.run(
            [self, generation](std::stop_token stop) { self->runRestore(generation, stop); });
    });
}

bool AppState::takeConfigurationError(const char* operation) {
    if (!services_.configurationError)
        return false;
    errorMessage_ = services_.configurationErrorText.value_or(*services_.configurationError);
    print_(std::string("[TVX] ") + operation + *services_.configurationError);
    publish();
    return true;
}

void AppState::signIn() {
    if (stopping_ || takeConfigurationError("Login error: "))
        return;
    ++sessionGeneration_;
    tasks_.run([self = shared_from_this()](std::stop_token stop) { self->runSignIn(stop); });
}

void AppState::runSignIn(std::stop_token) {
    auto session = services_.session;
    if (!session)
        return;
    try {
        try {
            session->login();
            if (!session->isAuthenticated())
                return;
            std::string token = session->getAccessToken();
            if (services_.apiClient)
                services_.apiClient->setAccessToken(token);
            onMain([&] {
                ++sessionGeneration_;
                setAuthenticatedDisplay();
                print_("[TVX] AppState updated: authenticated");
                performInitialSync();
            });
        } catch (const Stopping&) {
            throw;
        } catch (const std::exception& e) {
            std::string description = platform::describeError(e);
            onMain([&] {
                errorMessage_ = description;
                publish();
            });
            print_(std::string("[TVX] Login error: ") + e.what());
        }
    } catch (const Stopping&) {
    }
}

void AppState::signOut() {
    if (stopping_)
        return;
    cancelPeriodicSync();
    ++sessionGeneration_;
    tasks_.run([self = shared_from_this()](std::stop_token) {
        try {
            if (self->services_.session) {
                try {
                    self->services_.session->signOut();
                } catch (const std::exception&) {
                }
            }
            if (self->services_.apiClient)
                self->services_.apiClient->clearAccessToken();
            self->onMain([&] {
                self->authState_ = {};
                self->currentOrg_.reset();
                self->lastSyncTime_.reset();
                self->publish();
            });
        } catch (const Stopping&) {
        }
    });
}

void AppState::reSignIn() {
    authError_ = false;
    consecutiveFailures_ = 0;
    consecutiveAuthFailures_ = 0;
    syncState_ = AppSyncStatus::idle();
    publish();
    cancelPeriodicSync();
    signIn();
}

void AppState::handleURL(const std::string& url) {
    if (stopping_)
        return;
    auto action = URLSchemeHandler::parse(url);
    using Kind = URLSchemeHandler::Action::Kind;
    switch (action.kind) {
        case Kind::openContent:
            print_("Open content: " + action.value);
            return;
        case Kind::unknown:
            return;
        case Kind::triggerSync:
            syncNow(0);
            return;
        case Kind::authCallback:
            break;
    }
    if (services_.configurationError) {
        errorMessage_ = "Sign in failed: " +
                        services_.configurationErrorText.value_or(*services_.configurationError);
        publish();
        return;
    }
    tasks_.run([self = shared_from_this(), url = action.value](std::stop_token) {
        auto session = self->services_.session;
        if (!session)
            return;
        try {
            try {
                session->handleCallback(url);
                if (!session->isAuthenticated())
                    return;
                std::string token = session->getAccessToken();
                if (self->services_.apiClient)
                    self->services_.apiClient->setAccessToken(token);
                self->onMain([&] {
                    ++self->sessionGeneration_;
                    self->setAuthenticatedDisplay();
                    self->performInitialSync();
                });
            } catch (const Stopping&) {
                throw;
            } catch (const std::exception& e) {
                std::string description = platform::describeError(e);
                self->onMain([&] {
                    self->errorMessage_ = "Sign in failed: " + description;
                    self->publish();
                });
            }
        } catch (const Stopping&) {
        }
    });
}

void AppState::deliverURL(std::string url) {
    std::weak_ptr<AppState> weak = weak_from_this();
    services_.mainQueue->post([weak, url = std::move(url)] {
        if (auto self = weak.lock())
            self->handleURL(url);
    });
}

// ---- initial sync ----

void AppState::performInitialSync() {
    if (stopping_)
        return;
    // Cycles never overlap; a request while one runs is run once after it.
    if (initialSyncRunning_) {
        initialSyncRequested_ = true;
        return;
    }
    initialSyncRunning_ = true;
    log_("performInitialSync: starting");
    syncState_ = AppSyncStatus::syncing();
    publish();
    tasks_.run([self = shared_from_this()](std::stop_token stop) {
        try {
            self->runInitialSync(stop);
            self->onMain([&] {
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

void AppState::runInitialSync(std::stop_token stop) {
    auto setState = [&](AppSyncStatus state) {
        onMain([&] {
            syncState_ = std::move(state);
            publish();
        });
    };
    auto api = services_.apiClient;
    try {
        if (services_.session) {
            std::string token = services_.session->getAccessToken();
            if (api)
                api->setAccessToken(token);
        }
        if (!api) {
            print_("[TVX] No API client — cannot fetch orgs");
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
        auto workspace = onMain([&] {
            currentOrg_ = organization;
            availableOrgs_ = organizations;
            publish();
            return workspacePath_;
        });
        log_("performInitialSync: found " + std::to_string(organizations.size()) + " orgs, using " +
             organization.name + " slug=" + folder + " (" + organization.id.upper() + ")");
        registerClient(organization.id, stop);

        auto orchestrator = services_.syncOrchestrator;
        if (workspace) {
            std::filesystem::path root = *workspace / folder;
            if (orchestrator)
                orchestrator->updateWorkspaceRoot(root);
            auto generator =
                std::make_shared<core::ConcreteAgentsGenerator>(root, services_.agentsSuppression);
            onMain([&] { agentsGenerator_ = generator; });
            log_("performInitialSync: workspace root set to " + root.string());
            // The watcher watches an existing folder; the first download
            // would make it anyway.
            std::error_code ignored;
            std::filesystem::create_directories(root, ignored);
            onMain([&] { startFileWatcher(root); });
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
            onMain([&] {
                syncState_ = AppSyncStatus::idle();
                lastSyncTime_ = services_.clock->now();
                publish();
            });
            generateAgentsMd(organization, stop);
            onMain([&] { startPeriodicSync(organization.id); });
        } else if (result.isFailure()) {
            log_("performInitialSync: sync FAILED " + fullText(result.error()));
            onMain([&] {
                syncState_ = AppSyncStatus::error(core::describeError(result.error()));
                publish();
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

void AppState::markOfflineEdits(const platform::Uuid& orgId, const std::filesystem::path& root) {
    if (auto store = services_.localStore)
        core::LocalDiscovery(*store, log_, services_.writeItemFile).markOfflineEdits(orgId, root);
}

void AppState::registerClient(const platform::Uuid& orgId, std::stop_token) {
    auto api = services_.apiClient;
    if (!api)
        return;
    std::optional<std::string> machineId;
    if (services_.machineIdentifier)
        machineId = services_.machineIdentifier();
    if (!machineId && services_.hostName)
        machineId = services_.hostName();
    std::string id = machineId.value_or("unknown");
    std::optional<std::string> osInfo;
    if (services_.operatingSystemInfo)
        osInfo = services_.operatingSystemInfo();
    try {
        api::RegistrationAPI(api).register_(orgId, id, kClientVersion, osInfo);
        log_("registerClient: registered successfully (machineId=" + id + ")");
    } catch (const std::exception& e) {
        log_(std::string("registerClient: failed (non-blocking): ") + e.what());
    }
}

// ---- sync control ----

void AppState::cancelPeriodicSync() {
    if (!periodicSyncTask_)
        return;
    auto task = std::move(periodicSyncTask_);
    task->request_stop();
    // A cycle already begun runs to its end; its thread is joined off the
    // main thread.
    tasks_.run([task](std::stop_token) {
        if (task->joinable())
            task->join();
    });
}

void AppState::syncNow(int retry) {
    if (stopping_)
        return;
    auto now = services_.clock->now();
    if (syncState_.kind == AppSyncStatus::Kind::syncing) {
        if (syncStartedAt_ && now - *syncStartedAt_ > kStuckSyncThreshold) {
            log_("syncNow: sync stuck for " + std::to_string(wholeSeconds(now - *syncStartedAt_)) +
                 "s — forcing reset");
            syncState_ = AppSyncStatus::idle();
            syncStartedAt_.reset();
            publish();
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
    if (syncState_.kind == AppSyncStatus::Kind::error) {
        log_("syncNow: clearing error state for manual retry");
        syncState_ = AppSyncStatus::idle();
        publish();
    }
    if (!currentOrg_) {
        log_("syncNow: no current org — skipping");
        // The initial sync failed (offline, say): try it again rather than
        // wait for a restart.
        if (authState_.isAuthenticated())
            performInitialSync();
        return;
    }
    platform::Uuid orgId = currentOrg_->id;
    cancelPeriodicSync();
    syncState_ = AppSyncStatus::syncing();
    syncStartedAt_ = now;
    // Without the status handler no report counts the cycle.
    if (!statusHandlerInstalled_)
        beginCycle();
    publish();
    log_("syncNow: starting manual sync for org " + orgId.upper() +
         " (retry=" + std::to_string(retry) + ")");
    tasks_.run([self = shared_from_this(), orgId, retry](std::stop_token stop) {
        try {
            self->runManualSync(orgId, retry, stop);
        } catch (const Stopping&) {
        }
    });
}

void AppState::scheduleBusyRetry() {
    std::weak_ptr<AppState> weak = weak_from_this();
    services_.mainQueue->postAfter(kBusyRetryDelay, [weak] {
        if (auto self = weak.lock())
            self->retryBusyRequest();
    });
}

void AppState::retryBusyRequest() {
    if (stopping_)
        return;
    if (syncState_.kind == AppSyncStatus::Kind::syncing) {
        if (cycleNumber_ != busyRequestCycle_) {
            busyRetryWaiting_ = false;
            log_("syncNow: retry skipped — still syncing");
            return;
        }
        // The cycle that was running at the request: looked at again
        // quietly until it ends, unless it is stuck, which syncNow resets.
        auto now = services_.clock->now();
        if (!syncStartedAt_ || now - *syncStartedAt_ <= kStuckSyncThreshold) {
            scheduleBusyRetry();
            return;
        }
    }
    busyRetryWaiting_ = false;
    syncNow(busyRetry_);
}

void AppState::runManualSync(const platform::Uuid& orgId, int retry, std::stop_token stop) {
    auto orchestrator = services_.syncOrchestrator;
    if (!orchestrator) {
        onMain([&] {
            syncStartedAt_.reset();
            syncState_ = AppSyncStatus::idle();
            publish();
            startPeriodicSync(orgId);
        });
        return;
    }
    auto endWith = [&](AppSyncStatus state, bool refresh) {
        onMain([&] {
            syncState_ = std::move(state);
            publish();
        });
        if (refresh)
            refreshPendingCount(stop);
        onMain([&] { startPeriodicSync(orgId); });
    };
    std::optional<core::SyncResult> outcome;
    try {
        outcome = orchestrator->performSyncCycle(orgId, stop);
    } catch (const std::exception& e) {
        log_(std::string("syncNow: ERROR — ") + e.what());
        onMain([&] { syncStartedAt_.reset(); });
        endWith(AppSyncStatus::error(platform::describeError(e)), true);
        return;
    }
    const core::SyncResult& result = *outcome;
    onMain([&] { syncStartedAt_.reset(); });
    if (result.isSuccess()) {
        const auto& success = result.asSuccess();
        log_("syncNow: complete — " + std::to_string(success.itemsDownloaded) + " downloaded, " +
             std::to_string(success.itemsUploaded) + " uploaded");
        onMain([&] {
            lastSyncTime_ = services_.clock->now();
            consecutiveFailures_ = 0;
            consecutiveAuthFailures_ = 0;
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
        onMain([&] {
            syncState_ = AppSyncStatus::idle();
            publish();
            syncNow(retry + 1);
        });
    }
}

void AppState::startPeriodicSync(const platform::Uuid& orgId) {
    if (stopping_)
        return;
    cancelPeriodicSync();
    auto orchestrator = services_.syncOrchestrator;
    if (!orchestrator)
        return;
    std::weak_ptr<AppState> weak = weak_from_this();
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
    periodicSyncTask_ =
        std::make_shared<std::jthread>(orchestrator->startPeriodicSync(orgId, kPeriodicInterval));
    log_("Periodic sync started (30s interval)");
}

void AppState::beginCycle() {
    ++cycleNumber_;
    log_("syncCycle: cycle " + std::to_string(cycleNumber_) + " began");
}

void AppState::handleSyncStatus(const core::SyncStatus& status, std::stop_token stop) {
    if (const auto* syncing = status.asSyncing()) {
        onMain([&] {
            // The upload phase opens every cycle.
            if (syncing->phase.rfind("Uploading", 0) == 0)
                beginCycle();
            syncState_ = AppSyncStatus::syncing();
            if (!syncStartedAt_)
                syncStartedAt_ = services_.clock->now();
            publish();
        });
        return;
    }
    if (const auto* error = status.asError()) {
        bool authentication = isAuthenticationFailure(error->error);
        onMain([&] {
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
                authError_ = true;
                syncState_ = AppSyncStatus::error("Authentication expired");
                log_("periodicSync: 3 consecutive failures — auth error");
            } else if (n >= kFailuresBeforeExpiry) {
                syncState_ = AppSyncStatus::error(error->message);
            } else {
                syncState_ = AppSyncStatus::idle();
            }
            publish();
        });
        refreshPendingCount(stop);
        return;
    }
    if (const auto* completed = status.asCompleted()) {
        auto organization = onMain([&] {
            syncStartedAt_.reset();
            std::optional<core::Organization> regenerateFor;
            if (completed->result.isSuccess()) {
                consecutiveFailures_ = 0;
                consecutiveAuthFailures_ = 0;
                authError_ = false;
                const auto& success = completed->result.asSuccess();
                if (success.itemsDownloaded > 0 || success.itemsUploaded > 0) {
                    log_("periodicSync: " + std::to_string(success.itemsDownloaded) +
                         " downloaded, " + std::to_string(success.itemsUploaded) + " uploaded");
                    regenerateFor = currentOrg_;
                }
            }
            return regenerateFor;
        });
        if (organization)
            generateAgentsMd(*organization, stop);
        onMain([&] {
            syncState_ = AppSyncStatus::idle();
            lastSyncTime_ = services_.clock->now();
            publish();
        });
        refreshPendingCount(stop);
        return;
    }
    onMain([&] {
        syncState_ = AppSyncStatus::idle();
        publish();
    });
}

void AppState::refreshPendingCount(std::stop_token) {
    auto store = services_.localStore;
    if (!store)
        return;
    std::optional<std::int64_t> count;
    try {
        count = static_cast<std::int64_t>(store->fetchDirtyFiles().size());
    } catch (const std::exception&) {
    }
    onMain([&] {
        if (!count) {
            pendingUploads_ = 0;
            stalePendingCount_ = 0;
            lastUploadError_.reset();
            publish();
            return;
        }
        std::int64_t previous = pendingUploads_;
        std::int64_t n = *count;
        pendingUploads_ = n;
        if (n > 0 && n >= previous) {
            // Counts after the same cycle say nothing new about it.
            if (staleCountedCycle_ != cycleNumber_) {
                staleCountedCycle_ = cycleNumber_;
                ++stalePendingCount_;
            }
            if (stalePendingCount_ >= kStaleCountsBeforeWarning && !lastUploadError_) {
                lastUploadError_ = stuckUploadWarning(n);
                log_("refreshPendingCount: uploads appear stuck (" + std::to_string(n) +
                     " pending for " + std::to_string(stalePendingCount_) + " cycles)");
            }
        } else {
            stalePendingCount_ = 0;
            if (n == 0)
                lastUploadError_.reset();
        }
        publish();
    });
}

// ---- AGENTS.md ----

void AppState::generateAgentsMd(const core::Organization& organization, std::stop_token) {
    auto [store, generator] =
        onMain([&] { return std::make_pair(services_.localStore, agentsGenerator_); });
    if (!store || !generator) {
        log_("generateAgentsMd: skipped (no store or generator)");
        return;
    }
    auto logRefusals = [&](const core::AgentsWriteReport& report) {
        for (const auto& refusal : report.refused)
            log_("generateAgentsMd: refused " + refusal.kind + " " + refusal.name + ": " +
                 refusal.reason);
    };
    try {
        auto member = store->fetchCurrentMember(organization.id);
        if (!member) {
            log_("generateAgentsMd: no member found for org " + organization.id.upper());
            return;
        }
        auto spaces = store->fetchSpaces(organization.id);
        auto contentTypes = store->fetchContentTypes();
        auto capabilities = store->fetchCapabilities();
        onMain([&] { cachedCapabilities_ = capabilities; });
        auto onboarding = store->fetchOnboardingState(member->id);
        std::vector<core::TeamMember> team;
        if (services_.membersAPI) {
            try {
                team = services_.membersAPI->listMembers(organization.id);
                log_("generateAgentsMd: fetched " + std::to_string(team.size()) + " team members");
            } catch (const std::exception& e) {
                log_(
                    std::string("generateAgentsMd: failed to fetch team members (non-blocking): ") +
                    e.what());
                team.clear();
            }
        }
        auto cached = onMain([&] { return cachedCapabilities_; });
        logRefusals(generator->generateRootAgents(organization, *member, spaces, contentTypes,
                                                  cached, onboarding, team));
        log_("generateAgentsMd: root AGENTS.md written");
        cached = onMain([&] { return cachedCapabilities_; });
        logRefusals(generator->writeCapabilityFiles(cached, spaces));
        log_("generateAgentsMd: " + std::to_string(cached.size()) + " capability files written");
        for (const auto& space : spaces)
            logRefusals(generator->generateSpaceAgents(space, contentTypes, {}));
        log_("generateAgentsMd: " + std::to_string(spaces.size()) +
             " space AGENTS.md files written");
    } catch (const Stopping&) {
        throw;
    } catch (const std::exception& e) {
        log_(std::string("generateAgentsMd: ERROR ") + e.what());
    }
}

// ---- file events ----

void AppState::startFileWatcher(const std::filesystem::path& root) {
    auto watcher = services_.fileWatcher;
    if (!watcher || stopping_)
        return;
    std::weak_ptr<AppState> weak = weak_from_this();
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

void AppState::handleFileEvents(const std::vector<desktop::FileChangeEvent>& events,
                                const std::filesystem::path& root, std::stop_token) {
    auto store = services_.localStore;
    if (!store)
        return;
    std::vector<core::LocalFileEvent> changes;
    changes.reserve(events.size());
    for (const auto& event : events)
        changes.push_back({.path = event.path.string(), .kind = localKind(event.type)});
    core::LocalDiscovery(*store, log_)
        .handleFileEvents(std::move(changes), root, [&]() -> std::optional<platform::Uuid> {
            auto organization = onMain([&] { return currentOrg_; });
            if (!organization)
                return std::nullopt;
            return organization->id;
        });

    std::int64_t count = 0;
    try {
        count = static_cast<std::int64_t>(store->fetchDirtyFiles().size());
    } catch (const std::exception&) {
    }
    onMain([&] {
        pendingUploads_ = count;
        publish();
    });
}

}  // namespace tessaline::app
