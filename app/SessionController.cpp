/*
 * Drives the member's session from the main thread, with the blocking work done by workers started
 * through runtime_->run. Workers come back through onMain to touch the view, the sync controller
 * and sessionGeneration_. A restore or pending retry holds the value that counter had when it
 * began, and gives way once a sign-in, a sign-out or a completed callback has moved it on. On
 * success the access token goes to the API client before the initial sync starts. A Stopping
 * exception ends a worker quietly, with no message to the member.
 */
#include "app/SessionController.h"

#include <algorithm>

#include "api/RegistrationAPI.h"
#include "app/URLSchemeHandler.h"
#include "platform/error/ErrorDescription.h"

namespace tessaline::app {
namespace {

std::string firstCharacters(const std::string& token) {
    return token.substr(0, 10);
}

}  // namespace

// log_ and print_ are read through the member runtime_, since the parameter is already moved from.
// This relies on runtime_ being declared before them in the class.
SessionController::SessionController(std::shared_ptr<AppRuntime> runtime,
                                     std::shared_ptr<AppViewModel> view,
                                     std::shared_ptr<SyncController> sync)
    : runtime_(std::move(runtime)),
      view_(std::move(view)),
      sync_(std::move(sync)),
      log_(runtime_->log()),
      print_(runtime_->print()) {}

void SessionController::showSignedOut() {
    view_->authState = {};
    view_->publish();
}

// Expects a session: runSignIn and runCallback return early when there is none. Without an API
// client the token is dropped.
void SessionController::passTokenOn() {
    const AppServices& services = runtime_->services();
    std::string token = services.session->getAccessToken();
    if (services.apiClient)
        services.apiClient->setAccessToken(token);
}

// ---- restore ----

void SessionController::attemptSessionRestore() {
    if (hasRestoredSession_ || runtime_->stopping())
        return;
    // Set before the configuration check, so a start that ends in a configuration error uses up
    // the single attempt too.
    hasRestoredSession_ = true;
    const AppServices& services = runtime_->services();
    log_("attemptSessionRestore: starting");
    // Runs ahead of the configuration check, so the update manager starts even when settings for
    // sign-in are missing.
    if (!updateManager_ && services.makeUpdateManager) {
        updateManager_ = services.makeUpdateManager();
        if (updateManager_) {
            updateManager_->start();
            log_("attemptSessionRestore: UpdateManager started");
        }
    }
    if (services.configurationError) {
        log_("attemptSessionRestore: ERROR " + *services.configurationError);
        showSignedOut();
        return;
    }
    std::uint64_t generation = sessionGeneration_;
    runtime_->run([self = shared_from_this(), generation](std::stop_token stop) {
        self->runRestore(generation, stop);
    });
}

void SessionController::runRestore(std::uint64_t generation, std::stop_token) {
    const AppServices& services = runtime_->services();
    try {
        // Two try blocks, because the handler for std::exception calls onMain, which may throw
        // Stopping. An exception leaving a handler is not caught by its siblings, so the outer
        // block takes it.
        try {
            auto result = services.session ? services.session->restoreSession()
                                           : SessionService::RestoreResult::nothingStored;
            // refused and nothingStored are treated alike, as signed out with no retry; notReached
            // alone leads to another attempt.
            bool restored = result == SessionService::RestoreResult::restored;
            log_(std::string("attemptSessionRestore: restored=") + (restored ? "true" : "false"));
            if (!restored) {
                if (result == SessionService::RestoreResult::notReached) {
                    runtime_->onMain([&] {
                        if (generation == sessionGeneration_)
                            scheduleRestoreRetry();
                    });
                    return;
                }
                log_("attemptSessionRestore: no session to restore");
                runtime_->onMain([&] {
                    if (generation == sessionGeneration_)
                        showSignedOut();
                });
                return;
            }
            if (services.session) {
                std::string token = services.session->getAccessToken();
                log_("attemptSessionRestore: got token (" + firstCharacters(token) + "...)");
                if (services.apiClient)
                    services.apiClient->setAccessToken(token);
            }
            // The generation is compared on the main thread, where signIn and signOut change it,
            // so it cannot move between the check and showAuthenticated. A stale restore leaves
            // the view alone and starts no sync.
            bool current = runtime_->onMain([&] {
                if (generation != sessionGeneration_)
                    return false;
                restoreAttempt_ = 0;
                view_->showAuthenticated(runtime_->now());
                return true;
            });
            if (!current)
                return;
            log_("attemptSessionRestore: authenticated — starting sync");
            runtime_->onMain([&] { sync_->performInitialSync(); });
        } catch (const Stopping&) {
            throw;
        } catch (const std::exception& e) {
            log_(std::string("attemptSessionRestore: ERROR ") + e.what());
            runtime_->onMain([&] {
                if (generation == sessionGeneration_)
                    showSignedOut();
            });
        }
    } catch (const Stopping&) {
    }
}

void SessionController::scheduleRestoreRetry() {
    const auto& delays = runtime_->services().restoreRetryDelays;
    // An empty list means no retries, and returning here also keeps delays.size() - 1 below from
    // wrapping round.
    if (delays.empty() || runtime_->stopping())
        return;
    // The last delay repeats once the list is used up: with 5 s and 30 s, attempts 0, 1 and 2 wait
    // 5 s, 30 s and 30 s.
    platform::Duration delay = delays[std::min(restoreAttempt_, delays.size() - 1)];
    ++restoreAttempt_;
    log_("attemptSessionRestore: backend not reached — retrying in " +
         std::to_string(wholeSeconds(delay)) + "s");
    std::uint64_t generation = sessionGeneration_;
    // Weak, so a waiting retry does not keep the controller alive. The checks are repeated when
    // the delay is over, because shutdown, sign-in or sign-out may have come in between.
    std::weak_ptr<SessionController> weak = weak_from_this();
    runtime_->services().mainQueue->postAfter(delay, [weak, generation] {
        auto self = weak.lock();
        if (!self || self->runtime_->stopping() || generation != self->sessionGeneration_)
            return;
        self->runtime_->run(
            [self, generation](std::stop_token stop) { self->runRestore(generation, stop); });
    });
}

// ---- sign-in and out ----

bool SessionController::takeConfigurationError(const char* operation) {
    const AppServices& services = runtime_->services();
    if (!services.configurationError)
        return false;
    // The view gets the readable text when there is one and the raw error otherwise; the printed
    // line carries the raw error in both cases. Setting errorMessage here also makes the
    // dereference for inform valid.
    view_->errorMessage = services.configurationErrorText.value_or(*services.configurationError);
    print_(std::string("[TVX] ") + operation + *services.configurationError);
    view_->publish();
    // The member asked for something that cannot happen: told why, and which
    // settings would make it work.
    if (services.inform)
        services.inform("Cannot Sign In", *view_->errorMessage);
    return true;
}

void SessionController::signIn() {
    if (runtime_->stopping() || takeConfigurationError("Login error: "))
        return;
    // Moved on before login, so a pending restore retry is dropped even if this sign-in then
    // fails.
    ++sessionGeneration_;
    runtime_->run([self = shared_from_this()](std::stop_token stop) { self->runSignIn(stop); });
}

void SessionController::runSignIn(std::stop_token) {
    auto session = runtime_->services().session;
    if (!session)
        return;
    try {
        try {
            session->login();
            // login can return without throwing and without a session; the view then stays as it
            // was, with no error message.
            if (!session->isAuthenticated())
                return;
            passTokenOn();
            runtime_->onMain([&] {
                // Moved on a second time, because a restore begun while login was blocking would
                // hold the value set by signIn and could still change the view.
                ++sessionGeneration_;
                view_->showAuthenticated(runtime_->now());
                print_("[TVX] AppState updated: authenticated");
                sync_->performInitialSync();
            });
        } catch (const Stopping&) {
            throw;
        } catch (const std::exception& e) {
            std::string description = platform::describeError(e);
            runtime_->onMain([&] {
                view_->errorMessage = description;
                view_->publish();
            });
            print_(std::string("[TVX] Login error: ") + e.what());
        }
    } catch (const Stopping&) {
    }
}

void SessionController::signOut() {
    if (runtime_->stopping())
        return;
    // The periodic sync and pending restores are ended here on the main thread; the view is reset
    // later, once the worker has signed the session out and cleared the token.
    sync_->cancelPeriodicSync();
    ++sessionGeneration_;
    runtime_->run([self = shared_from_this()](std::stop_token) {
        const AppServices& services = self->runtime_->services();
        try {
            if (services.session) {
                // A failure here is swallowed so that the token is still cleared and the view
                // still reset.
                try {
                    services.session->signOut();
                } catch (const std::exception&) {
                }
            }
            if (services.apiClient)
                services.apiClient->clearAccessToken();
            self->runtime_->onMain([&] {
                self->view_->authState = {};
                self->view_->currentOrg.reset();
                self->sync_->record(SyncCycleState::SignedOut{});
            });
        } catch (const Stopping&) {
        }
    });
}

void SessionController::reSignIn() {
    sync_->record(SyncCycleState::SigningInAgain{});
    sync_->cancelPeriodicSync();
    signIn();
}

// ---- URLs ----

void SessionController::handleURL(const std::string& url) {
    if (runtime_->stopping())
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
            sync_->syncNow(0);
            return;
        case Kind::authCallback:
            break;
    }
    const AppServices& services = runtime_->services();
    // Handled apart from takeConfigurationError: the message carries a prefix, as in "Sign in
    // failed: set SUPABASE_URL", and inform is not called.
    if (services.configurationError) {
        view_->errorMessage = "Sign in failed: " + services.configurationErrorText.value_or(
                                                       *services.configurationError);
        view_->publish();
        return;
    }
    runtime_->run([self = shared_from_this(), url = action.value](std::stop_token stop) {
        self->runCallback(url, stop);
    });
}

