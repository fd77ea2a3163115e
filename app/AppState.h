/*
 * Puts one object in front of the controllers: reads come from the view model or a controller, and
 * operations are forwarded to the session, sync or guide controller. The constructor builds the
 * runtime first and the session last, because the sync takes the guide and the session takes the
 * sync. Shutdown begins the stop in the runtime, then stops the sync, the jobs and the session, in
 * that order. A second shutdown returns at once, since the runtime is already stopping.
 */
#pragma once

// The running application: one view model the menu reads and the controllers
// that write it (session, sync, AGENTS.md guides), wired here over their
// shared runtime. Main thread unless said otherwise.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/AppRuntime.h"
#include "app/AppServices.h"
#include "app/AppViewModel.h"
#include "app/GuideController.h"
#include "app/SessionController.h"
#include "app/SyncController.h"

namespace tessaline::app {

class AppState {
  public:
    using Services = AppServices;

    // These constants repeat the controllers' values by reference to them, so a change is made in
    // the controller and cannot drift from what callers read here.
    static constexpr platform::Duration kStuckSyncThreshold = SyncController::kStuckSyncThreshold;
    static constexpr platform::Duration kBusyRetryDelay = SyncController::kBusyRetryDelay;
    static constexpr platform::Duration kPeriodicInterval = SyncController::kPeriodicInterval;
    static constexpr std::int64_t kFailuresBeforeExpiry = SyncController::kFailuresBeforeExpiry;
    static constexpr std::int64_t kStaleCountsBeforeWarning =
        SyncController::kStaleCountsBeforeWarning;
    static constexpr const char* kClientVersion = SessionController::kClientVersion;

    static std::shared_ptr<AppState> create(Services services);
    // Runs shutdown, which waits for the jobs, so the last reference has to be released on the
    // main thread.
    ~AppState();
    // A copy would share the controllers through its pointers, and destroying either object would
    // shut down both.
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // Stops every job, timer and watcher the controllers started; main
    // thread. Afterwards nothing runs.
    void shutdown();

    // What the menu shows.
    const AppViewModel& view() const { return *view_; }

    // ---- the view model's fields ----
    const DisplayAuthState& authState() const { return view_->authState; }
    // Like the other accessors that return a reference, this one shows the live field: a later
    // change by a controller is visible through it. Copy the value to keep it.
    const AppSyncStatus& syncState() const { return view_->syncState; }
    const std::optional<core::Organization>& currentOrg() const { return view_->currentOrg; }
    std::optional<platform::Instant> lastSyncTime() const { return view_->lastSyncTime; }
    std::int64_t pendingUploads() const { return view_->pendingUploads; }
    const std::optional<std::string>& errorMessage() const { return view_->errorMessage; }
    const std::vector<core::Organization>& availableOrgs() const { return view_->availableOrgs; }
    const std::optional<std::filesystem::path>& workspacePath() const {
        return view_->workspacePath;
    }
    bool authError() const { return view_->authError; }
    const std::optional<std::string>& lastUploadError() const { return view_->lastUploadError; }
    // Called on the main thread after a field of the view model changed.
    void setChangeListener(std::function<void()> listener) {
        // Replaces the earlier listener; an empty function turns the notifications off.
        view_->setChangeListener(std::move(listener));
    }

    // ---- other fields, for the menu and tests ----
    std::int64_t consecutiveFailures() const { return sync_->consecutiveFailures(); }
    std::int64_t stalePendingCount() const { return sync_->stalePendingCount(); }
    std::optional<platform::Instant> syncStartedAt() const { return sync_->syncStartedAt(); }
    bool periodicSyncRunning() const { return sync_->periodicSyncRunning(); }
    bool periodicSyncWaiting() const { return sync_->periodicSyncWaiting(); }
    bool hasRestoredSession() const { return session_->hasRestoredSession(); }
    // The pointer is borrowed from the session controller and must not be deleted by the caller.
    desktop::UpdateManager* updateManager() const { return session_->updateManager(); }
    const std::vector<core::CapabilityDefinition>& cachedCapabilities() const {
        return guide_->cachedCapabilities();
    }

    // ---- operations ----
    void attemptSessionRestore() { session_->attemptSessionRestore(); }
    void signIn() { session_->signIn(); }
    void signOut() { session_->signOut(); }
    void reSignIn() { session_->reSignIn(); }
    void handleURL(const std::string& url) { session_->handleURL(url); }
    // Any thread.
    void deliverURL(std::string url) { session_->deliverURL(std::move(url)); }
    void syncNow(int retry) { sync_->syncNow(retry); }
    void performInitialSync() { sync_->performInitialSync(); }

    // Blocking, on a worker thread.
    void refreshPendingCount(std::stop_token stop = {}) { sync_->refreshPendingCount(stop); }
    // A default stop token belongs to no stop source, so a call without one cannot be asked to
    // stop through it.
    void generateAgentsMd(const core::Organization& organization, std::stop_token stop = {}) {
        guide_->generateAgentsMd(organization, stop);
    }
    void handleFileEvents(const std::vector<desktop::FileChangeEvent>& events,
                          const std::filesystem::path& root, std::stop_token stop = {}) {
        sync_->handleFileEvents(events, root, stop);
    }
    void handleSyncStatus(const core::SyncStatus& status, std::stop_token stop = {}) {
        sync_->handleSyncStatus(status, stop);
    }
    // Takes the same two steps as the callback the constructor gives the sync: register the
    // machine, then pass the result to the guide.
    void registerClient(const platform::Uuid& orgId, std::stop_token stop = {}) {
        guide_->useSignedInUser(session_->registerClient(orgId, stop));
    }
    void markOfflineEdits(const platform::Uuid& orgId, const std::filesystem::path& root) {
        sync_->markOfflineEdits(orgId, root);
    }

  private:
    explicit AppState(Services services);

    // Members are initialised in this order, and the guide's initialiser already uses the runtime,
    // so the runtime must stay first.
    std::shared_ptr<AppRuntime> runtime_;
    std::shared_ptr<AppViewModel> view_;
    std::shared_ptr<GuideController> guide_;
    std::shared_ptr<SyncController> sync_;
    // The sync's registration callback reaches the session through a weak pointer, so the sync
    // does not keep it alive; once the session is gone, that callback does nothing.
    std::shared_ptr<SessionController> session_;
};

}  // namespace tessaline::app
