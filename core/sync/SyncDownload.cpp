// The download half of a cycle: the whole snapshot, or the change log since
// the stored cursor, written into the store and the workspace folder. Each
// download gathers what it needs (rows, the reply, the files it may touch),
// has the planner decide each item's steps, and the applier carry them out.

#include <unordered_map>
#include <unordered_set>

#include "core/sync/ConcreteSyncEngine.h"
#include "core/sync/DownloadPlanner.h"
#include "core/sync/SpaceFolderRecords.h"
#include "core/sync/SyncApplier.h"
#include "core/sync/UnsentEdits.h"
#include "core/workspace/ContainerResolver.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/fs/Files.h"
#include "platform/fs/SafePath.h"

namespace tessaline::core {

namespace fs = std::filesystem;

namespace {

SpacesById byIdOf(const std::vector<Space>& spaces) {
    SpacesById byId;
    for (const Space& space : spaces)
        byId.insert_or_assign(space.spaceId, space);
    return byId;
}

// Each space with the folder it has among the organisation's others.
SpacesById spacesByIdOf(LocalStoreProtocol& store, const platform::Uuid& orgId,
                        std::vector<Space> spaces, const fs::path& root,
                        const SpaceFolderMover& mover) {
    nameSpaceFoldersAsRecorded(store, orgId, spaces, root, &mover);
    return byIdOf(spaces);
}

// The versions a download did not write. Their items keep the rows they had
// at that point of the download (the plan's, advanced by what it carried out
// before): the store never says a version is on disk that is not, and the
// next version finds the file where its row says it is. A reply may list an
// item twice; a later copy carried out has its own row stored, which no row
// kept for an earlier copy may overwrite.
class NotWritten {
  public:
    void add(const ContentItem& item, const DownloadFacts& facts) {
        ++count_;
        if (auto stored = facts.stored.find(item.id); stored != facts.stored.end())
            rows_.insert_or_assign(item.id, stored->second);
    }
    void carriedOut(const ContentItem& item) { rows_.erase(item.id); }
    void restoreRows(LocalStoreProtocol& store) {
        std::vector<ContentItem> rows;
        rows.reserve(rows_.size());
        for (auto& [id, row] : rows_)
            rows.push_back(std::move(row));
        if (!rows.empty())
            store.upsertContentItems(rows);
        rows_.clear();
    }
    std::int64_t count() const { return count_; }

