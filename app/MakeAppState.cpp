/*
 * Builds the application's object graph from one AppEnvironment and opens the local database,
 * setting an unusable one aside first. Construction runs from the bottom up: session and API
 * client, then the store, then the watcher and sync engine, and last the AppState that receives
 * them all as services. A missing configuration value leaves session and client null but does not
 * stop the start, whereas a store that cannot be opened does. Closures handed to the services keep
 * the engine, store and executor alive, but refer to the watcher and the state only weakly.
 */
#include "app/MakeAppState.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "api/MembersAPI.h"
#include "app/AppLog.h"
#include "app/AuthManagerSession.h"
#include "app/ChildProcess.h"
#include "app/CloudSyncOperations.h"
#include "app/MachineInfo.h"
#include "app/Version.h"
#include "core/sync/AttachmentSyncEngine.h"
#include "core/sync/ConcreteSyncEngine.h"
#include "core/sync/MissingFileWriter.h"
#include "core/sync/SyncSupport.h"
#include "core/workspace/AttachmentManager.h"
#include "core/workspace/ConcreteWorkspaceManager.h"
#include "core/workspace/WorkspacePaths.h"
#include "desktop/ConcreteFSEventsWatcher.h"
#include "desktop/UpdateManager.h"
#include "platform/error/ErrorDescription.h"
#include "platform/fs/FileDescriptor.h"
#include "platform/fs/StaleTemporaryFiles.h"
#include "platform/sqlite/DatabaseError.h"
#include "platform/time/Executor.h"

namespace tessaline::app {
namespace {

constexpr const char* kDatabaseAlertTitle = "Database Error";
// Ends with an open "Error: " because openLocalStore appends the description of the error.
constexpr const char* kDatabaseAlertText =
    "Tessaline could not open its local database. Please restart the app or contact "
    "support.\n\nError: ";

// No restart helps here, and nothing was lost: the member needs to hear what
// the file system does and what to change.
std::string fileSystemAlertText(const platform::FileSystemOwnerError& error) {
    // The effective user id appears twice in the text: as the owner that was expected, and as the
    // uid= value to mount with.
    const std::string member = std::to_string(::geteuid());
    return "Tessaline cannot keep its local database in " + error.folder() +
           ": the file system there reports the files Tessaline makes as owned by user " +
           std::to_string(error.reportedOwner()) + ", not by you (user " + member +
           "), and Tessaline does not use a private file that belongs to another user. "
           "Nothing was moved aside or deleted.\n\nKeep the Tessaline folder on a disk that "
           "reports your files as yours, or mount this one with your user id (uid=" +
           member + ").";
}

// Whether a failed open says the file itself is unusable, so that moving it
// aside and starting afresh is the remedy. Everything that may pass (busy,
// locked, I/O, permissions, read-only, full, cannot open) is not: the file
// may be fine and hold edits not yet uploaded.
bool isUnusableDatabase(const std::exception& error) {
    // The order of these tests matters: the two that answer false come before the broader ones, so
    // an error that also matches a later test still leaves the files in place.
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&error) != nullptr)
        return false;
    // A link, another user's file or no regular file where the store belongs
    // is set aside (the entry itself, never what a link leads to); unless the
    // file system gives every file made there another owner, a fresh one too.
    if (dynamic_cast<const platform::FileSystemOwnerError*>(&error) != nullptr)
        return false;
    if (dynamic_cast<const platform::RefusedDatabaseFileError*>(&error) != nullptr)
        return true;
    const auto* database = dynamic_cast<const platform::DatabaseError*>(&error);
    if (database == nullptr)
        return true;  // a migration that fails on what the file holds
    // Must come before the switch. The primary code of this extended code is SQLITE_CANTOPEN,
    // which the switch takes for a passing failure, so a link would otherwise never be set aside.
    if (database->extendedResultCode() == SQLITE_CANTOPEN_SYMLINK)
        return true;
    // A code not listed here counts as unusable and gets the database moved. A failure that may
    // pass therefore has to be named among the false cases for the file to stay where it is.
    switch (database->resultCode()) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return true;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_IOERR:
        case SQLITE_PERM:
        case SQLITE_READONLY:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_NOMEM:
        case SQLITE_INTERRUPT:
        case SQLITE_ABORT:
        case SQLITE_PROTOCOL:
        case SQLITE_AUTH:
        case SQLITE_NOLFS:
            return false;
        default:
            return true;  // a migration statement failing on the file's schema
    }
}

// Makes a timestamp without colons or spaces for use in a file name. Flooring drops fractions of a
// second, and subtracting the whole days leaves the time of day: 09:05:07.8 ends up as T090507Z.
std::string compactUTC(platform::Instant instant) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(instant);
    auto days = std::chrono::floor<std::chrono::days>(seconds);
    std::chrono::year_month_day date(days);
    std::chrono::hh_mm_ss time(seconds - days);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                  int(time.minutes().count()), int(time.seconds().count()));
    return text;
}

