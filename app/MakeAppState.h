#pragma once

// Builds and wires every component of the running application, once, on the
// main thread: sign-in, the API client, the store (recovered only when it is
// unusable), the workspace, the watcher, the sync engine and its
// orchestrator, and the AppState that holds them. Everything a test replaces
// comes in through AppEnvironment.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/AppState.h"
#include "app/Config.h"
#include "core/store/SQLiteLocalStore.h"
#include "core/sync/ConcreteSyncEngine.h"
#include "desktop/UpdateManager.h"
#include "desktop/UpdatePrompt.h"
#include "platform/http/HttpSession.h"
#include "platform/log/Log.h"
#include "platform/time/Clock.h"
#include "platform/time/Executor.h"
#include "platform/time/MainQueue.h"

namespace tessaline::app {

// The service the member's sign-in tokens are kept under in the secret store.
inline constexpr const char* kKeychainService = "com.brask.tessaline-client";

struct AppEnvironment {
    std::filesystem::path home;
    std::shared_ptr<platform::MainQueue> mainQueue;
    std::shared_ptr<platform::Clock> clock = platform::systemClock();
    // Required: the one owner of the application's threads, made by the
    // start-up code (tests: one over a manual scheduler), which holds it
    // too: a state whose last reference goes inside one of its own jobs must
    // not take that job's pool along. Its pool runs
    // every job and the scheduler's loop; its scheduler times the sync loop,
    // the watcher, the sign-in and the generator's releases. The state's
    // shutdown stops it.
    std::shared_ptr<platform::Executor> executor;
    Config config = Config::process();
    // Opens the sign-in page in the browser; throws when it cannot.
    std::function<void(const std::string& url)> openURL = openURLInDesktop;
    // A fatal alert: title and text. Default: printed.
    std::function<void(const std::string& title, const std::string& text)> alert;
    // An alert that only informs (one "OK"): title and text. Default: printed.
    std::function<void(const std::string& title, const std::string& text)> inform;
    // The sign-in manager over the configuration; absent: the browser
    // sign-in with the secret store.
    std::function<std::shared_ptr<SessionService>(const Config&, const AppEnvironment&)>
        makeSession;
    // Where printed lines go (standard output).
    std::shared_ptr<platform::LogSink> printed = platform::standardOutputLogSink();
    // Whether the update feed is checked.
    bool checkForUpdates = true;
    // The update feed: a fixed address of its own, not the backend of
    // `config`; empty when none is known, and then none is checked.
    std::string updateFeedURL = desktop::UpdateManager::defaultFeedURL();
    // Where the outcome of a check the member asked for goes; absent: printed.
    std::shared_ptr<desktop::UpdatePrompt> updatePrompt;
    // The time-outs of every request to the service's functions; absent: the
    // API client's own.
    std::optional<platform::HttpTimeouts> apiTimeouts;
    // How long the watcher's event source collects file events before it
    // delivers them; absent: its own.
    std::optional<std::chrono::milliseconds> watcherLatency;
    // The machine-id files that identify this machine to the service.
    std::vector<std::filesystem::path> machineIdFiles = {"/etc/machine-id",
                                                         "/var/lib/dbus/machine-id"};

    // xdg-open with the URL as its one argument, no shell in between.
    static void openURLInDesktop(const std::string& url);
};

// The store at `path`. A database that cannot be used (corrupt, not a
// database, a migration that fails on its content; a link, no regular file or
// another user's file, of which the entry itself is moved) is moved aside with
// its companions as "<name>.corrupt-<UTC time><suffix>" and a fresh one opened;
// any other failure (busy, locked, permissions, full disk, a file system that
// gives every new file an owner that is not the member's, ...) touches no
// file. Null after the fatal alert.
std::shared_ptr<core::SQLiteLocalStore> openLocalStore(
    const std::filesystem::path& path, const std::shared_ptr<platform::Clock>& clock,
    const platform::Logger& print,
    const std::function<void(const std::string&, const std::string&)>& alert);

// Null when the store cannot be opened (the alert has been shown); the
// program then exits with 1. Otherwise the session restore is posted to the
// main queue.
std::shared_ptr<AppState> makeAppState(AppEnvironment environment);

// Writes a missing item file again from its stored row through the engine
// (core::MissingFileWriter).
core::DiscoveryApplier::ItemFileWriter itemFileWriter(
    std::shared_ptr<core::ConcreteSyncEngine> engine);

}  // namespace tessaline::app