  private:
    std::int64_t count_ = 0;
    std::unordered_map<platform::Uuid, ContentItem> rows_;
};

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

// A live item of a status folder with a stored row: its file may lie in the
// folder of another status, dragged there by the member or left behind by a
// status this program sent, and the planner judges whether it moves.
bool mayLieInAnotherStatusFolder(const ContentItem& item, const DownloadFacts& facts) {
    return !item.archivedAt && ContainerResolver::isStatusBased(item.typeKey) &&
           facts.stored.contains(item.id);
}

// The planner of a download, told which items it changes: those whose files
// hold an edit nobody reported are treated as dirty from now on.
DownloadPlanner planDownload(const ConcreteSyncEngine& engine, DownloadFacts facts,
                             const std::vector<platform::Uuid>& ids) {
    DownloadPlanner planner(std::move(facts));
    for (const std::string& line : planner.noteUnreportedEdits(ids))
        engine.syncLog(line);
    return planner;
}

}  // namespace

DownloadFacts ConcreteSyncEngine::gatherStored(const std::string& operation,
                                               const platform::Uuid& orgId,
                                               const std::vector<ContentItem>& rows,
                                               SpacesById storedSpaces) const {
    DownloadFacts facts;
    facts.operation = operation;
    facts.root = deps_.workspaceManager->workspaceRoot();
    for (const ContentItem& item : rows)
        facts.stored.insert_or_assign(item.id, item);
    facts.storedSpaces = std::move(storedSpaces);
    for (const DirtyFile& dirty : deps_.localStore->fetchDirtyFiles())
        facts.dirty.insert(dirty.path);
    if (!rows.empty()) {
        for (FileBase& base : deps_.localStore->fetchFileBases(orgId))
            facts.bases.insert_or_assign(base.id, std::move(base.hash));
        for (SentUpload& sent : deps_.localStore->fetchSentUploads(orgId))
            facts.sent.insert_or_assign(sent.id, std::move(sent));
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

// The whole snapshot: every stored row the reply no longer lists goes, with
// its file.
class ConcreteSyncEngine::FullDownload {
  public:
    FullDownload(ConcreteSyncEngine& engine, SyncApplier& applier, const platform::Uuid& orgId)
        : engine_(engine), store_(*engine.deps_.localStore), applier_(applier), orgId_(orgId) {}

    // The reply, the rows and spaces as stored, and every file the download
    // may touch: the stored rows' (at their stored place and at the reply's)
    // and the reply's items'.
    void gather() {
        engine_.syncLog("performFullSync: fetching from cloud for org " + orgId_.upper());
        reply_ = engine_.deps_.fetchSyncState(orgId_, std::nullopt);
        engine_.syncLog("performFullSync: got response mode=" + printableLogText(reply_.mode) +
                        " latestSeq=" + std::to_string(reply_.latestSeq) +
                        " spaces=" + std::to_string(reply_.spaces ? reply_.spaces->size() : 0) +
                        " content=" + std::to_string(content().size()));
        oldItems_ = store_.fetchContentItems(orgId_);
        const fs::path root = engine_.deps_.workspaceManager->workspaceRoot();
        const SpaceFolderMover mover = engine_.folderMover();
        // Named in place: the folders made for them are the ones they were
        // given. First, so that a renamed space's files are in its new
        // folder before anything is looked at or written.
        if (reply_.spaces) {
            nameSpaceFoldersAsRecorded(store_, orgId_, *reply_.spaces, root, &mover);
            spacesById_ = byIdOf(*reply_.spaces);
        }
        facts_ = engine_.gatherStored(
            "performFullSync", orgId_, oldItems_,
            spacesByIdOf(store_, orgId_, store_.fetchSpaces(orgId_), root, mover));
        FileGatherer gatherer(facts_);
        for (const ContentItem& item : oldItems_) {
            gatherer.look(item, find(facts_.storedSpaces, item.spaceId));
            gatherer.look(item, find(spacesById_, item.spaceId));
        }
        for (const ContentItem& item : content()) {
            const Space* space = find(spacesById_, item.spaceId);
            if (space != nullptr && mayLieInAnotherStatusFolder(item, facts_)) {
                try {
                    gatherer.lookForRelocation(item, *space);
                } catch (const std::exception&) {
                    // A folder that cannot be listed: the applier finds what is there.
                }
            }
            gatherer.look(item, space);
        }
    }

    void plan() {
        std::vector<platform::Uuid> ids;
        ids.reserve(oldItems_.size());
        for (const ContentItem& item : oldItems_)
            ids.push_back(item.id);
        planner_.emplace(planDownload(engine_, std::move(facts_), ids));
    }

    // The reply's rows and spaces, and the spaces' folders.
    void store() {
        store_.applyFullSync(reply_, orgId_);
        engine_.syncLog("performFullSync: stored in DB");
        if (reply_.spaces) {
            engine_.deps_.workspaceManager->ensureStructure(*reply_.spaces);
            engine_.syncLog("performFullSync: created " + std::to_string(reply_.spaces->size()) +
                            " space directories");
        }
    }

    // Writes the reply's items, removes the files of the rows it no longer
    // lists, reconciles the attachments and moves the cursor on; returns how
    // many items were written.
    std::int64_t apply() {
        // A revoked space is no longer in the reply; its items' files are found
        // through the space as it was stored.
        planner_->useSpaces(spacesById_);
        const std::int64_t written = writeItems();
        pruneOrphans();
        engine_.reconcileAttachments("performFullSync", reply_, spacesById_);
        store_.saveSyncCursor(orgId_, reply_.latestSeq);
        engine_.syncLog("performFullSync: DONE — " + std::to_string(written) +
                        " items written, cursor=" + std::to_string(reply_.latestSeq));
        return written;
    }

    std::int64_t notWritten() const { return notWritten_.count(); }

  private:
    const std::vector<ContentItem>& content() const {
        static const std::vector<ContentItem> none;
        return reply_.content ? *reply_.content : none;
    }

    std::int64_t writeItems() {
        std::int64_t written = 0;
        std::int64_t skipped = 0;
        for (const ContentItem& item : content()) {
            const Space* space = find(spacesById_, item.spaceId);
            if (space == nullptr) {
                engine_.syncLog("performFullSync: no space found for item " +
                                printableLogText(item.contentId) +
                                " spaceId=" + item.spaceId.upper());
                ++skipped;
                continue;
            }
            try {
                if (item.archivedAt) {
                    ++skipped;
                    applier_.apply(planner_->archive(item, *space,
                                                     "performFullSync: failed to remove archived " +
                                                         printableLogText(item.contentId) + ": "));
                    carriedOut(item, *space);
                    continue;
                }
                bool pending = false;
                const bool done = applier_.apply(planner_->write(
                    item, *space, mayLieInAnotherStatusFolder(item, planner_->facts()), &pending));
                if (!done)
                    notWritten_.add(item, planner_->facts());
                if (pending || !done) {
                    ++skipped;
                    continue;
                }
                carriedOut(item, *space);
                ++written;
            } catch (const platform::UnsafePathError& e) {
                engine_.refuseItem("performFullSync", item, e);
                if (!item.archivedAt)
                    ++skipped;
            }
        }
        notWritten_.restoreRows(store_);
        engine_.syncLog("performFullSync: wrote " + std::to_string(written) + " files, skipped " +
                        std::to_string(skipped));
        return written;
    }

    // A reply may list an item twice: a later copy starts from this one, and
    // its row stands.
    void carriedOut(const ContentItem& item, const Space& space) {
        planner_->advance(item, space);
        notWritten_.carriedOut(item);
    }

    // The stored rows the reply no longer lists: their files, then the rows.
    void pruneOrphans() {
        std::unordered_set<platform::Uuid> newIds;
        for (const ContentItem& item : content())
            newIds.insert(item.id);
        std::vector<platform::Uuid> orphanIds;
        std::int64_t pruned = 0;
        for (const ContentItem& item : oldItems_) {
            if (newIds.contains(item.id))
                continue;
            orphanIds.push_back(item.id);
            const Space* space = find(planner_->facts().storedSpaces, item.spaceId);
            if (space == nullptr)
                continue;
            const std::string failure = "performFullSync: failed to remove orphan " +
                                        printableLogText(item.contentId) + ": ";
            try {
                if (applier_.apply(planner_->prune(item, *space, failure)))
                    ++pruned;
            } catch (const std::exception& e) {
                engine_.syncLog(failure + printableLogText(e.what()));
            }
        }
        if (!orphanIds.empty()) {
            store_.deleteContentItems(orphanIds);
            engine_.syncLog("performFullSync: pruned " + std::to_string(pruned) +
                            " orphaned files");
        }
    }

    ConcreteSyncEngine& engine_;
    LocalStoreProtocol& store_;
    SyncApplier& applier_;
    const platform::Uuid orgId_;
    SyncStateResponse reply_{};
    std::vector<ContentItem> oldItems_;
    SpacesById spacesById_;
    DownloadFacts facts_;
    std::optional<DownloadPlanner> planner_;
    NotWritten notWritten_;
};

SyncResult ConcreteSyncEngine::fullSync(SyncApplier& applier, const platform::Uuid& orgId) {
    FullDownload download(*this, applier, orgId);
    download.gather();
    download.plan();
    download.store();
    const std::int64_t written = download.apply();
    return SyncResult::success(written, 0, download.notWritten());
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

// The change log since the stored cursor.
class ConcreteSyncEngine::IncrementalDownload {
  public:
    IncrementalDownload(ConcreteSyncEngine& engine, SyncApplier& applier,
                        const platform::Uuid& orgId)
        : engine_(engine), store_(*engine.deps_.localStore), applier_(applier), orgId_(orgId) {}

    // The reply and the rows and spaces as stored; the result instead, when
    // the reply leaves nothing to apply here or asks for a full sync.
    std::optional<SyncResult> gather() {
        const std::optional<std::int64_t> cursor = store_.latestSeq(orgId_);
        if (!cursor)
            return SyncResult::needsFullSync();
        reply_ = engine_.deps_.fetchSyncState(orgId_, *cursor);
        if (reply_.needsFullSync)
            return SyncResult::needsFullSync();

        if (!reply_.changes || !reply_.content) {
            store_.saveSyncCursor(orgId_, reply_.latestSeq);
            return SyncResult::success(0, 0);
        }
        const fs::path root = engine_.deps_.workspaceManager->workspaceRoot();
        const SpaceFolderMover mover = engine_.folderMover();
        // The cloud's list first: a renamed space's files move to its new
        // folder, and the stored spaces are then named where they lie.
        if (reply_.spaces)
            newSpacesById_ = spacesByIdOf(store_, orgId_, *reply_.spaces, root, mover);
        oldSpacesById_ = spacesByIdOf(store_, orgId_, store_.fetchSpaces(orgId_), root, mover);
        if (newSpacesById_) {
            std::size_t granted = 0;
            for (const auto& [id, space] : *newSpacesById_)
                granted += oldSpacesById_.contains(id) ? 0 : 1;
            if (granted > 0) {
                // Nothing of the batch is stored, rows included: the full sync
                // that backfills the new spaces brings it all, and judges the
                // files by the rows they were written from.
                engine_.syncLog("performIncrementalSync: detected " + std::to_string(granted) +
                                " new space grant(s) — triggering full sync for backfill");
                return SyncResult::needsFullSync();
            }
            for (const auto& [id, space] : oldSpacesById_) {
                if (!newSpacesById_->contains(id))
                    revoked_.insert(id);
            }
        }
        // Only changes and removals need the stored rows, and loading them
        // all is most of the cost of a cycle that brings none. A revoked
        // space's files are judged by the rows they were written from.
        std::vector<ContentItem> oldItems;
        if (!reply_.changes->empty() || !revoked_.empty())
            oldItems = store_.fetchContentItems(orgId_);
        facts_ = engine_.gatherStored("performIncrementalSync", orgId_, oldItems, oldSpacesById_);
        for (const ContentItem& item : *reply_.content)
            contentById_.insert_or_assign(item.id, item);
        return std::nullopt;
    }

    // The batch's rows. The items of revoked spaces are read back as the
    // batch left them, to be removed.
    void storeRows() {
        store_.applyChanges(*reply_.changes, *reply_.content, orgId_);
        if (!revoked_.empty()) {
            for (ContentItem& item : store_.fetchContentItems(orgId_)) {
                if (revoked_.contains(item.spaceId))
                    revokedItems_.push_back(std::move(item));
            }
        }
    }

    // Every file the changes and the removals may touch.
    void gatherFiles() {
        FileGatherer gatherer(facts_);
        for (const ChangeLogEntry& change : *reply_.changes)
            gatherChange(gatherer, change);
        for (const ContentItem& item : revokedItems_) {
            gatherer.look(item, find(oldSpacesById_, item.spaceId));
            if (auto stored = facts_.stored.find(item.id); stored != facts_.stored.end())
                gatherer.look(stored->second, find(oldSpacesById_, stored->second.spaceId));
        }
    }

    void plan() {
        std::vector<platform::Uuid> changed;
        changed.reserve(reply_.changes->size());
        for (const ChangeLogEntry& change : *reply_.changes)
            changed.push_back(change.itemId);
        planner_.emplace(planDownload(engine_, std::move(facts_), changed));
    }

    // The reply's spaces, when it lists them.
    void storeSpaces() {
        if (newSpacesById_)
            store_.replaceSpaces(*reply_.spaces, orgId_);
    }

    // Removes the revoked spaces' items, applies the changes, reconciles the
    // attachments and moves the cursor on unless a change had to wait;
    // returns how many changes were applied.
    std::int64_t apply() {
        removeRevoked();
        planner_->useSpaces(spacesById());
        std::int64_t applied = 0;
        std::int64_t skipped = 0;
        for (const ChangeLogEntry& change : *reply_.changes)
            applyChange(change, applied, skipped);
        notWritten_.restoreRows(store_);
        engine_.reconcileAttachments("performIncrementalSync", reply_, spacesById());
        if (skipped == 0) {
            store_.saveSyncCursor(orgId_, reply_.latestSeq);
        } else {
            engine_.syncLog("performIncrementalSync: " + std::to_string(skipped) +
                            " changes skipped (missing content/space) — will be retried on next "
                            "sync");
        }
        return applied;
    }

    std::int64_t notWritten() const { return notWritten_.count(); }

  private:
    const SpacesById& spacesById() const {
        return newSpacesById_ ? *newSpacesById_ : oldSpacesById_;
    }

    void gatherChange(FileGatherer& gatherer, const ChangeLogEntry& change) {
        if (auto stored = facts_.stored.find(change.itemId); stored != facts_.stored.end())
            gatherer.look(stored->second, find(oldSpacesById_, stored->second.spaceId));
        auto found = contentById_.find(change.itemId);
        const Space* space = find(spacesById(), change.spaceId);
        if (found == contentById_.end() || space == nullptr)
            return;
        const ContentItem& item = found->second;
        try {
            if (change.operation != "move" && mayLieInAnotherStatusFolder(item, facts_))
                gatherer.lookForRelocation(item, *space);
            if (change.operation == "move") {
                // Whose file is in a move's way is read from the file itself.
                gatherer.look(WorkspaceFileNaming::fileURL(item, *space, facts_.root));
                if (change.oldSpaceId)
                    gatherer.look(item, find(spacesById(), *change.oldSpaceId));
            }
            gatherer.look(item, space);
        } catch (const std::exception&) {
            // A folder that cannot be listed: the applier finds what is there.
        }
    }

    void removeRevoked() {
        if (revoked_.empty())
            return;
        engine_.syncLog("performIncrementalSync: detected " + std::to_string(revoked_.size()) +
                        " revoked space(s) — removing local content");
        std::vector<platform::Uuid> revokedIds;
        std::int64_t removed = 0;
        for (const ContentItem& item : revokedItems_) {
            revokedIds.push_back(item.id);
            const Space* space = find(oldSpacesById_, item.spaceId);
            if (space == nullptr)
                continue;
            const std::string failure = "performIncrementalSync: failed to remove revoked item " +
                                        printableLogText(item.contentId) + ": ";
            try {
                if (applier_.apply(planner_->archive(item, *space, failure)))
                    ++removed;
            } catch (const std::exception& e) {
                engine_.syncLog(failure + printableLogText(e.what()));
            }
        }
        if (!revokedIds.empty())
            store_.deleteContentItems(revokedIds);
        engine_.syncLog("performIncrementalSync: removed " + std::to_string(removed) +
                        " items from " + std::to_string(revoked_.size()) + " revoked space(s)");
    }

    // One change: counted as applied, skipped (to be retried: its item or
    // space is missing), not written (its file and row as they were, and not
    // retried: the next version is written as usual), or none of these.
    void applyChange(const ChangeLogEntry& change, std::int64_t& applied, std::int64_t& skipped) {
        auto found = contentById_.find(change.itemId);
        if (found == contentById_.end()) {
            ++skipped;
            engine_.syncLog(
                "performIncrementalSync: skipped change seq=" + std::to_string(change.seq) +
                " item=" + change.itemId.upper() + " — not found in content response");
            return;
        }
        const ContentItem& item = found->second;
        const Space* space = find(spacesById(), change.spaceId);
        if (space == nullptr) {
            ++skipped;
            engine_.syncLog("performIncrementalSync: WARNING — change seq=" +
                            std::to_string(change.seq) + " item=" + change.itemId.upper() +
                            " has unknown spaceId=" + change.spaceId.upper() +
                            ", skipping (will be retried on next sync)");
            return;
        }
        const std::string& operation = change.operation;
        try {
            if (operation == "create" || operation == "insert" || operation == "restore" ||
                operation == "update") {
                if (item.archivedAt)
                    return;
                bool pending = false;
                const bool carriedOut = applier_.apply(planner_->write(
                    item, *space, mayLieInAnotherStatusFolder(item, planner_->facts()), &pending));
                if (pending)
                    return;
                if (!carriedOut) {
                    notWritten_.add(item, planner_->facts());
                    return;
                }
            } else if (operation == "archive") {
                applier_.apply(planner_->archive(item, *space, ""));
            } else if (operation == "move") {
                const Space* from =
                    change.oldSpaceId ? find(spacesById(), *change.oldSpaceId) : nullptr;
                if (!applier_.apply(from != nullptr ? planner_->move(item, *from, *space)
                                                    : planner_->write(item, *space))) {
                    notWritten_.add(item, planner_->facts());
                    return;
                }
            } else {
                return;
            }
            ++applied;
            planner_->advance(item, *space);
            notWritten_.carriedOut(item);
        } catch (const platform::UnsafePathError& e) {
            engine_.refuseItem("performIncrementalSync", item, e);
        }
    }

    ConcreteSyncEngine& engine_;
    LocalStoreProtocol& store_;
    SyncApplier& applier_;
    const platform::Uuid orgId_;
    SyncStateResponse reply_{};
    SpacesById oldSpacesById_;
    std::optional<SpacesById> newSpacesById_;
    std::unordered_set<platform::Uuid> revoked_;
    std::vector<ContentItem> revokedItems_;
    std::unordered_map<platform::Uuid, ContentItem> contentById_;
    DownloadFacts facts_;
    std::optional<DownloadPlanner> planner_;
    NotWritten notWritten_;
};

SyncResult ConcreteSyncEngine::incrementalSync(SyncApplier& applier, const platform::Uuid& orgId) {
    IncrementalDownload download(*this, applier, orgId);
    if (std::optional<SyncResult> early = download.gather())
        return *early;
    download.storeRows();
    download.gatherFiles();
    download.plan();
    download.storeSpaces();
    const std::int64_t applied = download.apply();
    return SyncResult::success(applied, 0, download.notWritten());
}

void ConcreteSyncEngine::refuseItem(const std::string& operation, const ContentItem& item,
                                    const std::exception& error) {
    syncLog(operation + ": skipped item " + printableLogText(item.contentId) + " — " +
            printableLogText(error.what()));
}

void ConcreteSyncEngine::reconcileAttachments(const std::string& operation,
                                              const SyncStateResponse& reply,
                                              const SpacesById& spacesById) {
    if (!reply.attachments || !deps_.attachmentSyncEngine || !deps_.attachmentManager)
        return;
    deps_.attachmentSyncEngine->syncAttachments(
        *reply.attachments, reply.content.value_or(std::vector<ContentItem>{}), *deps_.localStore,
        *deps_.attachmentManager, spacesById);
    syncLog(operation + ": processed " + std::to_string(reply.attachments->size()) +
            " attachments");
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
