#pragma once

// The state of the running application: the session, the organisation being
// synced, sync control, AGENTS.md regeneration and the handling of the
// member's file edits. Every field lives on the main thread (the MainQueue);
// every wait (sign-in, network, store, files, generator, cycle) runs on a
// worker thread and comes back to the main thread before it touches a field.

#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/APIClient.h"
#include "api/MembersAPI.h"
#include "app/SessionService.h"
#include "app/TaskRunner.h"
#include "core/agents/ConcreteAgentsGenerator.h"
#include "core/model/CapabilityDefinition.h"
#include "core/model/Organization.h"
#include "core/store/LocalStoreProtocol.h"
#include "core/sync/DiscoveryApplier.h"
#include "core/sync/SyncOrchestrator.h"
#include "desktop/FileChangeEvent.h"
#include "desktop/FileWatcherProtocol.h"
#include "desktop/UpdateManager.h"
#include "platform/log/Log.h"
#include "platform/time/Clock.h"
#include "platform/time/MainQueue.h"

namespace tessaline::app {

struct AppSyncStatus {
    enum class Kind { idle, syncing, error };
    Kind kind = Kind::idle;
    std::string message;  // error only

    static AppSyncStatus idle() { return {}; }
    static AppSyncStatus syncing() { return {Kind::syncing, {}}; }
    static AppSyncStatus error(std::string message) { return {Kind::error, std::move(message)}; }
    friend bool operator==(const AppSyncStatus&, const AppSyncStatus&) = default;
};

// What the menu shows of the session: the real tokens stay with the sign-in
// manager and reach the API client only through it.
struct DisplayAuthState {
    enum class Kind { unauthenticated, authenticated };
    Kind kind = Kind::unauthenticated;
    std::string accessToken;   // "active" when authenticated
    std::string refreshToken;  // "active" when authenticated
    platform::Instant expiresAt{};
    bool isAuthenticated() const { return kind == Kind::authenticated; }
};

class AppState : public std::enable_shared_from_this<AppState> {
  public:
    // What the state controller works with; absent services skip the steps
    // that need them.
    struct Services {
        std::shared_ptr<platform::MainQueue> mainQueue;  // required
        std::shared_ptr<platform::Clock> clock;          // required
        platform::Logger log;                            // the application log (file and "[TVX] ")
        platform::Logger print;                          // standard output only
        std::optional<std::filesystem::path> workspacePath;
        // Set when the configuration lacks a setting: nothing is sent then.
        std::optional<std::string> configurationError;      // full form, for the log
        std::optional<std::string> configurationErrorText;  // for the member
        std::shared_ptr<SessionService> session;
        std::shared_ptr<api::APIClient> apiClient;
        std::shared_ptr<core::SyncOrchestratorProtocol> syncOrchestrator;
        std::shared_ptr<core::LocalStoreProtocol> localStore;
        std::shared_ptr<desktop::FileWatcherProtocol> fileWatcher;
        std::shared_ptr<api::MembersAPI> membersAPI;
        // Makes the update manager at the first restore; absent: none.
        std::function<std::unique_ptr<desktop::UpdateManager>()> makeUpdateManager;
        // Given to each new AGENTS.md generator, so its writes are not taken
        // for the member's edits.
        std::optional<core::AgentsPathSuppression> agentsSuppression;
        // Writes a missing item file again from its stored row
        // (core::MissingFileWriter); throws file errors. Absent: a missing
        // item file is left missing.
        core::DiscoveryApplier::ItemFileWriter writeItemFile;
        // Registration: machine id (absent: host name, then "unknown") and
        // the operating system.
        std::function<std::optional<std::string>()> machineIdentifier;
        std::function<std::optional<std::string>()> hostName;
        std::function<std::string()> operatingSystemInfo;
        // Ends every timed wait (sign-in deadline, sync loop, watcher), so
        // shutdown never waits out a timer; called first by shutdown.
        std::function<void()> stopTimers;
        // Delays of the retries of a restore that did not reach the backend;
        // the last repeats.
        std::vector<platform::Duration> restoreRetryDelays = {
            std::chrono::seconds(5), std::chrono::seconds(30), std::chrono::minutes(2),
            std::chrono::minutes(5)};
    };

    static constexpr platform::Duration kStuckSyncThreshold = std::chrono::seconds(60);
    static constexpr platform::Duration kBusyRetryDelay = std::chrono::seconds(2);
    static constexpr double kPeriodicInterval = 30.0;
    static constexpr std::int64_t kFailuresBeforeExpiry = 3;
    static constexpr std::int64_t kStaleCountsBeforeWarning = 2;
    static constexpr const char* kClientVersion = "1.0.0";

    static std::shared_ptr<AppState> create(Services services);
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // Stops every thread the state controller started (jobs, periodic sync,
    // the watcher); main thread. Afterwards nothing runs.
    void shutdown();

