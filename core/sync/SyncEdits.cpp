// Upload of edited items: chunks of 50. A chunk the cloud refuses as a whole
// (a version conflict or another 4xx) is resolved item by item, so one stale
// or bad item neither holds back nor takes down the others; a transient
// failure stops the sending and leaves every unsent edit dirty. What the cloud
// accepted is cleared and saved in every case.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/sync/ConcreteSyncEngine.h"
#include "core/sync/SyncErrors.h"
#include "core/sync/UploadDecisions.h"
#include "core/sync/UploadRun.h"
#include "platform/fs/Files.h"
#include "platform/fs/SafePath.h"

namespace tessaline::core {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kUpdateChunkSize = 50;

}  // namespace

SyncResult ConcreteSyncEngine::sendUpdates(UploadRun& run) {
    const std::size_t n = run.updates.size();
    if (n == 0) {
        try {
            deps_.localStore->clearDirtyFiles(run.entriesToClear());
        } catch (...) {
            return SyncResult::currentFailure();
        }
        return SyncResult::success(0, run.createdCount + run.archivedCount);
    }

    // As sent, with the version the cloud reported for it.
    std::vector<UploadRun::Update> accepted;
    // The accepted updates whose version the cloud's reply changed, with the
    // version they were sent with.
    std::vector<std::pair<std::size_t, std::int64_t>> renewed;
    auto accept = [&](const UploadRun::Update& update,
                      const std::vector<ContentUpdateResult>& results) {
        UploadRun::Update saved = update;
        for (const ContentUpdateResult& result : results) {
            if (result.id == update.item.id)
                saved.item.version = result.version;
        }
        if (saved.item.version != update.item.version)
            renewed.emplace_back(accepted.size(), update.item.version);
        accepted.push_back(std::move(saved));
    };
    std::vector<const UploadRun::Update*> conflicted;
    std::unordered_set<platform::Uuid> movedAside;
    // Each edit moved aside and the name of its copy.
    std::vector<std::pair<ContentItem, std::string>> copies;
    std::exception_ptr stoppedBy;
    auto keepFrom = [&](std::size_t first) {
        for (std::size_t i = first; i < n; ++i)
            run.kept.insert(run.updates[i].path);
    };
    auto keepRefused = [&](const UploadRun::Update& update, const std::exception_ptr& error) {
        run.kept.insert(update.path);
        syncLog("uploadChanges: REJECTED update of " + update.item.contentId + " — " +
                describeError(error) + " — keeping dirty flag");
    };

    for (std::size_t start = 0; start < n && !stoppedBy; start += kUpdateChunkSize) {
        const std::size_t end = std::min(n, start + kUpdateChunkSize);
        std::vector<ContentItem> chunk;
        for (std::size_t i = start; i < end; ++i)
            chunk.push_back(run.updates[i].item);
        try {
            const std::vector<ContentUpdateResult> results = deps_.uploadContent(run.orgId, chunk);
            for (std::size_t i = start; i < end; ++i)
                accept(run.updates[i], results);
            continue;
        } catch (const SyncPartialUploadError& error) {
            // Item errors name the refused items; the cloud took the others.
            std::unordered_set<std::string> failedIds(error.failedContentIds.begin(),
                                                      error.failedContentIds.end());
            std::size_t failed = 0;
            for (std::size_t i = start; i < end; ++i) {
                if (failedIds.contains(run.updates[i].item.contentId)) {
                    run.kept.insert(run.updates[i].path);
                    ++failed;
                } else {
                    accept(run.updates[i], error.results);
                }
            }
            syncLog("uploadChanges: PARTIAL FAILURE — " + std::to_string(failed) + " of " +
                    std::to_string(n) + " items failed: " + error.message);
            continue;
        } catch (...) {
            std::exception_ptr error = std::current_exception();
            if (classifyFailure(error) == FailureKind::transient) {
                stoppedBy = error;
                keepFrom(start);
                break;
            }
            syncLog("uploadChanges: chunk of " + std::to_string(end - start) + " refused — " +
                    describeError(error) + " — sending its items one by one");
        }
        for (std::size_t i = start; i < end; ++i) {
            const UploadRun::Update& update = run.updates[i];
            try {
                accept(update, deps_.uploadContent(run.orgId, {update.item}));
            } catch (const SyncConflictError&) {
                run.kept.insert(update.path);
                conflicted.push_back(&update);
            } catch (...) {
                std::exception_ptr error = std::current_exception();
                if (classifyFailure(error) == FailureKind::transient) {
                    stoppedBy = error;
                    keepFrom(i);
                    break;
                }
                keepRefused(update, error);
            }
        }
    }

    if (!conflicted.empty()) {
        syncLog("uploadChanges: OCC CONFLICT — " + std::to_string(conflicted.size()) + " of " +
                std::to_string(n) + " items conflicted");
        // The file moved aside is the one that was sent. The move is hidden
        // from the watcher: reported as a deletion, it would archive the item.
        try {
            fs::create_directories(platform::safeJoinFolder(run.root, {".quarantine"}));
        } catch (const std::exception& error) {
            syncLog("uploadChanges: cannot create .quarantine: " + std::string(error.what()));
        }
        for (const UploadRun::Update* update : conflicted) {
            const std::string& path = update->path;
            try {
                auto relative = platform::relativeBelow(run.root, path);
                if (!relative)
                    continue;
                fs::path file = platform::safeJoinRelative(run.root, *relative);
                if (!platform::existsNoFollow(file))
                    continue;
                // A file that no longer holds what was sent (a download put the
                // cloud's version there, or the member saved again) is not the
                // refused edit: the next run looks at it afresh.
                if (deps_.workspaceManager->fileHash(file) != update->item.contentHash) {
                    syncLog("uploadChanges: " + update->item.contentId +
                            " changed since it was sent — left in place for the next run");
                    continue;
                }
                suppress(path);
                try {
                    std::string name = moveToQuarantine(file, update->item.contentId);
                    movedAside.insert(update->item.id);
                    copies.emplace_back(update->item, name);
                    releaseLater(path);
                    syncLog("handleConflict: quarantined " + update->item.contentId + " → " + name);
                } catch (...) {
                    releaseNow(path);
                    throw;
                }
            } catch (const std::exception& error) {
                syncLog("handleConflict: cannot quarantine " + update->item.contentId + ": " +
                        error.what());
            }
        }
    }

    try {
        deps_.localStore->clearDirtyFiles(run.entriesToClear());
        std::vector<OwnVersions> own;
        own.reserve(renewed.size());
        for (const auto& [index, sentVersion] : renewed)
            own.push_back({accepted[index].item.id, sentVersion, accepted[index].item.version});
        // A row names the version its file names: the download tells an
        // unsent edit from a stale file by it.
        for (const auto& [index, sentVersion] : renewed) {
            if (!writeAcceptedVersion(run, accepted[index].item, accepted[index].path,
                                      sentVersion))
                accepted[index].item.version = sentVersion;
        }
        std::vector<ContentItem> saved;
        saved.reserve(accepted.size());
        for (const UploadRun::Update& update : accepted)
            saved.push_back(update.item);
        deps_.localStore->upsertContentItems(saved);
        deps_.localStore->recordOwnVersions(own);
    } catch (...) {
        return SyncResult::currentFailure();
    }
    if (!conflicted.empty()) {
        // The cloud's versions of the conflicted items come down now, in
        // place of the copies moved aside.
        std::int64_t conflicts = static_cast<std::int64_t>(conflicted.size());
        try {
            performIncrementalSync(run.orgId);
        } catch (...) {
            if (env_.announceConflicts)
                env_.announceConflicts(conflicts);
            return SyncResult::currentFailure();
        }
        writeBackMovedAside(run, movedAside);
        conflicts -= dropCopiesTheCloudHolds(run, copies);
        if (env_.announceConflicts && conflicts > 0)
            env_.announceConflicts(conflicts);
    }
    if (stoppedBy)
        return SyncResult::failure(stoppedBy);
    return SyncResult::success(0, static_cast<std::int64_t>(accepted.size()));
}

