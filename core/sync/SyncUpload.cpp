// Upload of local changes: the dirty entries are read once and classified
// into deletions, new files and edited items before anything is sent; then
// the deletions are archived, the new files created (SyncCreation.cpp) and
// the edits sent (SyncEdits.cpp).

#include <mutex>
#include <utility>

#include "core/sync/ConcreteSyncEngine.h"
#include "core/sync/SyncErrors.h"
#include "core/sync/UploadDecisions.h"
#include "core/sync/UploadRun.h"
#include "platform/fs/Files.h"
#include "platform/fs/PathSignature.h"
#include "platform/fs/SafePath.h"
#include "platform/fs/Sha256.h"
#include "platform/http/HttpStatusError.h"

namespace tessaline::core {
namespace fs = std::filesystem;
using platform::Uuid;

namespace {

const platform::YamlValue* valueOf(const FrontMatter& frontMatter, const std::string& key) {
    auto found = frontMatter.find(key);
    return found == frontMatter.end() ? nullptr : &found->second;
}

// The cloud already has the item archived (or changed since): the download
// brings back whatever it holds, so asking again would only fail again.
bool isArchiveConflict(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SyncConflictError&) {
        return true;
    } catch (const platform::HttpStatusError& e) {
        return e.status() == 409;
    } catch (...) {
        return false;
    }
}

}  // namespace

SyncResult ConcreteSyncEngine::uploadChanges(const Uuid& orgId) {
    UploadRun run;
    run.orgId = orgId;
    try {
        std::vector<DirtyFile> entries = deps_.localStore->fetchDirtyFiles();
        if (entries.empty())
            return SyncResult::success(0, 0);
        run.spaces = deps_.localStore->fetchSpaces(orgId);
        for (const Space& space : run.spaces)
            run.spacesById.insert_or_assign(space.spaceId, space);
        run.storedItems = deps_.localStore->fetchContentItems(orgId);
        for (const ContentItem& item : run.storedItems)
            run.storedById[item.id] = &item;
        for (const OwnVersions& own : deps_.localStore->fetchOwnVersions(orgId))
            run.ownSince.insert_or_assign(own.id, own.since);
        run.root = deps_.workspaceManager->workspaceRoot();

        for (const DirtyFile& entry : entries) {
            if (entry.changeType == "deleted") {
                classifyDeleted(run, entry);
            } else {
                classifyFile(run, entry);
            }
        }
    } catch (...) {
        return SyncResult::currentFailure();
    }

    SyncResult archived = archiveDeletions(run);
    if (archived.isFailure())
        return archived;
    if (!run.newFiles.empty() && deps_.createContent)
        createNewItems(run);
    return sendUpdates(run);
}

void ConcreteSyncEngine::classifyDeleted(UploadRun& run, const DirtyFile& entry) {
    if (auto record = deps_.localStore->deletedContent(entry.path)) {
        run.deletions.push_back({record->id, record->version, entry});
        return;
    }
    if (platform::existsNoFollow(entry.path)) {
        syncLog("uploadChanges: missing delete metadata for path " + entry.path +
                " — file still on disk, keeping dirty flag");
        run.kept.insert(entry.path);
        run.processed.push_back(entry);
        return;
    }
    if (!run.storedByPath) {
        // Built once per run: a folder of deleted files must not cost a walk
        // over every stored item per file.
        run.storedByPath.emplace();
        for (const ContentItem& item : run.storedItems) {
            auto space = run.spacesById.find(item.spaceId);
            if (space == run.spacesById.end())
                continue;
            try {
                run.storedByPath->try_emplace(
                    deps_.workspaceManager->fileURL(item, space->second).string(), &item);
            } catch (const platform::UnsafePathError&) {
                // An item whose names form no path has no file to have lost.
            }
        }
    }
    if (auto found = run.storedByPath->find(entry.path); found != run.storedByPath->end()) {
        const ContentItem& item = *found->second;
        run.deletions.push_back({item.id, item.version, entry});
        syncLog("uploadChanges: resolved delete via DB lookup for " + entry.path + " → " +
                item.contentId + " v" + std::to_string(item.version));
        return;
    }
    syncLog("uploadChanges: clearing orphan dirty flag for " + entry.path +
            " — file gone, no DB record (was never synced)");
    run.processed.push_back(entry);
}