// A file that does not begin with SQLite's header is no database; telling so
// before SQLite opens it keeps its companions as they were, since opening
// resets a write-ahead log it cannot match.
bool lacksDatabaseHeader(const std::filesystem::path& path) {
    // Never through a link, nor waiting on a pipe: the store's own open
    // refuses those.
    platform::FileDescriptor fd(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    // A file that cannot be opened, a missing one included, is not judged here. The store's own
    // open then creates it or reports the real reason.
    if (!fd)
        return false;
    std::array<char, 16> header{};
    std::size_t got = 0;
    // One read may return fewer bytes than asked for, so reading goes on until 16 bytes are there
    // or the file ends. An interrupted read is repeated; any other error ends the loop with what
    // has arrived so far.
    while (got < header.size()) {
        const ssize_t count = ::read(fd.get(), header.data() + got, header.size() - got);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        got += static_cast<std::size_t>(count);
    }
    if (got == 0)
        return false;  // an empty file is a new database
    // The length is given because the header's 16th byte is a zero; without it the view would stop
    // at 15 characters and match no real database.
    static constexpr std::string_view kHeader("SQLite format 3\0", 16);
    // The view covers only the bytes read, so a file of 1 to 15 bytes differs in length from the
    // header and counts as no database, even if those bytes agree with its start.
    return std::string_view(header.data(), got) != kHeader;
}

}  // namespace

void AppEnvironment::openURLInDesktop(const std::string& url) {
    // The function type of AppEnvironment::openURL returns nothing, so an exception is the way a
    // failure reaches the caller.
    if (!exitedCleanly(startProgram({"xdg-open", url})))
        throw std::runtime_error("xdg-open could not open the sign-in page");
}

// Makes at most two attempts. The first failure is sorted by isUnusableDatabase: either it ends
// the call with every file in place, or the files are moved and a second attempt starts on an
// empty path. A second failure is final, whatever its kind.
std::shared_ptr<core::SQLiteLocalStore> openLocalStore(
    const std::filesystem::path& path, const std::shared_ptr<platform::Clock>& clock,
    const platform::Logger& print,
    const std::function<void(const std::string&, const std::string&)>& alert) {
    // Logs the error, shows the alert if there is one, and returns null in every case, so a
    // failing path can simply return its result.
    auto fatal = [&](const std::exception& error) -> std::shared_ptr<core::SQLiteLocalStore> {
        print(std::string("[TVX] FATAL: Cannot recover local database: ") + error.what());
        if (!alert)
            return nullptr;
        if (const auto* fileSystem = dynamic_cast<const platform::FileSystemOwnerError*>(&error))
            alert(kDatabaseAlertTitle, fileSystemAlertText(*fileSystem));
        else
            alert(kDatabaseAlertTitle, kDatabaseAlertText + platform::describeError(error));
        return nullptr;
    };
    try {
        // Thrown inside the try block, so a wrong header takes the same route as SQLite's own
        // finding: SQLITE_NOTADB counts as unusable, and the files are moved aside.
        if (lacksDatabaseHeader(path))
            throw platform::DatabaseError(SQLITE_NOTADB, "file is not a database");
        auto store = std::make_shared<core::SQLiteLocalStore>(path.string(), clock);
        print("[TVX] Local store opened at: " + path.string());
        return store;
    } catch (const std::exception& error) {
        print(std::string("[TVX] ERROR: Failed to open local store: ") + error.what());
        // Leaves before the first rename, which is what keeps a busy or unreadable database
        // untouched.
        if (!isUnusableDatabase(error))
            return fatal(error);
    }
    // The files open together, so they move together, and nothing is
    // deleted: the old database may still hold edits worth rescuing. A journal
    // left beside a fresh database would be played into it.
    std::string aside = path.string() + ".corrupt-" + compactUTC(clock->now());
    // The empty suffix stands for the database itself. All four names share one timestamp, taken
    // before the loop, so the moved files still match each other and can be opened together later.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::filesystem::path from = path.string() + suffix;
        std::error_code error;
        // Looks at the entry itself and does not follow a link, so a link whose target is gone
        // still counts as present and is moved. Companions that do not exist are skipped.
        if (!std::filesystem::exists(std::filesystem::symlink_status(from, error)))
            continue;
        std::filesystem::path to = aside + suffix;
        std::filesystem::rename(from, to, error);
        // Stops at the first failed move. Going on would open a fresh database beside a journal or
        // log that belongs to the old one.
        if (error)
            return fatal(std::filesystem::filesystem_error("cannot move the database aside", from,
                                                           to, error));
        print("[TVX] Moved unusable database aside: " + to.string());
    }
    try {
        auto store = std::make_shared<core::SQLiteLocalStore>(path.string(), clock);
        print("[TVX] Local store recovered with a fresh database at: " + path.string());
        return store;
    } catch (const std::exception& error) {
        return fatal(error);
    }
}