// An edit sent again after the program was ended between the cloud applying
// it and the program recording that is refused as stale; the cloud's item
// then holds exactly the edit, and its copy is no conflict. Only a copy of a
// version older than the stored one, whose every sent field the stored item
// has, goes; its "quarantined" log line stays.
std::int64_t ConcreteSyncEngine::dropCopiesTheCloudHolds(
    const UploadRun& run, const std::vector<std::pair<ContentItem, std::string>>& copies) {
    if (copies.empty())
        return 0;
    std::int64_t dropped = 0;
    try {
        std::unordered_map<platform::Uuid, ContentItem> rows;
        for (ContentItem& row : deps_.localStore->fetchContentItems(run.orgId))
            rows.insert_or_assign(row.id, std::move(row));
        for (const auto& [edit, name] : copies) {
            auto row = rows.find(edit.id);
            if (row == rows.end() || row->second.archivedAt ||
                row->second.version <= edit.version || !cloudHoldsEdit(edit, row->second))
                continue;
            try {
                fs::remove(platform::safeJoin(run.root, {".quarantine", name}));
                ++dropped;
                syncLog("handleConflict: the cloud already holds " + edit.contentId + " as sent (v" +
                        std::to_string(row->second.version) + ") — removed " + name);
            } catch (const std::exception& error) {
                syncLog("handleConflict: cannot remove " + name + ": " + error.what());
            }
        }
    } catch (const std::exception& error) {
        syncLog("handleConflict: cannot compare the copies with the cloud's items: " +
                std::string(error.what()));
    }
    return dropped;
}