void ConcreteSyncEngine::classifyFile(UploadRun& run, const DirtyFile& entry) {
    const fs::path url(entry.path);
    // Taken before the read: a save after it makes the file a new one.
    const platform::PathSignature signature = platform::signatureOf(url);
    {
        std::lock_guard lock(refusedMutex_);
        auto refused = refused_.find(entry.path);
        if (refused != refused_.end()) {
            if (refused->second == signature)
                return;
            refused_.erase(refused);
        }
    }
    std::optional<ParsedFrontMatter> parsed;
    try {
        parsed = deps_.workspaceManager->readFrontMatter(url);
    } catch (const std::exception& error) {
        // Only this file waits: one unreadable file must not hold back the rest.
        syncLog("uploadChanges: cannot read " + entry.path + ": " + error.what() +
                " — keeping dirty for retry");
        return;
    }
    if (!parsed) {
        if (!platform::existsNoFollow(url)) {
            run.processed.push_back(entry);
            syncLog("uploadChanges: clearing dirty flag for missing file " + entry.path);
        } else {
            syncLog("uploadChanges: file exists but unreadable " + entry.path +
                    " — keeping dirty for retry");
            std::lock_guard lock(refusedMutex_);
            refused_.insert_or_assign(entry.path, signature);
        }
        return;
    }
    const FrontMatter& fm = parsed->frontMatter;
    auto typeKey = frontMatterText(fm, "type");
    auto title = frontMatterText(fm, "title");
    std::optional<std::string> body;
    if (!parsed->body.empty())
        body = parsed->body;

    if (std::optional<ContentItem> edited = itemOfFile(*parsed)) {
        ContentItem update = std::move(*edited);
        try {
            update.contentHash = deps_.workspaceManager->fileHash(url);
        } catch (const std::exception&) {
        }
        auto stored = run.storedById.find(update.id);
        const ContentItem* storedItem = stored == run.storedById.end() ? nullptr : stored->second;
        std::optional<std::string> draggedFrom;
        if (auto status = draggedStatus(url, update, storedItem)) {
            // The bytes may be unchanged: the move itself is the edit, and
            // without it the next download would move the file back.
            syncLog("uploadChanges: " + update.contentId + " moved to status folder " + *status +
                    " — uploading it as its status");
            draggedFrom = std::exchange(update.status, *status);
        } else if (update.contentHash && storedItem != nullptr &&
                   storedItem->contentHash == update.contentHash) {
            syncLog("uploadChanges: skipping " + update.contentId + " — hash unchanged (" +
                    update.contentHash->substr(0, 8) + ")");
            run.processed.push_back(entry);
            return;
        } else if (update.contentHash && storedItem != nullptr &&
                   platform::sha256Hex(MarkdownSerializer::serialize(*storedItem)) ==
                       *update.contentHash) {
            // The stored hash is the cloud's, not the file's: a file the
            // download wrote (over an edit set aside or refused) still holds
            // exactly the stored item, and sending it would only bump its
            // version. Any real edit differs from that rendering.
            syncLog("uploadChanges: skipping " + update.contentId +
                    " — the file holds the stored item unchanged");
            run.processed.push_back(entry);
            return;
        }
        if (storedItem != nullptr && update.version < storedItem->version) {
            // Read before this program wrote the cloud's answer to its own
            // upload into the file, and saved after: an edit of what was
            // sent, which the cloud's version holds and nothing else.
            auto own = run.ownSince.find(update.id);
            if (own != run.ownSince.end() && own->second <= update.version) {
                syncLog("uploadChanges: " + update.contentId + " names v" +
                        std::to_string(update.version) +
                        ", and only this program's uploads came "
                        "after it — sending it on v" +
                        std::to_string(storedItem->version));
                update.version = storedItem->version;
            }
        }
        run.updates.push_back({std::move(update), entry.path, std::move(draggedFrom)});
        run.processed.push_back(entry);
        return;
    }

    if (deps_.createContent && typeKey && title) {
        if (fm.contains("_sync_error")) {
            syncLog("uploadChanges: skipping " + entry.path +
                    " — has _sync_error (waiting for fix)");
            run.processed.push_back(entry);
            return;
        }
        // A new file is removed once created, so it must lie below the root.
        auto relative = platform::relativeBelow(run.root, url);
        auto space = relative ? resolveSpaceFromPath(entry.path, run.spaces) : std::nullopt;
        if (!space) {
            syncLog("uploadChanges: cannot resolve space for new file " + entry.path +
                    " — clearing dirty flag");
            run.processed.push_back(entry);
            return;
        }
        std::string hash;
        try {
            hash = deps_.workspaceManager->fileHash(url);
        } catch (const std::exception& error) {
            syncLog("uploadChanges: cannot read " + entry.path + ": " + error.what() +
                    " — keeping dirty for retry");
            return;
        }
        NewContentCreateItem item{
            .spaceType = space->spaceType,
            .spaceId = space->spaceId,
            .typeKey = *typeKey,
            .title = *title,
            .status = frontMatterText(fm, "status").value_or("open"),
            .priority = frontMatterText(fm, "priority").value_or("medium"),
            .assignedTo = frontMatterUuid(fm, "assigned_to"),
            .body = body,
            .metadata = anyCodableMetadata(valueOf(fm, "metadata")),
            .dueDate = parseFrontMatterDate(valueOf(fm, "due_date")),
            .groupKey = frontMatterText(fm, "group_key"),
            .idempotencyKey = creationKey(run.orgId, *relative, hash),
            .localPath = entry.path,
        };
        syncLog("uploadChanges: queued new file for creation: " + *title + " (" + *typeKey +
                ") in " + space->spaceType + "/" + space->spaceId.upper());
        run.newFiles.push_back({std::move(item), std::move(hash)});
        run.processed.push_back(entry);
        return;
    }

    if (!deps_.createContent && !fm.contains("_sync_error")) {
        syncLog("uploadChanges: createContent not available, keeping dirty flag for " + entry.path);
        return;
    }
    run.processed.push_back(entry);
}

