// The download half of a cycle: the whole snapshot, or the change log since
// the stored cursor, written into the store and the workspace folder.

#include <unordered_map>
#include <unordered_set>

#include "core/sync/ConcreteSyncEngine.h"
#include "core/sync/UploadDecisions.h"
#include "core/workspace/ContainerResolver.h"
#include "core/workspace/MarkdownSerializer.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/fs/Files.h"
#include "platform/fs/SafePath.h"
#include "platform/fs/Sha256.h"

namespace tessaline::core {

namespace fs = std::filesystem;

struct ConcreteSyncEngine::DownloadContext {
    std::string operation;
    // Paths with an edit the upload has not sent: never replaced, moved or
    // removed without a copy in the quarantine folder.
    std::unordered_set<std::string> dirtyPaths;
    // The stored rows as they were before this download changed them, and the
    // spaces stored then: where each item's file lay.
    std::unordered_map<platform::Uuid, ContentItem> storedItems;
    SpacesById storedSpaces;
    // The item each path was written for in this download: a removal meant
    // for one item never takes the file just written for another.
    std::unordered_map<std::string, platform::Uuid> writtenBy;
    std::int64_t keptAside = 0;
    // The items whose cloud version this download wrote into their files.
    std::vector<ContentItem> written;

    bool holdsAnother(const std::string& path, const platform::Uuid& id) const {
        auto it = writtenBy.find(path);
        return it != writtenBy.end() && it->second != id;
    }
};

namespace {

SpacesById spacesByIdOf(const std::vector<Space>& spaces) {
    SpacesById byId;
    for (const Space& space : spaces) byId.insert_or_assign(space.spaceId, space);
    return byId;
}

const Space* find(const SpacesById& spaces, const platform::Uuid& id) {
    auto it = spaces.find(id);
    return it == spaces.end() ? nullptr : &it->second;
}

std::optional<std::string> readIfPresent(const fs::path& file) {
    try {
        return platform::readRegularFile(file);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
}

}  // namespace

// A dirty file holds nothing to set aside when its bytes are the stored item
// as the download renders it (written back after a conflict, its mark left),
// or when the incoming item is a newer version holding every field its edit
// sends: the echo of an upload whose new version could not be written into
// the file, or an edit the cloud applied before the program could record it
// (it was ended in between).
bool ConcreteSyncEngine::holdsNothingToKeep(const DownloadContext& context, std::string_view bytes,
                                            const ContentItem& incoming) const {
    if (auto stored = context.storedItems.find(incoming.id);
        stored != context.storedItems.end() &&
        MarkdownSerializer::serialize(stored->second) == bytes)
        return true;
    const std::optional<ParsedFrontMatter> parsed = MarkdownSerializer::parseFrontMatter(bytes);
    const std::optional<ContentItem> edit = parsed ? itemOfFile(*parsed) : std::nullopt;
    return edit && !incoming.archivedAt && incoming.version > edit->version &&
           cloudHoldsEdit(*edit, incoming);
}

// ---- shared file operations ----

void ConcreteSyncEngine::keepUnsentEdit(DownloadContext* context, const fs::path& file,
                                        const ContentItem& incoming) {
    if (context == nullptr || !context->dirtyPaths.contains(file.string())) return;
    std::optional<std::string> bytes = platform::readRegularFile(file);
    if (!bytes) return;
    const std::string& contentId = incoming.contentId;
    if (holdsNothingToKeep(*context, *bytes, incoming)) return;
    const std::string name = writeQuarantineCopy(*bytes, contentId);
    syncLog(context->operation + ": kept unsent edit of " + printableLogText(contentId) + " → " + name);
    ++context->keptAside;
}

void ConcreteSyncEngine::noteUnreportedEdits(DownloadContext& context,
                                             const std::vector<platform::Uuid>& ids) {
    for (const platform::Uuid& id : ids) {
        auto stored = context.storedItems.find(id);
        if (stored == context.storedItems.end()) continue;
        const ContentItem& row = stored->second;
        const Space* space = find(context.storedSpaces, row.spaceId);
        if (space == nullptr) continue;
        try {
            const fs::path file = deps_.workspaceManager->fileURL(row, *space);
            if (context.dirtyPaths.contains(file.string()) || !platform::existsNoFollow(file))
                continue;
            // The same test the upload makes before it sends a file: the
            // stored hash, or the stored item as the download renders it.
            const std::string hash = deps_.workspaceManager->fileHash(file);
            if (hash == row.contentHash ||
                hash == platform::sha256Hex(MarkdownSerializer::serialize(row)))
                continue;
            context.dirtyPaths.insert(file.string());
            syncLog(context.operation + ": " + printableLogText(row.contentId) +
                    " holds an edit not reported yet — kept as unsent");
        } catch (const std::exception&) {
            // A path that cannot be formed or read holds nothing to keep.
        }
    }
}

fs::path ConcreteSyncEngine::writeItemFile(DownloadContext& context, const ContentItem& item,
                                           const Space& space) {
    const fs::path file = deps_.workspaceManager->fileURL(item, space);
    const std::string path = file.string();
    // The copy is made before the write, so a crash between them loses
    // nothing; it is dropped again when the file already held the new bytes.
    std::optional<std::string> before;
    std::optional<std::string> copyName;
    if (context.dirtyPaths.contains(path)) {
        before = platform::readRegularFile(file);
        if (before) copyName = writeQuarantineCopy(*before, item.contentId);
    }
    suppress(path);
    try {
        deps_.workspaceManager->writeItem(item, space);
    } catch (...) {
        releaseNow(path);
        throw;
    }
    releaseLater(path);
    context.writtenBy.insert_or_assign(path, item.id);
    context.written.push_back(item);
    if (!copyName) return file;
    const fs::path copy = platform::safeJoin(deps_.workspaceManager->workspaceRoot(),
                                             {".quarantine", *copyName});
    if (readIfPresent(file) == before) {
        std::error_code ignored;
        fs::remove(copy, ignored);
        return file;
    }
    if (holdsNothingToKeep(context, *before, item)) {
        std::error_code ignored;
        fs::remove(copy, ignored);
        return file;
    }
    syncLog(context.operation + ": kept unsent edit of " + printableLogText(item.contentId) + " → " +
            *copyName);
    ++context.keptAside;
    return file;
}

void ConcreteSyncEngine::removeFileAt(DownloadContext& context, const fs::path& file,
                                      const ContentItem& owner, const ContentItem* incoming) {
    const std::string path = file.string();
    if (context.holdsAnother(path, owner.id) || !platform::existsNoFollow(file)) return;
    const std::string& contentId = owner.contentId;
    suppress(path);
    try {
        std::optional<std::string> bytes;
        if (incoming != nullptr && context.dirtyPaths.contains(path))
            bytes = readIfPresent(file);
        if (bytes && holdsNothingToKeep(context, *bytes, *incoming)) {
            fs::remove(file);
        } else if (context.dirtyPaths.contains(path)) {
            const std::string name = moveToQuarantine(file, contentId);
            syncLog(context.operation + ": kept unsent edit of " + printableLogText(contentId) + " → " +
                    name);
            ++context.keptAside;
        } else {
            fs::remove(file);
        }
    } catch (...) {
        releaseNow(path);
        throw;
    }
    releaseLater(path);
}

fs::path ConcreteSyncEngine::removeItemFile(DownloadContext& context, const ContentItem& item,
                                            const Space& space) {
    const fs::path file = deps_.workspaceManager->fileURL(item, space);
    const std::string path = file.string();
    if (context.holdsAnother(path, item.id)) return file;
    if (context.dirtyPaths.contains(path)) {
        removeFileAt(context, file, item);
        return file;
    }
    suppress(path);
    try {
        deps_.workspaceManager->deleteItem(item, space);
    } catch (...) {
        releaseNow(path);
        throw;
    }
    releaseLater(path);
    return file;
}

void ConcreteSyncEngine::clearMoveTarget(DownloadContext& context, const fs::path& target,
                                         const ContentItem& item) {
    if (!platform::existsNoFollow(target)) return;
    std::optional<ParsedFrontMatter> parsed;
    try {
        parsed = deps_.workspaceManager->readFrontMatter(target);
    } catch (const std::exception&) {
        // An unreadable file is somebody's: it is set aside below.
    }
    std::optional<platform::Uuid> heldId;
    std::string heldContentId = item.contentId;
    if (parsed) {
        const auto id = parsed->frontMatter.find("id");
        if (id != parsed->frontMatter.end() && id->second.isText()) {
            heldId = platform::Uuid::parse(id->second.asText());
        }
        const auto contentId = parsed->frontMatter.find("content_id");
        if (contentId != parsed->frontMatter.end() && contentId->second.isText()) {
            heldContentId = contentId->second.asText();
        }
    }
    if (heldId == item.id) {
        keepUnsentEdit(&context, target, item);
        fs::remove(target);
        return;
    }
    // Another item's file, or none we know: it is kept, never replaced.
    std::string name;
    try {
        name = moveToQuarantine(target, heldContentId);
    } catch (const platform::UnsafePathError&) {
        name = moveToQuarantine(target, item.contentId);
    }
    syncLog(context.operation + ": quarantined " + printableLogText(heldContentId) + " → " + name);
    ++context.keptAside;
}

void ConcreteSyncEngine::moveItemFile(DownloadContext& context, const ContentItem& item,
                                      const Space& from, const Space& to) {
    const fs::path source = deps_.workspaceManager->fileURL(item, from);
    const fs::path target = deps_.workspaceManager->fileURL(item, to);
    suppress(source.string());
    suppress(target.string());
    try {
        if (source != target) {
            keepUnsentEdit(&context, source, item);
            // Also without a source: the item is then written at the target.
            clearMoveTarget(context, target, item);
        }
        deps_.workspaceManager->moveItem(item, from, to);
        // The moved file still names its old space; the item's own fields go in.
        deps_.workspaceManager->writeItem(item, to);
    } catch (...) {
        releaseNow(source.string());
        releaseNow(target.string());
        throw;
    }
    releaseNow(source.string());
    releaseNow(target.string());
    context.writtenBy.insert_or_assign(target.string(), item.id);
}

void ConcreteSyncEngine::removeStalePath(DownloadContext& context, const ContentItem& item,
                                         const fs::path& current) {
    auto stored = context.storedItems.find(item.id);
    if (stored == context.storedItems.end()) return;
    const Space* space = find(context.storedSpaces, stored->second.spaceId);
    if (space == nullptr) return;
    fs::path previous;
    try {
        previous = deps_.workspaceManager->fileURL(stored->second, *space);
    } catch (const platform::UnsafePathError&) {
        return;  // such a file was never written
    }
    if (previous != current) removeFileAt(context, previous, stored->second, &item);
}

bool ConcreteSyncEngine::holdsPendingEdit(const DownloadContext& context, const ContentItem& item,
                                          const Space& space) const {
    if (context.dirtyPaths.empty()) return false;
    auto stored = context.storedItems.find(item.id);
    if (stored == context.storedItems.end() || stored->second.version != item.version) {
        return false;
    }
    const fs::path file = deps_.workspaceManager->fileURL(item, space);
    return context.dirtyPaths.contains(file.string()) && platform::existsNoFollow(file);
}

void ConcreteSyncEngine::refuseItem(DownloadContext& context, const ContentItem& item,
                                    const std::exception& error) {
    syncLog(context.operation + ": skipped item " + printableLogText(item.contentId) + " — " +
            printableLogText(error.what()));
}

void ConcreteSyncEngine::finishDownload(DownloadContext& context) {
    dropCopiesTheCloudHolds(context);
    if (context.keptAside > 0 && env_.announceConflicts) env_.announceConflicts(context.keptAside);
    context.keptAside = 0;
}

// An edit the cloud applied while its reply was lost (a cut connection, or the
// program ended in between) is sent again on its old version, refused as
// stale and kept as a conflict copy; the cloud's version of it may come down
// only cycles later. Once a download writes a newer version holding every
// field a copy of that item sends, the copy was no conflict and goes. Any
// other copy stays.
void ConcreteSyncEngine::dropCopiesTheCloudHolds(DownloadContext& context) {
    if (context.written.empty()) return;
    std::unordered_map<std::string, const ContentItem*> byContentId;
    for (const ContentItem& item : context.written) byContentId.insert_or_assign(item.contentId, &item);
    try {
        const fs::path folder =
            platform::safeJoinFolder(deps_.workspaceManager->workspaceRoot(), {".quarantine"});
        std::error_code error;
        if (!fs::is_directory(fs::symlink_status(folder, error))) return;
        std::vector<fs::path> held;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            const std::size_t marker = name.rfind("_conflict_");
            if (marker == std::string::npos || !byContentId.contains(name.substr(0, marker)) ||
                !entry.is_regular_file(error))
                continue;
            const ContentItem& item = *byContentId.at(name.substr(0, marker));
            const std::optional<std::string> bytes = readIfPresent(entry.path());
            const std::optional<ParsedFrontMatter> parsed =
                bytes ? MarkdownSerializer::parseFrontMatter(*bytes) : std::nullopt;
            const std::optional<ContentItem> copy = parsed ? itemOfFile(*parsed) : std::nullopt;
            if (copy && !item.archivedAt && copy->version < item.version &&
                cloudHoldsEdit(*copy, item))
                held.push_back(entry.path());
        }
        for (const fs::path& copy : held) {
            if (fs::remove(copy, error))
                syncLog(context.operation + ": the cloud holds " +
                        printableLogText(copy.filename().string()) + " — no conflict, removed");
        }
    } catch (const std::exception& e) {
        syncLog(context.operation + ": cannot look through the conflict copies: " +
                printableLogText(e.what()));
    }
    context.written.clear();
}

void ConcreteSyncEngine::reconcileAttachments(const SyncStateResponse& reply,
                                              const SpacesById& spacesById) {
    deps_.attachmentSyncEngine->syncAttachments(*reply.attachments,
                                                reply.content.value_or(std::vector<ContentItem>{}),
                                                *deps_.localStore, *deps_.attachmentManager,
                                                spacesById);
}

// ---- relocation of a file moved between container folders ----

void ConcreteSyncEngine::relocateMovedFile(const ContentItem& item, const Space& space) {
    relocate(nullptr, item, space);
}

void ConcreteSyncEngine::relocate(DownloadContext* context, const ContentItem& item,
                                  const Space& space) {
    const fs::path root = deps_.workspaceManager->workspaceRoot();
    const fs::path expected = WorkspaceFileNaming::fileURL(item, space, root);
    if (platform::existsNoFollow(expected)) return;
    const std::string name = WorkspaceFileNaming::fileName(item);
    std::vector<std::string> segments = WorkspaceFileNaming::spaceFolderSegments(space);
    segments.push_back("content");
    segments.push_back(item.typeKey + "s");
    const fs::path typeFolder = platform::safeJoinFolder(root, segments);
    if (!platform::existsNoFollow(typeFolder)) return;
    for (const platform::DirectoryEntry& entry : platform::listVisible(typeFolder)) {
        // A link could lead out of the workspace: only real folders are searched.
        if (entry.type != fs::file_type::directory) continue;
        const fs::path candidate = platform::safeJoin(entry.path, {name});
        if (candidate == expected || !fs::is_regular_file(fs::symlink_status(candidate))) continue;
        keepUnsentEdit(context, candidate, item);
        fs::create_directories(expected.parent_path());
        platform::moveWithoutReplacing(candidate, expected);
        syncLog("moved " + name + " from " + entry.path.filename().string() + " → " +
                expected.parent_path().filename().string());
        return;
    }
}

// ---- full sync ----

SyncResult ConcreteSyncEngine::performFullSync(const platform::Uuid& orgId) {
    DownloadContext context{.operation = "performFullSync"};
    try {
        SyncResult result = fullSync(context, orgId);
        finishDownload(context);
        return result;
    } catch (...) {
        syncLog("performFullSync: ERROR " + printableLogText(describeError(std::current_exception())));
        finishDownload(context);
        return SyncResult::currentFailure();
    }
}

SyncResult ConcreteSyncEngine::fullSync(DownloadContext& context, const platform::Uuid& orgId) {
    LocalStoreProtocol& store = *deps_.localStore;
    syncLog("performFullSync: fetching from cloud for org " + orgId.upper());
    const SyncStateResponse reply = deps_.fetchSyncState(orgId, std::nullopt);
    const std::vector<ContentItem> noItems;
    const std::vector<ContentItem>& content = reply.content ? *reply.content : noItems;
    syncLog("performFullSync: got response mode=" + printableLogText(reply.mode) +
            " latestSeq=" + std::to_string(reply.latestSeq) +
            " spaces=" + std::to_string(reply.spaces ? reply.spaces->size() : 0) +
            " content=" + std::to_string(content.size()));

    const std::vector<ContentItem> oldItems = store.fetchContentItems(orgId);
    for (const ContentItem& item : oldItems) context.storedItems.insert_or_assign(item.id, item);
    context.storedSpaces = spacesByIdOf(store.fetchSpaces(orgId));
    for (const DirtyFile& dirty : store.fetchDirtyFiles()) context.dirtyPaths.insert(dirty.path);
    {
        std::vector<platform::Uuid> ids;
        ids.reserve(oldItems.size());
        for (const ContentItem& item : oldItems) ids.push_back(item.id);
        noteUnreportedEdits(context, ids);
    }

    store.applyFullSync(reply, orgId);
    syncLog("performFullSync: stored in DB");

    SpacesById spacesById;
    if (reply.spaces) {
        deps_.workspaceManager->ensureStructure(*reply.spaces);
        syncLog("performFullSync: created " + std::to_string(reply.spaces->size()) +
                " space directories");
        spacesById = spacesByIdOf(*reply.spaces);
    }
    // A revoked space is no longer in the reply; its items' files are found
    // through the space as it was stored.
    for (const auto& [id, space] : spacesById) context.storedSpaces.insert_or_assign(id, space);

    std::int64_t written = 0;
    std::int64_t skipped = 0;
    for (const ContentItem& item : content) {
        const Space* space = find(spacesById, item.spaceId);
        if (space == nullptr) {
            syncLog("performFullSync: no space found for item " + printableLogText(item.contentId) +
                    " spaceId=" + item.spaceId.upper());
            ++skipped;
            continue;
        }
        try {
            if (item.archivedAt) {
                ++skipped;
                try {
                    removeStalePath(context, item, removeItemFile(context, item, *space));
                } catch (const platform::UnsafePathError&) {
                    throw;
                } catch (const fs::filesystem_error& e) {
                    syncLog("performFullSync: failed to remove archived " +
                            printableLogText(item.contentId) + ": " + printableLogText(e.what()));
                }
                continue;
            }
            if (holdsPendingEdit(context, item, *space)) {
                ++skipped;
                continue;
            }
            const fs::path file = writeItemFile(context, item, *space);
            ++written;
            removeStalePath(context, item, file);
        } catch (const platform::UnsafePathError& e) {
            refuseItem(context, item, e);
            if (!item.archivedAt) ++skipped;
        }
    }
    syncLog("performFullSync: wrote " + std::to_string(written) + " files, skipped " +
            std::to_string(skipped));

    std::unordered_set<platform::Uuid> newIds;
    for (const ContentItem& item : content) newIds.insert(item.id);
    std::vector<platform::Uuid> orphanIds;
    std::int64_t pruned = 0;
    for (const ContentItem& item : oldItems) {
        if (newIds.contains(item.id)) continue;
        orphanIds.push_back(item.id);
        const Space* space = find(context.storedSpaces, item.spaceId);
        if (space == nullptr) continue;
        try {
            removeItemFile(context, item, *space);
            ++pruned;
        } catch (const std::exception& e) {
            syncLog("performFullSync: failed to remove orphan " + printableLogText(item.contentId) + ": " +
                    printableLogText(e.what()));
        }
    }
    if (!orphanIds.empty()) {
        store.deleteContentItems(orphanIds);
        syncLog("performFullSync: pruned " + std::to_string(pruned) + " orphaned files");
    }

    if (reply.attachments && deps_.attachmentSyncEngine && deps_.attachmentManager) {
        reconcileAttachments(reply, spacesById);
        syncLog("performFullSync: processed " + std::to_string(reply.attachments->size()) +
                " attachments");
    }

    store.saveSyncCursor(orgId, reply.latestSeq);
    syncLog("performFullSync: DONE — " + std::to_string(written) + " items written, cursor=" +
            std::to_string(reply.latestSeq));
    return SyncResult::success(written, 0);
}

// ---- incremental sync ----

SyncResult ConcreteSyncEngine::performIncrementalSync(const platform::Uuid& orgId) {
    DownloadContext context{.operation = "performIncrementalSync"};
    try {
        SyncResult result = incrementalSync(context, orgId);
        finishDownload(context);
        return result;
    } catch (...) {
        finishDownload(context);
        return SyncResult::currentFailure();
    }
}

SyncResult ConcreteSyncEngine::incrementalSync(DownloadContext& context,
                                               const platform::Uuid& orgId) {
    LocalStoreProtocol& store = *deps_.localStore;
    const std::optional<std::int64_t> cursor = store.latestSeq(orgId);
    if (!cursor) return SyncResult::needsFullSync();
    const SyncStateResponse reply = deps_.fetchSyncState(orgId, *cursor);
    if (reply.needsFullSync) return SyncResult::needsFullSync();

    const std::vector<Space> oldSpaces = store.fetchSpaces(orgId);
    if (!reply.changes || !reply.content) {
        store.saveSyncCursor(orgId, reply.latestSeq);
        return SyncResult::success(0, 0);
    }
    // Only changes need the stored rows, and loading them all is most of the
    // cost of a cycle that brings none.
    if (!reply.changes->empty()) {
        for (const ContentItem& item : store.fetchContentItems(orgId)) {
            context.storedItems.insert_or_assign(item.id, item);
        }
    }
    for (const DirtyFile& dirty : store.fetchDirtyFiles()) context.dirtyPaths.insert(dirty.path);
    store.applyChanges(*reply.changes, *reply.content, orgId);

    const SpacesById oldSpacesById = spacesByIdOf(oldSpaces);
    context.storedSpaces = oldSpacesById;
    {
        std::vector<platform::Uuid> changed;
        changed.reserve(reply.changes->size());
        for (const ChangeLogEntry& change : *reply.changes) changed.push_back(change.itemId);
        noteUnreportedEdits(context, changed);
    }
    if (reply.spaces) {
        const SpacesById newSpacesById = spacesByIdOf(*reply.spaces);
        std::size_t granted = 0;
        for (const auto& [id, space] : newSpacesById) granted += oldSpacesById.contains(id) ? 0 : 1;
        if (granted > 0) {
            // Neither the spaces nor the cursor are stored: only the full sync
            // that backfills the new spaces does, so a failed one is retried.
            syncLog("performIncrementalSync: detected " + std::to_string(granted) +
                    " new space grant(s) — triggering full sync for backfill");
            return SyncResult::needsFullSync();
        }
        store.replaceSpaces(*reply.spaces, orgId);
        std::unordered_set<platform::Uuid> revoked;
        for (const auto& [id, space] : oldSpacesById) {
            if (!newSpacesById.contains(id)) revoked.insert(id);
        }
        if (!revoked.empty()) {
            syncLog("performIncrementalSync: detected " + std::to_string(revoked.size()) +
                    " revoked space(s) — removing local content");
            std::vector<platform::Uuid> revokedIds;
            std::int64_t removed = 0;
            for (const ContentItem& item : store.fetchContentItems(orgId)) {
                if (!revoked.contains(item.spaceId)) continue;
                revokedIds.push_back(item.id);
                const Space* space = find(oldSpacesById, item.spaceId);
                if (space == nullptr) continue;
                try {
                    removeStalePath(context, item, removeItemFile(context, item, *space));
                    ++removed;
                } catch (const std::exception& e) {
                    syncLog("performIncrementalSync: failed to remove revoked item " +
                            printableLogText(item.contentId) + ": " + printableLogText(e.what()));
                }
            }
            if (!revokedIds.empty()) store.deleteContentItems(revokedIds);
            syncLog("performIncrementalSync: removed " + std::to_string(removed) + " items from " +
                    std::to_string(revoked.size()) + " revoked space(s)");
        }
    }

    const SpacesById spacesById = spacesByIdOf(store.fetchSpaces(orgId));
    for (const auto& [id, space] : spacesById) context.storedSpaces.insert_or_assign(id, space);
    std::unordered_map<platform::Uuid, ContentItem> contentById;
    for (const ContentItem& item : *reply.content) contentById.insert_or_assign(item.id, item);

    std::int64_t applied = 0;
    std::int64_t skipped = 0;
    for (const ChangeLogEntry& change : *reply.changes) {
        auto found = contentById.find(change.itemId);
        if (found == contentById.end()) {
            ++skipped;
            syncLog("performIncrementalSync: skipped change seq=" + std::to_string(change.seq) +
                    " item=" + change.itemId.upper() + " — not found in content response");
            continue;
        }
        const ContentItem& item = found->second;
        const Space* space = find(spacesById, change.spaceId);
        if (space == nullptr) {
            ++skipped;
            syncLog("performIncrementalSync: WARNING — change seq=" + std::to_string(change.seq) +
                    " item=" + change.itemId.upper() + " has unknown spaceId=" +
                    change.spaceId.upper() + ", skipping (will be retried on next sync)");
            continue;
        }
        const std::string& operation = change.operation;
        try {
            bool acted = false;
            if (operation == "create" || operation == "insert" || operation == "restore" ||
                operation == "update") {
                if (!item.archivedAt) {
                    if (operation == "update" && ContainerResolver::isStatusBased(item.typeKey)) {
                        relocate(&context, item, *space);
                    }
                    if (holdsPendingEdit(context, item, *space)) continue;
                    writeItemFile(context, item, *space);
                    acted = true;
                }
            } else if (operation == "archive") {
                removeItemFile(context, item, *space);
                acted = true;
            } else if (operation == "move") {
                const Space* from =
                    change.oldSpaceId ? find(spacesById, *change.oldSpaceId) : nullptr;
                if (from != nullptr) {
                    moveItemFile(context, item, *from, *space);
                } else {
                    writeItemFile(context, item, *space);
                }
                acted = true;
            }
            if (!acted) continue;
            ++applied;
            removeStalePath(context, item, deps_.workspaceManager->fileURL(item, *space));
            // A later change of the same item starts from where this one put it.
            context.storedItems.insert_or_assign(item.id, item);
            context.storedSpaces.insert_or_assign(space->spaceId, *space);
        } catch (const platform::UnsafePathError& e) {
            refuseItem(context, item, e);
        }
    }

    if (reply.attachments && deps_.attachmentSyncEngine && deps_.attachmentManager) {
        reconcileAttachments(reply, spacesById);
        syncLog("performIncrementalSync: processed " + std::to_string(reply.attachments->size()) +
                " attachments");
    }

    if (skipped == 0) {
        store.saveSyncCursor(orgId, reply.latestSeq);
    } else {
        syncLog("performIncrementalSync: " + std::to_string(skipped) +
                " changes skipped (missing content/space) — will be retried on next sync");
    }
    return SyncResult::success(applied, 0);
}

}  // namespace tessaline::core
