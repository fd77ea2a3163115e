#include "core/sync/UploadPlan.h"

#include <functional>
#include <utility>

#include "core/sync/SyncSupport.h"
#include "core/sync/UnsentEdits.h"
#include "core/sync/UploadDecisions.h"
#include "core/workspace/ItemFiles.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/fs/SafePath.h"
#include "platform/fs/Sha256.h"

namespace tessaline::core {

namespace {

class Planner {
  public:
    explicit Planner(const UploadState& state) : state_(state) {
        for (const ContentItem& item : state.storedItems)
            storedById_.insert_or_assign(item.id, &item);
        for (const Space& space : state.spaces)
            spacesById_.insert_or_assign(space.spaceId, &space);
    }

    void deleted(const UploadSnapshot& snapshot) {
        const DirtyFile& entry = snapshot.entry;
        if (snapshot.tombstone) {
            add(upload::Archive{snapshot.tombstone->id, snapshot.tombstone->version, entry});
            return;
        }
        if (snapshot.onDisk) {
            log("uploadChanges: missing delete metadata for path " + entry.path +
                " — file still on disk, keeping dirty flag");
            add(upload::Keep{entry});
            return;
        }
        if (auto found = state_.storedByPath.find(entry.path); found != state_.storedByPath.end()) {
            if (const ContentItem* item = stored(found->second)) {
                add(upload::Archive{item->id, item->version, entry});
                log("uploadChanges: resolved delete via DB lookup for " + entry.path + " → " +
                    item->contentId + " v" + std::to_string(item->version));
                return;
            }
        }
        log("uploadChanges: clearing orphan dirty flag for " + entry.path +
            " — file gone, no DB record (was never synced)");
        add(upload::Clear{entry});
    }

    void file(const UploadSnapshot& snapshot) {
        const DirtyFile& entry = snapshot.entry;
        if (WorkspaceFileNaming::inAttachmentsFolder(state_.root, entry.path))
            return add(upload::Clear{entry});  // an attachment, never an item
        switch (snapshot.kind) {
            case UploadSnapshot::Kind::refusedBefore:
                return;
            case UploadSnapshot::Kind::unreadable:
                // Only this file waits: one unreadable file must not hold back the rest.
                log("uploadChanges: cannot read " + entry.path + ": " + snapshot.error +
                    " — keeping dirty for retry");
                return;
            case UploadSnapshot::Kind::missing:
                add(upload::Clear{entry});
                log("uploadChanges: clearing dirty flag for missing file " + entry.path);
                return;
            case UploadSnapshot::Kind::noFrontMatter:
                // Reading it again will not give it front matter; a save will.
                log("uploadChanges: file exists but unreadable " + entry.path +
                    " — keeping dirty for retry");
                add(upload::RememberRefused{entry.path, snapshot.signature});
                return;
            case UploadSnapshot::Kind::tooLarge:
                // Reading it again would cost as much and give no more.
                log("uploadChanges: " + entry.path + " holds more than the " + itemFileBoundText() +
                    " an item file may hold — left alone until it changes");
                add(upload::RememberRefused{entry.path, snapshot.signature});
                return;
            case UploadSnapshot::Kind::parsed:
                break;
        }
        if (!snapshot.frontMatter)
            return;
        if (std::optional<ContentItem> edited = itemOfFile(*snapshot.frontMatter)) {
            edit(snapshot, std::move(*edited), false);
        } else {
            newFile(snapshot);
        }
    }

    // Of an item's files sent in this run, one goes: the one in its space's
    // folder, else the first outside it. Sent together, one would overwrite
    // the other in the cloud; each other one is kept aside instead.
    std::vector<UploadAction> take() {
        std::unordered_map<platform::Uuid, std::optional<std::string>> sent =
            std::move(sentInSpace_);
        for (const std::size_t index : sentOutside_) {
            auto& send = std::get<upload::Send>(actions_[index]);
            auto [first, isFirst] = sent.try_emplace(send.item.id, send.item.contentHash);
            if (isFirst)
                continue;
            const bool sameBytes = send.item.contentHash && first->second == send.item.contentHash;
            upload::SetAside aside{std::move(send.item), std::move(send.entry), sameBytes};
            actions_[index] = std::move(aside);
        }
        return std::move(actions_);
    }