// The download writes only what changed since the cursor: an item whose
// newer version it had already brought (an old copy was saved over it) comes
// down no more, and its file is written back from its row here.
void ConcreteSyncEngine::writeBackMovedAside(const UploadRun& run,
                                             const std::unordered_set<platform::Uuid>& ids) {
    if (ids.empty())
        return;
    try {
        SpacesById spaces;
        for (const Space& space : deps_.localStore->fetchSpaces(run.orgId))
            spaces.insert_or_assign(space.spaceId, space);
        for (const ContentItem& row : deps_.localStore->fetchContentItems(run.orgId)) {
            auto space = spaces.find(row.spaceId);
            if (!ids.contains(row.id) || row.archivedAt || space == spaces.end())
                continue;
            try {
                const fs::path file = deps_.workspaceManager->fileURL(row, space->second);
                if (platform::existsNoFollow(file))
                    continue;
                suppress(file.string());
                try {
                    deps_.workspaceManager->writeItem(row, space->second);
                } catch (...) {
                    releaseNow(file.string());
                    throw;
                }
                releaseLater(file.string());
                syncLog("handleConflict: wrote back " + row.contentId + " v" +
                        std::to_string(row.version));
            } catch (const std::exception& error) {
                syncLog("handleConflict: cannot write back " + row.contentId + ": " + error.what());
            }
        }
    } catch (const std::exception& error) {
        syncLog("handleConflict: cannot write back the items moved aside: " +
                std::string(error.what()));
    }
}

// The file sent still names the version it was based on: the member's next
// edit of it would go out expecting that version and meet the cloud's answer
// to this very upload as a conflict. The file takes the version the cloud
// reported. A file saved again since it was read holds an edit of the one
// sent, so of that version too: it keeps its bytes, but names the new version
// and stays dirty, and the next upload sends it, rather than the download
// setting it aside as an edit of an older version. False when the file cannot
// take the version (it is gone, the item now belongs at another path, or it
// names another version): the row then keeps the version sent, and the
// download brings the cloud's version over it, keeping a later edit aside.
bool ConcreteSyncEngine::writeAcceptedVersion(const UploadRun& run, const ContentItem& item,
                                              const std::string& path, std::int64_t sentVersion) {
    try {
        auto space = run.spacesById.find(item.spaceId);
        if (space == run.spacesById.end() || !item.contentHash)
            return false;
        const fs::path file = deps_.workspaceManager->fileURL(item, space->second);
        if (file.string() != path || !platform::existsNoFollow(file))
            return false;
        if (deps_.workspaceManager->fileHash(file) == *item.contentHash) {
            suppress(path);
            try {
                deps_.workspaceManager->writeItem(item, space->second);
            } catch (...) {
                releaseNow(path);
                throw;
            }
            releaseLater(path);
            return true;
        }
        const std::optional<std::string> saved = platform::readRegularFile(file);
        const std::optional<std::string> renamed =
            saved ? withVersion(*saved, sentVersion, item.version) : std::nullopt;
        if (!renamed)
            return false;
        suppress(path);
        try {
            // Saved yet again while this was prepared: that save is left as
            // it is, and the download keeps it aside.
            if (platform::readRegularFile(file) != saved) {
                releaseNow(path);
                return false;
            }
            platform::writeFileAtomically(file, *renamed);
            deps_.localStore->markDirty(path, "modified");
        } catch (...) {
            releaseNow(path);
            throw;
        }
        releaseLater(path);
        syncLog("uploadChanges: " + item.contentId + " was saved again while it was sent — v" +
                std::to_string(item.version) + " is its base now");
        return true;
    } catch (const std::exception& error) {
        syncLog("uploadChanges: cannot write version " + std::to_string(item.version) + " of " +
                item.contentId + ": " + error.what());
        return false;
    }
}

}  // namespace tessaline::core