SyncResult ConcreteSyncEngine::archiveDeletions(UploadRun& run) {
    std::vector<DirtyFile> archived;
    std::vector<std::string> tombstones;
    std::int64_t failed = 0;
    for (const auto& deletion : run.deletions) {
        const std::string id = deletion.id.upper();
        if (!deps_.archiveContent) {
            syncLog("uploadChanges: archived deleted item " + id);
            run.processed.push_back(deletion.entry);
            continue;
        }
        try {
            deps_.archiveContent(deletion.id, deletion.version);
            syncLog("uploadChanges: archived deleted item " + id);
        } catch (...) {
            std::exception_ptr error = std::current_exception();
            if (!isArchiveConflict(error)) {
                syncLog("uploadChanges: archive FAILED for " + id + ": " + describeError(error) +
                        " — keeping dirty flag");
                ++failed;
                continue;
            }
            syncLog("uploadChanges: archive of " + id + " refused as conflicting — dropped; " +
                    "the download brings back what the cloud holds");
        }
        archived.push_back(deletion.entry);
        tombstones.push_back(deletion.entry.path);
    }
    run.archivedCount = static_cast<std::int64_t>(run.deletions.size()) - failed;
    // What the cloud has taken is settled now, whatever the later phases meet.
    try {
        deps_.localStore->clearDirtyFiles(archived);
        deps_.localStore->clearDeletedContent(tombstones);
    } catch (...) {
        return SyncResult::currentFailure();
    }
    return SyncResult::success(0, run.archivedCount);
}

}  // namespace tessaline::core