  private:
    std::optional<std::string> base(const platform::Uuid& id) const {
        auto found = state_.bases.find(id);
        if (found == state_.bases.end())
            return std::nullopt;
        return found->second;
    }
    // The version the cloud gave the bytes this program last sent of the
    // item, when the file naming the older version `named` is an edit of
    // them by `editsThem` (saved before that answer reached the file) and no
    // newer version of anybody else's has come down since.
    std::optional<std::int64_t> answerToBytesSent(
        const platform::Uuid& id, std::int64_t named,
        const std::function<bool(const SentUpload&)>& editsThem) const {
        auto sent = state_.sent.find(id);
        if (sent == state_.sent.end() || named >= sent->second.version || !editsThem(sent->second))
            return std::nullopt;
        const ContentItem* row = stored(id);
        if (row != nullptr && row->version > sent->second.version)
            return std::nullopt;
        return sent->second.version;
    }
    // `offItsPlace`: the file is no file of the item's, sent from where it
    // is and then taken off that path, as one outside its space's folder.
    void edit(const UploadSnapshot& snapshot, ContentItem update, bool offItsPlace) {
        const DirtyFile& entry = snapshot.entry;
        update.contentHash = snapshot.hash;
        const ContentItem* storedItem = stored(update.id);
        const std::int64_t fileVersion = update.version;
        // An edit of what this program sent goes out on the cloud's answer to
        // it; those bytes lay where the file lies, so its folder is no drag.
        std::optional<std::int64_t> answer =
            answerToBytesSent(update.id, fileVersion, [&](const SentUpload& sent) {
                return editsTheBytesSent(sent, entry.path, fileVersion);
            });
        std::optional<std::string> draggedFrom;
        if (auto status = answer ? std::nullopt : draggedStatus(entry.path, update, storedItem)) {
            // The bytes may be unchanged: the move itself is the edit, and
            // without it the next download would move the file back.
            log("uploadChanges: " + update.contentId + " moved to status folder " + *status +
                " — uploading it as its status");
            draggedFrom = std::exchange(update.status, *status);
            // A drag of the very bytes sent goes out on the cloud's answer to them.
            answer = answerToBytesSent(update.id, fileVersion, [&](const SentUpload& sent) {
                return snapshot.hash == sent.hash && fileVersion == sent.basedOn;
            });
        } else if (update.contentHash && storedItem != nullptr &&
                   storedItem->contentHash == update.contentHash) {
            log("uploadChanges: skipping " + update.contentId + " — hash unchanged (" +
                update.contentHash->substr(0, 8) + ")");
            add(upload::Clear{entry});
            return;
        } else if (update.contentHash && storedItem != nullptr &&
                   !holdsUnsentEdit(*update.contentHash, *storedItem, base(update.id))) {
            // The stored hash is the cloud's, not the file's: a file this
            // program wrote (over an edit set aside or refused), or the one it
            // last sent, holds no edit, and sending it would only bump its
            // version. Any real edit differs from those bytes.
            log("uploadChanges: skipping " + update.contentId +
                " — the file holds the stored item unchanged");
            add(upload::Clear{entry});
            return;
        }
        if (answer) {
            log("uploadChanges: " + update.contentId + " names v" + std::to_string(fileVersion) +
                " and is an edit of what this program sent, which the cloud made v" +
                std::to_string(*answer) + " — sending it on v" + std::to_string(*answer));
            update.version = *answer;
        }
        const Space* space = spaceOf(update.spaceId);
        if (space != nullptr && space->spaceType != update.spaceType) {
            // The list of spaces is the cloud's word on the type; a type the
            // space had before is refused at every run.
            log("uploadChanges: " + update.contentId + " names space type " + update.spaceType +
                ", its space's type is " + space->spaceType + " now — sending it as that");
            update.spaceType = space->spaceType;
        }
        const bool outside = offItsPlace || (space != nullptr &&
                                             outsideSpaceFolder(state_.root, entry.path, *space));
        if (outside) {
            sentOutside_.push_back(actions_.size());
        } else {
            sentInSpace_.insert_or_assign(update.id, update.contentHash);
        }
        add(upload::Send{std::move(update), entry, fileVersion, std::move(draggedFrom), outside});
    }