// Finishes a sign-in from the callback URL as runSignIn does from login. Here the generation moves
// on after success alone, so a callback that fails leaves a pending restore retry in force.
void SessionController::runCallback(const std::string& url, std::stop_token) {
    auto session = runtime_->services().session;
    if (!session)
        return;
    try {
        try {
            session->handleCallback(url);
            if (!session->isAuthenticated())
                return;
            passTokenOn();
            runtime_->onMain([&] {
                ++sessionGeneration_;
                view_->showAuthenticated(runtime_->now());
                sync_->performInitialSync();
            });
        } catch (const Stopping&) {
            throw;
        } catch (const std::exception& e) {
            std::string description = platform::describeError(e);
            runtime_->onMain([&] {
                view_->errorMessage = "Sign in failed: " + description;
                view_->publish();
            });
        }
    } catch (const Stopping&) {
    }
}

void SessionController::deliverURL(std::string url) {
    // The weak pointer lets the controller go while the URL waits in the queue; the URL is then
    // dropped.
    std::weak_ptr<SessionController> weak = weak_from_this();
    runtime_->services().mainQueue->post([weak, url = std::move(url)] {
        if (auto self = weak.lock())
            self->handleURL(url);
    });
}

// ---- registration ----

std::optional<platform::Uuid> SessionController::registerClient(const platform::Uuid& orgId,
                                                                std::stop_token) {
    const AppServices& services = runtime_->services();
    auto api = services.apiClient;
    if (!api)
        return std::nullopt;
    std::optional<std::string> machineId;
    if (services.machineIdentifier)
        machineId = services.machineIdentifier();
    // The host name is asked for when no identifier was obtained; with neither, the machine
    // registers as "unknown".
    if (!machineId && services.hostName)
        machineId = services.hostName();
    std::string id = machineId.value_or("unknown");
    std::optional<std::string> osInfo;
    if (services.operatingSystemInfo)
        osInfo = services.operatingSystemInfo();
    try {
        api::ClientRegistration registration =
            api::RegistrationAPI(api).register_(orgId, id, kClientVersion, osInfo);
        log_("registerClient: registered successfully (machineId=" + id + ")");
        return registration.userId;
    } catch (const std::exception& e) {
        log_(std::string("registerClient: failed (non-blocking): ") + e.what());
        return std::nullopt;
    }
}

}  // namespace tessaline::app