    // ---- published fields (main thread) ----
    const DisplayAuthState& authState() const { return authState_; }
    const AppSyncStatus& syncState() const { return syncState_; }
    const std::optional<core::Organization>& currentOrg() const { return currentOrg_; }
    std::optional<platform::Instant> lastSyncTime() const { return lastSyncTime_; }
    std::int64_t pendingUploads() const { return pendingUploads_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    const std::vector<core::Organization>& availableOrgs() const { return availableOrgs_; }
    const std::optional<std::filesystem::path>& workspacePath() const { return workspacePath_; }
    bool authError() const { return authError_; }
    const std::optional<std::string>& lastUploadError() const { return lastUploadError_; }
    // Called on the main thread after a published field changed.
    void setChangeListener(std::function<void()> listener);

    // ---- other fields, for the menu and tests (main thread) ----
    std::int64_t consecutiveFailures() const { return consecutiveFailures_; }
    std::int64_t stalePendingCount() const { return stalePendingCount_; }
    std::optional<platform::Instant> syncStartedAt() const { return syncStartedAt_; }
    bool periodicSyncRunning() const { return periodicSyncTask_ != nullptr; }
    bool hasRestoredSession() const { return hasRestoredSession_; }
    desktop::UpdateManager* updateManager() const { return updateManager_.get(); }
    const std::vector<core::CapabilityDefinition>& cachedCapabilities() const {
        return cachedCapabilities_;
    }

    // ---- operations (main thread unless said otherwise) ----
    void attemptSessionRestore();
    void signIn();
    void signOut();
    void reSignIn();
    void handleURL(const std::string& url);
    // Any thread: hands the URL to handleURL on the main thread.
    void deliverURL(std::string url);
    void syncNow(int retry);
    void performInitialSync();
    void startPeriodicSync(const platform::Uuid& orgId);
    void startFileWatcher(const std::filesystem::path& root);

    // Blocking, on a worker thread; their field work goes through the main
    // thread. Public for the watcher's handler, the status callback and tests.
    void refreshPendingCount(std::stop_token stop = {});
    void generateAgentsMd(const core::Organization& organization, std::stop_token stop = {});
    void handleFileEvents(const std::vector<desktop::FileChangeEvent>& events,
                          const std::filesystem::path& root, std::stop_token stop = {});
    void handleSyncStatus(const core::SyncStatus& status, std::stop_token stop = {});
    void registerClient(const platform::Uuid& orgId, std::stop_token stop = {});
    // Edits made while the program was not running, marked before the first
    // cycle (core::LocalDiscovery): the watcher reports only what changes
    // from its start.
    void markOfflineEdits(const platform::Uuid& orgId, const std::filesystem::path& root);

  private:
    explicit AppState(Services services);

    // Runs `work` on the main thread and returns its result; from a worker it
    // waits, and throws once the application stops before the work began.
    template <typename F>
    auto onMain(F&& work) -> decltype(work());
    void publish();
    void setAuthenticatedDisplay();
    void runInitialSync(std::stop_token stop);
    void runManualSync(const platform::Uuid& orgId, int retry, std::stop_token stop);
    void runRestore(std::uint64_t generation, std::stop_token stop);
    void runSignIn(std::stop_token stop);
    void scheduleRestoreRetry();
    void cancelPeriodicSync();
    void beginCycle();
    void scheduleBusyRetry();
    void retryBusyRequest();
    bool takeConfigurationError(const char* operation);

    Services services_;
    platform::Logger& log_;
    platform::Logger& print_;
    std::function<void()> changeListener_;

    DisplayAuthState authState_;
    AppSyncStatus syncState_;
    std::optional<core::Organization> currentOrg_;
    std::optional<platform::Instant> lastSyncTime_;
    std::int64_t pendingUploads_ = 0;
    std::optional<std::string> errorMessage_;
    std::vector<core::Organization> availableOrgs_;
    std::optional<std::filesystem::path> workspacePath_;
    bool authError_ = false;
    std::optional<std::string> lastUploadError_;
    std::int64_t stalePendingCount_ = 0;
    std::int64_t consecutiveFailures_ = 0;
    std::optional<platform::Instant> syncStartedAt_;
    std::shared_ptr<core::ConcreteAgentsGenerator> agentsGenerator_;
    std::unique_ptr<desktop::UpdateManager> updateManager_;
    std::vector<core::CapabilityDefinition> cachedCapabilities_;
    std::shared_ptr<std::jthread> periodicSyncTask_;
    bool hasRestoredSession_ = false;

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
    std::int64_t consecutiveAuthFailures_ = 0;
    bool statusHandlerInstalled_ = false;
    // One initial sync at a time; a request meanwhile runs once after it.
    bool initialSyncRunning_ = false;
    bool initialSyncRequested_ = false;
    // Restore retries; a sign-in or sign-out moves the generation on.
    std::uint64_t sessionGeneration_ = 0;
    std::size_t restoreAttempt_ = 0;
    bool stopping_ = false;
    std::stop_source lifetime_;

    TaskRunner tasks_;
    SerialRunner fileEvents_;
};

}  // namespace tessaline::app