core::DiscoveryApplier::ItemFileWriter itemFileWriter(
    std::shared_ptr<core::ConcreteSyncEngine> engine) {
    return core::MissingFileWriter(std::move(engine));
}

// The steps depend on each other's results, so their order is fixed: the store before the engine,
// the engine before the orchestrator, and all of them before the state. A null result comes only
// from the store; a missing executor throws instead.
std::shared_ptr<AppState> makeAppState(AppEnvironment environment) {
    auto clock = environment.clock;
    // The one owner of the application's threads: its pool runs the jobs and
    // the scheduler's loop; shutdown stops it first (through stopTimers).
    auto executor = environment.executor;
    // Checked first because the scheduler and the worker pool used further down both come from it.
    if (!executor)
        throw std::invalid_argument("makeAppState needs the program's executor");
    auto scheduler = executor->scheduler();
    platform::Logger print = makePrintLogger(environment.printed);
    auto alert = environment.alert;
    // The fallback captures its own copy of the logger, so it still works after this function has
    // returned.
    if (!alert) {
        alert = [print](const std::string& title, const std::string& text) {
            print(title + ": " + text);
        };
    }
    auto inform = environment.inform;
    if (!inform) {
        inform = [print](const std::string& title, const std::string& text) {
            print(title + ": " + text);
        };
    }
    // Refers into the by-value parameter, so it is valid only within this function; closures that
    // outlive the call must copy what they need.
    const Config& config = environment.config;
    // When a value is missing, session and apiClient stay null and the rest is still built. The
    // error travels to the state through the services further down.
    auto missing = config.missing();

    std::shared_ptr<SessionService> session;
    if (!missing) {
        // A factory in the environment replaces the browser sign-in entirely; its result is taken
        // as it is, and the client setup below allows for null.
        if (environment.makeSession) {
            session = environment.makeSession(config, environment);
        } else {
            desktop::AuthManager::Options options;
            options.openURL = environment.openURL;
            options.clock = clock;
            options.scheduler = scheduler;
            // The configuration values are dereferenced without a check of their own; the test of
            // `missing` around this block is what permits it.
            session = std::make_shared<AuthManagerSession>(std::make_shared<desktop::AuthManager>(
                *config.supabaseURL, *config.supabaseAnonKey, kKeychainService, options));
        }
    }

    const core::WorkspacePaths paths = core::WorkspacePaths::ofHome(environment.home);
    const std::filesystem::path& root = paths.root();

    std::shared_ptr<api::APIClient> apiClient;
    if (!missing) {
        api::APIClient::Options options{.log = makePrintLogger(environment.printed)};
        if (environment.apiTimeouts)
            options.timeouts = *environment.apiTimeouts;
        apiClient = std::make_shared<api::APIClient>(*config.functionsBaseURL(), options);
        if (session) {
            // The client calls this with the token that was rejected and gets the session's
            // replacement. The closure holds the session, which therefore lives at least as long
            // as the handler.
            apiClient->setTokenRefreshHandler([session](const std::string& rejectedToken) {
                return session->accessTokenAfterRejection(rejectedToken);
            });
        }
    }

    std::error_code ignored;
    // The outcome is not examined here. Whether the start can go on is decided by openLocalStore
    // below.
    std::filesystem::create_directories(root, ignored);
    // A write cut short by a crash leaves its temporary file behind; only
    // ones old enough that no write in flight (an agent's) can own them go.
    for (const auto& removed : platform::removeStaleTemporaryFiles(root))
        print("[TVX] Removed an interrupted write's temporary file: " + removed.string());

    // Opened before the watcher, engine and orchestrator exist, so a failure returns without any
    // of them having been created.
    auto store = openLocalStore(paths.store(), clock, print, alert);
    if (!store)
        return nullptr;

    auto workspaceManager = std::make_shared<core::ConcreteWorkspaceManager>(root);
    desktop::FSEventsWatcherOptions watcherOptions{.scheduler = scheduler, .clock = clock};
    if (environment.watcherLatency)
        watcherOptions.latency = *environment.watcherLatency;
    auto watcher = std::make_shared<desktop::ConcreteFSEventsWatcher>(watcherOptions);
    auto attachmentManager = std::make_shared<core::AttachmentManager>(root);
    // The two closures below are copied into both the engine's dependencies and the state's
    // services. Holding the watcher weakly keeps those copies from prolonging its life, and a call
    // made after it is gone does nothing.
    std::weak_ptr<desktop::ConcreteFSEventsWatcher> weakWatcher = watcher;
    auto suppress = [weakWatcher](const std::string& path) {
        if (auto watcher = weakWatcher.lock())
            watcher->excludePathTemporarily(path);
    };
    auto unsuppress = [weakWatcher](const std::string& path) {
        if (auto watcher = weakWatcher.lock())
            watcher->removeExclusion(path);
    };

    core::SyncEngineDependencies deps{
        .localStore = store,
        .workspaceManager = workspaceManager,
        .suppressPath = suppress,
        .unsuppressPath = unsuppress,
        .attachmentSyncEngine = std::make_shared<core::AttachmentSyncEngine>(clock),
        .attachmentManager = attachmentManager,
    };
    // Has to happen before `deps` is moved into the engine. Without a client the cloud operations
    // are left unfilled, and the engine is built with the local parts alone.
    if (apiClient)
        CloudSyncOperations(apiClient).fill(deps);
    core::SyncEngineEnvironment engineEnvironment{
        .log = core::makeSyncLog(clock, environment.home),
        .clock = clock,
        .scheduler = scheduler,
        .announceConflicts = core::announceConflictsOnSessionBus,
    };
    // Both structs are moved from here and must not be read again. That is why the services below
    // fetch announceConflicts from the engine's environment.
    auto engine =
        std::make_shared<core::ConcreteSyncEngine>(std::move(deps), std::move(engineEnvironment));
    // Works on the same engine, store, scheduler and pool that are used elsewhere here, so the
    // executor's stop reaches its jobs too.
    auto orchestrator =
        std::make_shared<core::SyncOrchestrator>(engine, store, scheduler, executor->workers());

    // Host name, system line and machine identifier are passed as functions, so they are looked up
    // when asked for and not during start-up. The list of id files is copied because the
    // environment ends with this call. Without a client membersAPI is null. The stopTimers closure
    // holds the executor, so the pool it stops still exists by then.
    AppState::Services services{
        .mainQueue = environment.mainQueue,
        .clock = clock,
        .scheduler = scheduler,
        .workers = executor->workers(),
        .log = makeAppLogger(root, clock, environment.printed),
        .print = print,
        .workspacePath = root,
        .session = session,
        .apiClient = apiClient,
        .syncOrchestrator = orchestrator,
        .localStore = store,
        .fileWatcher = watcher,
        .membersAPI = apiClient ? std::make_shared<api::MembersAPI>(apiClient) : nullptr,
        .agentsSuppression =
            core::AgentsPathSuppression{
                .suppressPath = suppress, .unsuppressPath = unsuppress, .scheduler = scheduler},
        .writeItemFile = itemFileWriter(engine),
        .finishSpaceFolderMoves =
            [engine, store](const platform::Uuid& orgId, const std::filesystem::path& root) {
                // The folder is the one passed by the caller; the parameter hides the outer `root`
                // of the same name.
                engine->folderMover().finishMoves(*store, orgId, root);
            },
        .announceConflicts = engine->environment().announceConflicts,
        .machineIdentifier = [files =
                                  environment.machineIdFiles] { return machineIdentifier(files); },
        .hostName = [] { return hostName(); },
        .operatingSystemInfo = [] { return operatingSystemInfo(); },
        .stopTimers = [executor] { executor->stop(); },
    };
    services.inform = inform;
    // Gives the state both the raw error and its readable description, the only sign in the
    // services of why session and client are null.
    if (missing) {
        services.configurationError = missing->what();
        services.configurationErrorText = missing->errorDescription();
    }
    // With checks turned off makeUpdateManager stays unset, and no update manager can be made
    // through it.
    if (environment.checkForUpdates) {
        std::string feed = environment.updateFeedURL;
        platform::Logger updateLog;
        updateLog.to(environment.printed, {.prefix = "[TVX] "});
        // Only a factory is stored, so the manager comes into being when the factory is called.
        // Everything it needs is captured by value, as the environment is gone by then.
        services.makeUpdateManager = [feed, queue = environment.mainQueue, updateLog, scheduler,
                                      workers = executor->workers(),
                                      prompt = environment.updatePrompt] {
            return std::make_unique<desktop::UpdateManager>(
                feed, desktop::UpdateManagerOptions{.mainQueue = queue,
                                                    .programVersion = kProgramVersion,
                                                    .log = updateLog,
                                                    .prompt = prompt,
                                                    .scheduler = scheduler,
                                                    .workers = workers});
        };
    }
    // The services are moved into the state, so every field has to be set before this line.
    auto state = AppState::create(std::move(services));
    // The queued job must not keep the state alive: if the last owner lets go before the queue
    // reaches it, the lock fails and no restore is attempted.
    std::weak_ptr<AppState> weak = state;
    environment.mainQueue->post([weak] {
        if (auto self = weak.lock())
            self->attemptSessionRestore();
    });
    return state;
}

}  // namespace tessaline::app