    void newFile(const UploadSnapshot& snapshot) {
        const DirtyFile& entry = snapshot.entry;
        const ParsedFrontMatter& parsed = *snapshot.frontMatter;
        const FrontMatter& fm = parsed.frontMatter;
        std::optional<NewContentCreateItem> item = newItemOfFile(parsed);
        if (!state_.canCreate || !item) {
            if (!state_.canCreate && !fm.contains("_sync_error")) {
                log("uploadChanges: createContent not available, keeping dirty flag for " +
                    entry.path);
                return;
            }
            add(upload::Clear{entry});
            return;
        }
        if (fm.contains("_sync_error")) {
            log("uploadChanges: skipping " + entry.path + " — has _sync_error (waiting for fix)");
            add(upload::Clear{entry});
            return;
        }
        const std::optional<platform::Uuid> fileId = frontMatterUuid(fm, "id");
        const CreationRecord* creation = creationOf(snapshot, *item, fileId);
        if (creation && creation->itemId) {
            createdItemEdit(snapshot, *creation, *item);
            return;
        }
        // A new file is removed once created, so it must lie below the root.
        auto relative = platform::relativeBelow(state_.root, entry.path);
        std::optional<SpacePlacement> space;
        if (relative) {
            std::string unmatched;
            space = placementFromPath(state_.root, entry.path, state_.spaces, unmatched);
            if (!unmatched.empty())
                log("resolveSpaceFromPath: no space match for " + printableLogText(unmatched));
        }
        if (!space) {
            log("uploadChanges: cannot resolve space for new file " + entry.path +
                " — clearing dirty flag");
            add(upload::Clear{entry});
            return;
        }
        if (!snapshot.hash) {
            log("uploadChanges: cannot read " + entry.path + ": " + snapshot.hashError +
                " — keeping dirty for retry");
            return;
        }
        item->spaceType = space->spaceType;
        item->spaceId = space->spaceId;
        // A creation this file was sent in before keeps its key wherever the
        // file went and whatever it holds now: the cloud answers it with the
        // item that request made, if it made one.
        item->idempotencyKey =
            creation ? creation->key : creationKey(state_.orgId, *relative, *snapshot.hash);
        item->localPath = entry.path;
        log("uploadChanges: queued new file for creation: " + item->title + " (" + item->typeKey +
            ") in " + space->spaceType + "/" + space->spaceId.upper());
        const bool sentBefore =
            creation && (creation->hash != *snapshot.hash || creation->path != entry.path);
        add(upload::Create{std::move(*item), sentBefore ? creation->hash : *snapshot.hash, entry,
                           fileId, snapshot.signature, sentBefore});
    }

    // The creation a file without an item's identity is found again of (the
    // latest): the same file by its path or its device and inode, of the
    // type and title that creation sent; or a file at the created item's
    // place, where the step that makes a saved new file the item's may have
    // stopped before writing the item's identity in. A file naming an id
    // names the created item's. Nothing else is taken for a creation: a new
    // file is never made another item's edit by a guess.
    const CreationRecord* creationOf(const UploadSnapshot& snapshot,
                                     const NewContentCreateItem& item,
                                     const std::optional<platform::Uuid>& fileId) const {
        const platform::PathSignature& file = snapshot.signature;
        for (auto it = state_.creations.rbegin(); it != state_.creations.rend(); ++it) {
            const CreationRecord& creation = *it;
            if ((fileId && fileId != creation.itemId) || item.typeKey != creation.typeKey)
                continue;
            const bool sameFile = snapshot.entry.path == creation.path ||
                                  (file.present && creation.inode != 0 &&
                                   static_cast<std::uint64_t>(file.device) == creation.device &&
                                   static_cast<std::uint64_t>(file.inode) == creation.inode);
            if ((sameFile && item.title == creation.title) ||
                snapshot.entry.path == placeOf(creation.itemId))
                return &creation;
        }
        return nullptr;
    }

