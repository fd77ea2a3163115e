// The download half of a cycle: the whole snapshot, or the change log since
// the stored cursor, written into the store and the workspace folder. Each
// download gathers what it needs (rows, the reply, the files it may touch),
// has the planner decide each item's steps, and the applier carry them out.

#include <unordered_map>
#include <unordered_set>

#include "core/sync/ConcreteSyncEngine.h"
#include "core/sync/DownloadPlanner.h"
#include "core/sync/SyncApplier.h"
#include "core/sync/UnsentEdits.h"
#include "core/workspace/ContainerResolver.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/fs/Files.h"
#include "platform/fs/SafePath.h"

namespace tessaline::core {

namespace fs = std::filesystem;

namespace {

// Each space with the folder it has among the others, as the files under root show it.
SpacesById spacesByIdOf(std::vector<Space> spaces, const fs::path& root) {
    WorkspaceFileNaming::nameSpaceFolders(spaces, root);
    SpacesById byId;
    for (const Space& space : spaces)
        byId.insert_or_assign(space.spaceId, space);
    return byId;
}

const Space* find(const SpacesById& spaces, const platform::Uuid& id) {
    auto it = spaces.find(id);
    return it == spaces.end() ? nullptr : &it->second;
}

// Gathers the files a download may touch. A file is read; its front matter
// only where it is not plainly the stored row's file as this program left it.
class FileGatherer {
  public:
    explicit FileGatherer(DownloadFacts& facts) : facts_(facts) {}

    // The file of an item at its place in a space, judged by the item's stored row.
    void look(const ContentItem& item, const Space* space) {
        if (space == nullptr)
            return;
        try {
            look(WorkspaceFileNaming::fileURL(item, *space, facts_.root), item.id);
        } catch (const platform::UnsafePathError&) {
            // Never written: nothing to look at.
        }
    }

    void look(const fs::path& path, std::optional<platform::Uuid> owner = std::nullopt) {
        const std::string key = path.string();
        if (facts_.files.contains(key))
            return;
        const ContentItem* row = nullptr;
        std::optional<std::string> base;
        if (owner) {
            if (auto found = facts_.stored.find(*owner); found != facts_.stored.end())
                row = &found->second;
            if (auto found = facts_.bases.find(*owner); found != facts_.bases.end())
                base = found->second;
        }
        const bool dirty = facts_.dirty.contains(key);
        try {
            facts_.files.emplace(key, ItemFileSnapshot::take(path, [&](const std::string& hash) {
                                     return dirty || row == nullptr ||
                                            holdsUnsentEdit(hash, *row, base);
                                 }));
        } catch (const fs::filesystem_error&) {
            // Unreadable now: the applier looks again when it comes to it.
            ItemFileSnapshot other;
            other.kind = ItemFileSnapshot::Kind::other;
            facts_.files.emplace(key, other);
        }
    }

    // A file of the item's name in another container folder of its type
    // folder (one level deep, first match), when its own place is empty.
    void lookForRelocation(const ContentItem& item, const Space& space) {
        const fs::path expected = WorkspaceFileNaming::fileURL(item, space, facts_.root);
        look(expected, item.id);
        if (!facts_.files.at(expected.string()).isAbsent())
            return;
        const std::string name = WorkspaceFileNaming::fileName(item);
        std::vector<std::string> segments = WorkspaceFileNaming::spaceFolderSegments(space);
        segments.push_back("content");
        segments.push_back(item.typeKey + "s");
        const fs::path typeFolder = platform::safeJoinFolder(facts_.root, segments);
        if (!platform::existsNoFollow(typeFolder))
            return;
        for (const platform::DirectoryEntry& entry : platform::listVisible(typeFolder)) {
            // A link could lead out of the workspace: only real folders are searched.
            if (entry.type != fs::file_type::directory)
                continue;
            const fs::path candidate = platform::safeJoin(entry.path, {name});
            if (candidate == expected || !fs::is_regular_file(fs::symlink_status(candidate)))
                continue;
            look(candidate, item.id);
            facts_.relocations.insert_or_assign(item.id, candidate);
            return;
        }
    }

