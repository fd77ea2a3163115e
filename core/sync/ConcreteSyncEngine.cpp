#include "core/sync/ConcreteSyncEngine.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <unordered_set>

#include "core/sync/LocalDiscovery.h"
#include "core/workspace/ConcreteWorkspaceManager.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "core/workspace/WorkspacePaths.h"
#include "platform/fs/Files.h"
#include "platform/fs/FolderWalk.h"
#include "platform/fs/PathSignature.h"
#include "platform/fs/SafePath.h"
#include "platform/time/Instant.h"

namespace tessaline::core {

namespace {

constexpr platform::Duration kReleaseDelay = std::chrono::seconds(2);
constexpr std::string_view kQuarantineFolder = WorkspacePaths::kQuarantineName;

std::string releaseKey(const std::string& path) {
    return "sync.release:" + path;
}

// The saves below a space folder just moved that the watcher did not report:
// it did not watch the folder while it moved, and what it had not reported
// yet of a save just before went with the old path. The item files and the
// new files beside them are judged by their bytes, as the start judges them;
// any other file by its signature: a file none of the moved ones is, moved
// (a rename keeps all but the change time), was saved while the watcher
// looked away.
std::vector<MarkDirty> savesBelowMovedFolder(LocalStoreProtocol& store, const platform::Logger& log,
                                             const platform::Uuid& orgId,
                                             const std::filesystem::path& root,
                                             const std::filesystem::path& folder,
                                             std::vector<platform::PathSignature> moved) {
    std::unordered_set<std::string> judged;
    std::vector<MarkDirty> marks;
    try {
        marks = LocalDiscovery(store, log).editsInMovedFolder(orgId, root, folder, judged);
    } catch (const std::exception& e) {
        // Every file is then judged by its signature, as the watcher would.
        log("releasePath: cannot read the store for " + folder.string() + ": " + e.what());
        judged.clear();
        marks.clear();
    }
    // Sorted by file, so that a folder of many items is looked up, not
    // searched through per file.
    auto byFile = [](const platform::PathSignature& a, const platform::PathSignature& b) {
        return std::tie(a.device, a.inode) < std::tie(b.device, b.inode);
    };
    std::sort(moved.begin(), moved.end(), byFile);
    try {
        platform::walkFolder(folder, [&](const platform::WalkEntry& entry) {
            if (entry.type == std::filesystem::file_type::directory &&
                WorkspaceFileNaming::inAttachmentsFolder(root, entry.path))
                return platform::WalkStep::skipContents;
            if (entry.type != std::filesystem::file_type::regular || !entry.name.ends_with(".md") ||
                entry.name == "AGENTS.md" || judged.contains(std::string(entry.path)))
                return platform::WalkStep::next;
            const platform::PathSignature now =
                platform::signatureOf(std::filesystem::path(entry.path));
            const auto [first, last] = std::equal_range(moved.begin(), moved.end(), now, byFile);
            const bool unchanged =
                std::any_of(first, last, [&](const platform::PathSignature& was) {
                    return platform::isSameFileMoved(was, now);
                });
            if (!unchanged)
                marks.push_back(MarkDirty{.path = std::string(entry.path),
                                          .changeType = first != last ? "modified" : "created"});
            return platform::WalkStep::next;
        });
    } catch (const std::filesystem::filesystem_error&) {
        return {};  // gone: nothing below it was saved
    }
    return marks;
}

}  // namespace

ConcreteSyncEngine::ConcreteSyncEngine(SyncEngineDependencies deps,
                                       SyncEngineEnvironment environment)
    : deps_(std::move(deps)), env_(std::move(environment)) {}

SyncResult ConcreteSyncEngine::sync(const platform::Uuid& orgId) {
    if (!deps_.localStore->latestSeq(orgId))
        return performFullSync(orgId);
    SyncResult incremental = performIncrementalSync(orgId);
    if (incremental.isNeedsFullSync())
        return performFullSync(orgId);
    return incremental;
}

void ConcreteSyncEngine::setWorkspaceRoot(const std::filesystem::path& root) {
    if (auto* manager = dynamic_cast<ConcreteWorkspaceManager*>(deps_.workspaceManager.get())) {
        manager->setWorkspaceRoot(root);
    }
    if (deps_.attachmentManager)
        deps_.attachmentManager->updateWorkspaceRoot(root);
}

void ConcreteSyncEngine::syncLog(std::string_view message) const {
    env_.log.log(message);
}

void ConcreteSyncEngine::suppress(const std::string& path) const {
    if (env_.scheduler)
        env_.scheduler->cancel(releaseKey(path));
    if (deps_.suppressPath)
        deps_.suppressPath(path);
}

void ConcreteSyncEngine::releaseLater(const std::string& path) const {
    if (!deps_.unsuppressPath)
        return;
    if (!env_.scheduler) {
        deps_.unsuppressPath(path);
        return;
    }
    // The watcher drops every event of the path until the release, the
    // member's too: a file saved meanwhile is marked as the watcher would
    // have marked it, or the edit would never upload and the next download
    // would write over it. A removal meanwhile is left alone: the file comes
    // back from the store at the next start, and nothing is lost.
    env_.scheduler->schedule(releaseKey(path), kReleaseDelay,
                             [unsuppress = deps_.unsuppressPath, store = deps_.localStore,
                              log = env_.log, path, written = platform::signatureOf(path)] {
                                 unsuppress(path);
                                 const platform::PathSignature now = platform::signatureOf(path);
                                 if (!now.present || now == written || !store)
                                     return;
                                 const char* change = written.present ? "modified" : "created";
                                 try {
                                     store->markDirty(path, change);
                                     log("releasePath: " + path +
                                         " was saved while it was being written — marked " +
                                         change);
                                 } catch (const std::exception& e) {
                                     log("releasePath: cannot mark " + path + ": " + e.what());
                                 }
                             });
}

void ConcreteSyncEngine::releaseNow(const std::string& path) const {
    if (env_.scheduler)
        env_.scheduler->cancel(releaseKey(path));
    if (deps_.unsuppressPath)
        deps_.unsuppressPath(path);
}

SpaceFolderMover ConcreteSyncEngine::folderMover() const {
    SpaceFolderMover mover;
    mover.hide = [this](const std::filesystem::path& folder) { suppress(folder.string()); };
    mover.log = [this](std::string_view line) { syncLog(line); };
    mover.announceConflicts = env_.announceConflicts;
    if (!deps_.unsuppressPath)
        return mover;
    mover.release = [this](const platform::Uuid& orgId, const std::filesystem::path& root,
                           const std::filesystem::path& folder,
                           std::vector<platform::PathSignature> moved) {
        auto release = [unsuppress = deps_.unsuppressPath, store = deps_.localStore, log = env_.log,
                        orgId, root, folder, moved = std::move(moved)]() mutable {
            unsuppress(folder.string());
            if (!store)
                return;
            for (const MarkDirty& mark :
                 savesBelowMovedFolder(*store, log, orgId, root, folder, std::move(moved))) {
                try {
                    store->markDirty(mark.path, mark.changeType);
                    log("releasePath: " + mark.path + " was saved before or while its folder " +
                        "was moved — marked " + mark.changeType);
                } catch (const std::exception& e) {
                    log("releasePath: cannot mark " + mark.path + ": " + e.what());
                }
            }
        };
        if (!env_.scheduler) {
            release();
            return;
        }
        env_.scheduler->schedule(releaseKey(folder.string()), kReleaseDelay, std::move(release));
    };
    return mover;
}

std::string ConcreteSyncEngine::timeStamp() const {
    return platform::formatISO8601(env_.clock->now(), platform::FractionDigits::none);
}

platform::KeptApartName ConcreteSyncEngine::quarantineCopyNames() const {
    return platform::stampedConflictCopyNames(timeStamp());
}

std::string ConcreteSyncEngine::conflictName(const std::string& contentId) const {
    return quarantineCopyNames()(contentId + ".md", 1);
}

std::string ConcreteSyncEngine::moveToQuarantine(const std::filesystem::path& file,
                                                 const std::string& contentId) const {
    const std::filesystem::path root = deps_.workspaceManager->workspaceRoot();
    const std::filesystem::path quarantine = platform::safeJoinFolder(root, {kQuarantineFolder});
    std::filesystem::create_directories(quarantine);
    const platform::KeptApartName copyName = quarantineCopyNames();
    const std::string name = contentId + ".md";
    // A copy kept aside from the same item within the same second has the
    // name already; this file must still leave its place.
    return platform::moveUnderFreeName(file, quarantine,
                                       [&](int attempt) { return copyName(name, attempt); });
}

std::string ConcreteSyncEngine::writeQuarantineCopy(std::string_view bytes,
                                                    const std::string& contentId) const {
    const std::filesystem::path root = deps_.workspaceManager->workspaceRoot();
    std::filesystem::create_directories(platform::safeJoinFolder(root, {kQuarantineFolder}));
    const platform::KeptApartName copyName = quarantineCopyNames();
    const std::string name = contentId + ".md";
    std::string candidate = copyName(name, 1);
    // Two copies of one item within a second share a name; neither may be lost.
    for (int number = 2;
         platform::existsNoFollow(platform::safeJoin(root, {kQuarantineFolder, candidate}));
         ++number) {
        candidate = copyName(name, number);
    }
    platform::writeFileAtomically(platform::safeJoin(root, {kQuarantineFolder, candidate}), bytes);
    return candidate;
}

}  // namespace tessaline::core