    // A file found again of a creation the cloud has made holds an edit of
    // the version made: sent as such from where it is, then taken off that
    // path unless it is the item's place; the item keeps its one file there.
    // Until the created item is stored, the file waits.
    void createdItemEdit(const UploadSnapshot& snapshot, const CreationRecord& creation,
                         NewContentCreateItem fields) {
        const DirtyFile& entry = snapshot.entry;
        const ContentItem* row = stored(*creation.itemId);
        if (row == nullptr || !snapshot.hash) {
            log("uploadChanges: " + entry.path + " was created as " +
                creation.contentId.value_or("?") + ", not stored yet — keeping dirty for retry");
            return;
        }
        ContentItem update = *row;
        update.typeKey = std::move(fields.typeKey);
        update.title = std::move(fields.title);
        update.status = std::move(fields.status);
        update.priority = std::move(fields.priority);
        update.assignedTo = fields.assignedTo;
        update.body = std::move(fields.body);
        update.metadata = std::move(fields.metadata);
        update.dueDate = fields.dueDate;
        update.groupKey = std::move(fields.groupKey);
        update.version = creation.version.value_or(row->version);
        update.contentHash = snapshot.hash;
        const bool atItsPlace = entry.path == placeOf(row->id);
        if (!atItsPlace && *snapshot.hash == creation.hash &&
            !draggedStatus(entry.path, update, row)) {
            // The very bytes the item was made of, where they say: nothing to send.
            log("uploadChanges: " + entry.path + " holds what was created as " + row->contentId +
                " — taken off that path");
            add(upload::SetAside{std::move(update), entry, true});
            return;
        }
        log("uploadChanges: " + entry.path + " was created as " + row->contentId +
            " — sending it as its edit");
        edit(snapshot, std::move(update), !atItsPlace);
    }

    // The path of the stored item's file; empty when there is none.
    std::string placeOf(const std::optional<platform::Uuid>& id) const {
        const ContentItem* row = id ? stored(*id) : nullptr;
        const Space* space = row ? spaceOf(row->spaceId) : nullptr;
        if (space == nullptr)
            return {};
        try {
            return WorkspaceFileNaming::fileURL(*row, *space, state_.root).string();
        } catch (const platform::UnsafePathError&) {
            return {};
        }
    }

    const ContentItem* stored(const platform::Uuid& id) const {
        auto found = storedById_.find(id);
        return found == storedById_.end() ? nullptr : found->second;
    }
    const Space* spaceOf(const platform::Uuid& id) const {
        auto found = spacesById_.find(id);
        return found == spacesById_.end() ? nullptr : found->second;
    }
    void log(std::string line) { actions_.push_back(upload::Log{std::move(line)}); }
    void add(UploadAction action) { actions_.push_back(std::move(action)); }

    const UploadState& state_;
    std::unordered_map<platform::Uuid, const ContentItem*> storedById_;
    std::unordered_map<platform::Uuid, const Space*> spacesById_;
    std::vector<UploadAction> actions_;
    // The items with a file in their space's folder sent, with that file's
    // hash, and the indexes of the sends of files outside it.
    std::unordered_map<platform::Uuid, std::optional<std::string>> sentInSpace_;
    std::vector<std::size_t> sentOutside_;
};

}  // namespace

std::vector<UploadAction> planUpload(const UploadState& state,
                                     const std::vector<UploadSnapshot>& snapshots) {
    Planner planner(state);
    for (const UploadSnapshot& snapshot : snapshots) {
        if (snapshot.entry.changeType == "deleted") {
            planner.deleted(snapshot);
        } else {
            planner.file(snapshot);
        }
    }
    return planner.take();
}

}  // namespace tessaline::core
