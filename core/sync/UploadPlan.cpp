#include "core/sync/UploadPlan.h"

#include <utility>

#include "core/sync/SyncSupport.h"
#include "core/sync/UnsentEdits.h"
#include "core/sync/UploadDecisions.h"
#include "core/workspace/ItemFiles.h"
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
            edit(snapshot, std::move(*edited));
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
    // item, when the file at `path` naming the older version `named` is an
    // edit of them (saved before that answer reached the file) and no newer
    // version of anybody else's has come down since.
    std::optional<std::int64_t> answerToBytesSent(const platform::Uuid& id, const std::string& path,
                                                  std::int64_t named) const {
        auto sent = state_.sent.find(id);
        if (sent == state_.sent.end() || named >= sent->second.version ||
            !editsTheBytesSent(sent->second, path, named))
            return std::nullopt;
        const ContentItem* row = stored(id);
        if (row != nullptr && row->version > sent->second.version)
            return std::nullopt;
        return sent->second.version;
    }
    void edit(const UploadSnapshot& snapshot, ContentItem update) {
        const DirtyFile& entry = snapshot.entry;
        update.contentHash = snapshot.hash;
        const ContentItem* storedItem = stored(update.id);
        const std::int64_t fileVersion = update.version;
        // An edit of what this program sent goes out on the cloud's answer to
        // it; those bytes lay where the file lies, so its folder is no drag.
        const std::optional<std::int64_t> answer =
            answerToBytesSent(update.id, entry.path, fileVersion);
        std::optional<std::string> draggedFrom;
        if (auto status = answer ? std::nullopt : draggedStatus(entry.path, update, storedItem)) {
            // The bytes may be unchanged: the move itself is the edit, and
            // without it the next download would move the file back.
            log("uploadChanges: " + update.contentId + " moved to status folder " + *status +
                " — uploading it as its status");
            draggedFrom = std::exchange(update.status, *status);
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
        const bool outside =
            space != nullptr && outsideSpaceFolder(state_.root, entry.path, *space);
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
        item->idempotencyKey = creationKey(state_.orgId, *relative, *snapshot.hash);
        item->localPath = entry.path;
        log("uploadChanges: queued new file for creation: " + item->title + " (" + item->typeKey +
            ") in " + space->spaceType + "/" + space->spaceId.upper());
        add(upload::Create{std::move(*item), *snapshot.hash, entry, frontMatterUuid(fm, "id")});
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
