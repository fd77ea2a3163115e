#pragma once

// What the controllers of the running application work with; absent services
// skip the steps that need them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/APIClient.h"
#include "api/MembersAPI.h"
#include "app/SessionService.h"
#include "core/agents/ConcreteAgentsGenerator.h"
#include "core/store/LocalStoreProtocol.h"
#include "core/sync/DiscoveryApplier.h"
#include "core/sync/SyncOrchestrator.h"
#include "desktop/FileWatcherProtocol.h"
#include "desktop/UpdateManager.h"
#include "platform/log/Log.h"
#include "platform/time/Clock.h"
#include "platform/time/MainQueue.h"
#include "platform/time/Scheduler.h"
#include "platform/time/WorkerPool.h"

namespace tessaline::app {

struct AppServices {
    std::shared_ptr<platform::MainQueue> mainQueue;  // required
    std::shared_ptr<platform::Clock> clock;          // required
    // Required, the parts of the program's executor: the scheduler times the
    // periodic sync, the pool runs the jobs (sign-in, restore, cycles, file
    // events, the guide).
    std::shared_ptr<platform::Scheduler> scheduler;
    std::shared_ptr<platform::WorkerPool> workers;
    platform::Logger log;    // the application log (file and "[TVX] ")
    platform::Logger print;  // standard output only
    std::optional<std::filesystem::path> workspacePath;
    // Set when the configuration lacks a setting: nothing is sent then.
    std::optional<std::string> configurationError;      // full form, for the log
    std::optional<std::string> configurationErrorText;  // for the member
    // An alert that only informs: title and text. Absent: none.
    std::function<void(const std::string& title, const std::string& text)> inform;
    std::shared_ptr<SessionService> session;
    std::shared_ptr<api::APIClient> apiClient;
    std::shared_ptr<core::SyncOrchestratorProtocol> syncOrchestrator;
    std::shared_ptr<core::LocalStoreProtocol> localStore;
    std::shared_ptr<desktop::FileWatcherProtocol> fileWatcher;
    std::shared_ptr<api::MembersAPI> membersAPI;
    // Makes the update manager at the first restore; absent: none.
    std::function<std::unique_ptr<desktop::UpdateManager>()> makeUpdateManager;
    // Given to each new AGENTS.md generator, so its writes are not taken for
    // the member's edits.
    std::optional<core::AgentsPathSuppression> agentsSuppression;
    // Writes a missing item file again from its stored row
    // (core::MissingFileWriter); throws file errors. Absent: a missing item
    // file is left missing.
    core::DiscoveryApplier::ItemFileWriter writeItemFile;
    // Finishes the moves of renamed spaces' folders that the store records
    // for the organisation (a kill may have stopped one), hidden from the
    // watcher; throws what the store throws. Absent: none are finished here.
    std::function<void(const platform::Uuid& orgId, const std::filesystem::path& root)>
        finishSpaceFolderMoves;
    // Announces the member's files a move of the organisation's folder set
    // aside as conflict copies, as the engine announces its own; never
    // throws. Absent: none are announced.
    std::function<void(std::int64_t count)> announceConflicts;
    // Registration: machine id (absent: host name, then "unknown") and the
    // operating system.
    std::function<std::optional<std::string>()> machineIdentifier;
    std::function<std::optional<std::string>()> hostName;
    std::function<std::string()> operatingSystemInfo;
    // Ends every timed wait (sign-in deadline, periodic sync, watcher), so
    // shutdown never waits out a timer; called first by shutdown.
    std::function<void()> stopTimers;
    // Delays of the retries of a restore that did not reach the backend; the
    // last repeats.
    std::vector<platform::Duration> restoreRetryDelays = {
        std::chrono::seconds(5), std::chrono::seconds(30), std::chrono::minutes(2),
        std::chrono::minutes(5)};
};

}  // namespace tessaline::app