  private:
    DownloadFacts& facts_;
};

}  // namespace

DownloadFacts ConcreteSyncEngine::gatherStored(const std::string& operation,
                                               const platform::Uuid& orgId,
                                               const std::vector<ContentItem>& rows,
                                               const std::vector<Space>& spaces) const {
    DownloadFacts facts;
    facts.operation = operation;
    facts.root = deps_.workspaceManager->workspaceRoot();
    for (const ContentItem& item : rows)
        facts.stored.insert_or_assign(item.id, item);
    facts.storedSpaces = spacesByIdOf(spaces, facts.root);
    for (const DirtyFile& dirty : deps_.localStore->fetchDirtyFiles())
        facts.dirty.insert(dirty.path);
    if (!rows.empty()) {
        for (FileBase& base : deps_.localStore->fetchFileBases(orgId))
            facts.bases.insert_or_assign(base.id, std::move(base.hash));
    }
    return facts;
}

// ---- full sync ----

SyncResult ConcreteSyncEngine::performFullSync(const platform::Uuid& orgId) {
    SyncApplier applier(*this, "performFullSync");
    try {
        SyncResult result = fullSync(applier, orgId);
        applier.finish();
        return result;
    } catch (...) {
        syncLog("performFullSync: ERROR " +
                printableLogText(describeError(std::current_exception())));
        applier.finish();
        return SyncResult::currentFailure();
    }
}

SyncResult ConcreteSyncEngine::fullSync(SyncApplier& applier, const platform::Uuid& orgId) {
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
    DownloadFacts facts =
        gatherStored("performFullSync", orgId, oldItems, store.fetchSpaces(orgId));
    const SpacesById spacesById =
        reply.spaces ? spacesByIdOf(*reply.spaces, facts.root) : SpacesById{};
    {
        FileGatherer gatherer(facts);
        for (const ContentItem& item : oldItems) {
            gatherer.look(item, find(facts.storedSpaces, item.spaceId));
            gatherer.look(item, find(spacesById, item.spaceId));
        }
        for (const ContentItem& item : content)
            gatherer.look(item, find(spacesById, item.spaceId));
    }
    DownloadPlanner planner(std::move(facts));
    {
        std::vector<platform::Uuid> ids;
        ids.reserve(oldItems.size());
        for (const ContentItem& item : oldItems)
            ids.push_back(item.id);
        for (const std::string& line : planner.noteUnreportedEdits(ids))
            syncLog(line);
    }

    store.applyFullSync(reply, orgId);
    syncLog("performFullSync: stored in DB");

    if (reply.spaces) {
        deps_.workspaceManager->ensureStructure(*reply.spaces);
        syncLog("performFullSync: created " + std::to_string(reply.spaces->size()) +
                " space directories");
    }
    // A revoked space is no longer in the reply; its items' files are found
    // through the space as it was stored.
    planner.useSpaces(spacesById);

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
                applier.apply(planner.archive(item, *space,
                                              "performFullSync: failed to remove archived " +
                                                  printableLogText(item.contentId) + ": "));
                continue;
            }
            bool pending = false;
            applier.apply(planner.write(item, *space, false, &pending));
            if (pending) {
                ++skipped;
                continue;
            }
            ++written;
        } catch (const platform::UnsafePathError& e) {
            refuseItem("performFullSync", item, e);
            if (!item.archivedAt)
                ++skipped;
        }
    }
    syncLog("performFullSync: wrote " + std::to_string(written) + " files, skipped " +
            std::to_string(skipped));

    std::unordered_set<platform::Uuid> newIds;
    for (const ContentItem& item : content)
        newIds.insert(item.id);
    std::vector<platform::Uuid> orphanIds;
    std::int64_t pruned = 0;
    for (const ContentItem& item : oldItems) {
        if (newIds.contains(item.id))
            continue;
        orphanIds.push_back(item.id);
        const Space* space = find(planner.facts().storedSpaces, item.spaceId);
        if (space == nullptr)
            continue;
        const std::string failure =
            "performFullSync: failed to remove orphan " + printableLogText(item.contentId) + ": ";
        try {
            if (applier.apply(planner.prune(item, *space, failure)))
                ++pruned;
        } catch (const std::exception& e) {
            syncLog(failure + printableLogText(e.what()));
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
    syncLog("performFullSync: DONE — " + std::to_string(written) +
            " items written, cursor=" + std::to_string(reply.latestSeq));
    return SyncResult::success(written, 0);
}

// ---- incremental sync ----

SyncResult ConcreteSyncEngine::performIncrementalSync(const platform::Uuid& orgId) {
    SyncApplier applier(*this, "performIncrementalSync");
    try {
        SyncResult result = incrementalSync(applier, orgId);
        applier.finish();
        return result;
    } catch (...) {
        applier.finish();
        return SyncResult::currentFailure();
    }
}

SyncResult ConcreteSyncEngine::incrementalSync(SyncApplier& applier, const platform::Uuid& orgId) {
    LocalStoreProtocol& store = *deps_.localStore;
    const std::optional<std::int64_t> cursor = store.latestSeq(orgId);
    if (!cursor)
        return SyncResult::needsFullSync();
    const SyncStateResponse reply = deps_.fetchSyncState(orgId, *cursor);
    if (reply.needsFullSync)
        return SyncResult::needsFullSync();

    const std::vector<Space> oldSpaces = store.fetchSpaces(orgId);
    if (!reply.changes || !reply.content) {
        store.saveSyncCursor(orgId, reply.latestSeq);
        return SyncResult::success(0, 0);
    }
    const fs::path root = deps_.workspaceManager->workspaceRoot();
    const SpacesById oldSpacesById = spacesByIdOf(oldSpaces, root);
    std::optional<SpacesById> newSpacesById;
    if (reply.spaces) {
        newSpacesById = spacesByIdOf(*reply.spaces, root);
        std::size_t granted = 0;
        for (const auto& [id, space] : *newSpacesById)
            granted += oldSpacesById.contains(id) ? 0 : 1;
        if (granted > 0) {
            // Nothing of the batch is stored, rows included: the full sync
            // that backfills the new spaces brings it all, and judges the
            // files by the rows they were written from.
            syncLog("performIncrementalSync: detected " + std::to_string(granted) +
                    " new space grant(s) — triggering full sync for backfill");
            return SyncResult::needsFullSync();
        }
    }
    // Only changes need the stored rows, and loading them all is most of the
    // cost of a cycle that brings none.
    std::vector<ContentItem> oldItems;
    if (!reply.changes->empty())
        oldItems = store.fetchContentItems(orgId);
    DownloadFacts facts = gatherStored("performIncrementalSync", orgId, oldItems, oldSpaces);
    store.applyChanges(*reply.changes, *reply.content, orgId);

    std::unordered_set<platform::Uuid> revoked;
    if (newSpacesById) {
        for (const auto& [id, space] : oldSpacesById) {
            if (!newSpacesById->contains(id))
                revoked.insert(id);
        }
    }
    std::vector<ContentItem> revokedItems;
    if (!revoked.empty()) {
        for (ContentItem& item : store.fetchContentItems(orgId)) {
            if (revoked.contains(item.spaceId))
                revokedItems.push_back(std::move(item));
        }
    }
    const SpacesById& spacesById = newSpacesById ? *newSpacesById : oldSpacesById;
    std::unordered_map<platform::Uuid, ContentItem> contentById;
    for (const ContentItem& item : *reply.content)
        contentById.insert_or_assign(item.id, item);
    {
        FileGatherer gatherer(facts);
        for (const ChangeLogEntry& change : *reply.changes) {
            if (auto stored = facts.stored.find(change.itemId); stored != facts.stored.end())
                gatherer.look(stored->second, find(oldSpacesById, stored->second.spaceId));
            auto found = contentById.find(change.itemId);
            const Space* space = find(spacesById, change.spaceId);
            if (found == contentById.end() || space == nullptr)
                continue;
            const ContentItem& item = found->second;
            try {
                if (change.operation == "update" && !item.archivedAt &&
                    ContainerResolver::isStatusBased(item.typeKey))
                    gatherer.lookForRelocation(item, *space);
                if (change.operation == "move") {
                    // Whose file is in a move's way is read from the file itself.
                    gatherer.look(WorkspaceFileNaming::fileURL(item, *space, facts.root));
                    if (change.oldSpaceId)
                        gatherer.look(item, find(spacesById, *change.oldSpaceId));
                }
                gatherer.look(item, space);
            } catch (const std::exception&) {
                // A folder that cannot be listed: the applier finds what is there.
            }
        }
        for (const ContentItem& item : revokedItems) {
            gatherer.look(item, find(oldSpacesById, item.spaceId));
            if (auto stored = facts.stored.find(item.id); stored != facts.stored.end())
                gatherer.look(stored->second, find(oldSpacesById, stored->second.spaceId));
        }
    }
    DownloadPlanner planner(std::move(facts));
    {
        std::vector<platform::Uuid> changed;
        changed.reserve(reply.changes->size());
        for (const ChangeLogEntry& change : *reply.changes)
            changed.push_back(change.itemId);
        for (const std::string& line : planner.noteUnreportedEdits(changed))
            syncLog(line);
    }

    if (newSpacesById) {
        store.replaceSpaces(*reply.spaces, orgId);
        if (!revoked.empty()) {
            syncLog("performIncrementalSync: detected " + std::to_string(revoked.size()) +
                    " revoked space(s) — removing local content");
            std::vector<platform::Uuid> revokedIds;
            std::int64_t removed = 0;
            for (const ContentItem& item : revokedItems) {
                revokedIds.push_back(item.id);
                const Space* space = find(oldSpacesById, item.spaceId);
                if (space == nullptr)
                    continue;
                const std::string failure =
                    "performIncrementalSync: failed to remove revoked item " +
                    printableLogText(item.contentId) + ": ";
                try {
                    if (applier.apply(planner.archive(item, *space, failure)))
                        ++removed;
                } catch (const std::exception& e) {
                    syncLog(failure + printableLogText(e.what()));
                }
            }
            if (!revokedIds.empty())
                store.deleteContentItems(revokedIds);
            syncLog("performIncrementalSync: removed " + std::to_string(removed) + " items from " +
                    std::to_string(revoked.size()) + " revoked space(s)");
        }
    }

    planner.useSpaces(spacesById);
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
            if (operation == "create" || operation == "insert" || operation == "restore" ||
                operation == "update") {
                if (item.archivedAt)
                    continue;
                bool pending = false;
                const bool relocate =
                    operation == "update" && ContainerResolver::isStatusBased(item.typeKey);
                const DownloadStep step = planner.write(item, *space, relocate, &pending);
                applier.apply(step);
                if (pending)
                    continue;
            } else if (operation == "archive") {
                applier.apply(planner.archive(item, *space, ""));
            } else if (operation == "move") {
                const Space* from =
                    change.oldSpaceId ? find(spacesById, *change.oldSpaceId) : nullptr;
                applier.apply(from != nullptr ? planner.move(item, *from, *space)
                                              : planner.write(item, *space));
            } else {
                continue;
            }
            ++applied;
            planner.advance(item, *space);
        } catch (const platform::UnsafePathError& e) {
            refuseItem("performIncrementalSync", item, e);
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

void ConcreteSyncEngine::refuseItem(const std::string& operation, const ContentItem& item,
                                    const std::exception& error) {
    syncLog(operation + ": skipped item " + printableLogText(item.contentId) + " — " +
            printableLogText(error.what()));
}

void ConcreteSyncEngine::reconcileAttachments(const SyncStateResponse& reply,
                                              const SpacesById& spacesById) {
    deps_.attachmentSyncEngine->syncAttachments(
        *reply.attachments, reply.content.value_or(std::vector<ContentItem>{}), *deps_.localStore,
        *deps_.attachmentManager, spacesById);
}

// ---- relocation of a file moved between container folders ----

void ConcreteSyncEngine::relocateMovedFile(const ContentItem& item, const Space& space) {
    DownloadFacts facts;
    facts.root = deps_.workspaceManager->workspaceRoot();
    FileGatherer gatherer(facts);
    gatherer.lookForRelocation(item, space);
    DownloadPlanner planner(std::move(facts));
    DownloadStep step = planner.write(item, space, true);
    // Only the move: the caller writes the item itself.
    std::erase_if(step.actions, [](const DownloadAction& action) {
        return action.kind != DownloadAction::Kind::relocate;
    });
    SyncApplier applier(*this, "relocateMovedFile");
    applier.apply(step);
}

}  // namespace tessaline::core
