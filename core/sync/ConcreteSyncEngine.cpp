#include "core/sync/ConcreteSyncEngine.h"

#include <chrono>
#include <filesystem>
#include <optional>

#include "core/workspace/ConcreteWorkspaceManager.h"
#include "platform/fs/Files.h"
#include "platform/fs/SafePath.h"
#include "platform/fs/Sha256.h"
#include "platform/time/Instant.h"

namespace tessaline::core {

namespace {

constexpr platform::Duration kReleaseDelay = std::chrono::seconds(2);
constexpr const char* kQuarantineFolder = ".quarantine";

std::string releaseKey(const std::string& path) { return "sync.release:" + path; }

// The digest of the regular file at the path, or nothing when none is there.
std::optional<std::string> digestOf(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error)))
        return std::nullopt;
    try {
        return platform::fileSha256Hex(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

ConcreteSyncEngine::ConcreteSyncEngine(SyncEngineDependencies deps, SyncEngineEnvironment environment)
    : deps_(std::move(deps)), env_(std::move(environment)) {}

SyncResult ConcreteSyncEngine::sync(const platform::Uuid& orgId) {
    if (!deps_.localStore->latestSeq(orgId)) return performFullSync(orgId);
    SyncResult incremental = performIncrementalSync(orgId);
    if (incremental.isNeedsFullSync()) return performFullSync(orgId);
    return incremental;
}

void ConcreteSyncEngine::setWorkspaceRoot(const std::filesystem::path& root) {
    if (auto* manager = dynamic_cast<ConcreteWorkspaceManager*>(deps_.workspaceManager.get())) {
        manager->setWorkspaceRoot(root);
    }
    if (deps_.attachmentManager) deps_.attachmentManager->updateWorkspaceRoot(root);
}

void ConcreteSyncEngine::syncLog(std::string_view message) const { env_.log.log(message); }

void ConcreteSyncEngine::suppress(const std::string& path) const {
    if (env_.scheduler) env_.scheduler->cancel(releaseKey(path));
    if (deps_.suppressPath) deps_.suppressPath(path);
}

void ConcreteSyncEngine::releaseLater(const std::string& path) const {
    if (!deps_.unsuppressPath) return;
    if (!env_.scheduler) {
        deps_.unsuppressPath(path);
        return;
    }
    // The watcher drops the path's events until the release, the member's
    // too: a file that differs then from what this engine left there was
    // changed meanwhile, and is marked as the watcher would have.
    env_.scheduler->schedule(
        releaseKey(path), kReleaseDelay,
        [unsuppress = deps_.unsuppressPath, store = deps_.localStore, log = env_.log, path,
         left = digestOf(path)] {
            unsuppress(path);
            const std::optional<std::string> now = digestOf(path);
            if (now == left || !store) return;
            try {
                store->markDirty(path, now ? "modified" : "deleted");
                log.log("releaseSuppression: " + path +
                        " changed while hidden from the watcher — marked for upload");
            } catch (const std::exception& error) {
                log.log("releaseSuppression: cannot mark " + path + ": " + error.what());
            }
        });
}

void ConcreteSyncEngine::releaseNow(const std::string& path) const {
    if (env_.scheduler) env_.scheduler->cancel(releaseKey(path));
    if (deps_.unsuppressPath) deps_.unsuppressPath(path);
}

std::string ConcreteSyncEngine::timeStamp() const {
    return platform::formatISO8601(env_.clock->now(), platform::FractionDigits::none);
}

std::string ConcreteSyncEngine::conflictName(const std::string& contentId) const {
    std::string stamp = timeStamp();
    for (char& c : stamp) {
        if (c == ':') c = '-';
    }
    return contentId + "_conflict_" + stamp + ".md";
}

std::string ConcreteSyncEngine::moveToQuarantine(const std::filesystem::path& file,
                                                 const std::string& contentId) const {
    const std::filesystem::path root = deps_.workspaceManager->workspaceRoot();
    std::filesystem::create_directories(platform::safeJoinFolder(root, {kQuarantineFolder}));
    const std::string name = conflictName(contentId);
    const std::string stem = name.substr(0, name.size() - 3);
    // A copy kept aside from the same item within the same second has the
    // name already; this file must still leave its place.
    std::string candidate = name;
    for (int number = 2;; ++number) {
        try {
            platform::moveWithoutReplacing(file,
                                           platform::safeJoin(root, {kQuarantineFolder, candidate}));
            return candidate;
        } catch (const std::filesystem::filesystem_error& error) {
            if (error.code() != std::errc::file_exists) throw;
        }
        candidate = stem + "-" + std::to_string(number) + ".md";
    }
}

std::string ConcreteSyncEngine::writeQuarantineCopy(std::string_view bytes,
                                                    const std::string& contentId) const {
    const std::filesystem::path root = deps_.workspaceManager->workspaceRoot();
    std::filesystem::create_directories(platform::safeJoinFolder(root, {kQuarantineFolder}));
    const std::string name = conflictName(contentId);
    const std::string stem = name.substr(0, name.size() - 3);
    std::string candidate = name;
    // Two copies of one item within a second share a name; neither may be lost.
    for (int number = 2; platform::existsNoFollow(platform::safeJoin(root, {kQuarantineFolder, candidate}));
         ++number) {
        candidate = stem + "-" + std::to_string(number) + ".md";
    }
    platform::writeFileAtomically(platform::safeJoin(root, {kQuarantineFolder, candidate}), bytes);
    return candidate;
}

}  // namespace tessaline::core
