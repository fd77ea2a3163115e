// Creation of new items: new files go to the cloud in batches of 10; a batch
// the cloud refuses is retried item by item with the same keys, and each file
// refused on its own is marked. A file is removed only once its item exists.
// Each creation is on record from before its request until a while after its
// reply, so the file it came from is known as that creation's whatever is
// done to it meanwhile (UploadPlan.cpp tells it by the record).

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "core/sync/ConcreteSyncEngine.h"
#include "core/sync/SyncApplier.h"
#include "core/sync/SyncErrors.h"
#include "core/sync/SyncSupport.h"
#include "core/sync/UnsentEdits.h"
#include "core/sync/UploadDecisions.h"
#include "core/sync/UploadRun.h"
#include "core/workspace/ItemFiles.h"
#include "core/workspace/MarkdownSerializer.h"
#include "platform/fs/Files.h"
#include "platform/fs/SafePath.h"

namespace tessaline::core {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCreateBatchSize = 10;
// How long after its reply a creation is kept: an editor that held the new
// file open may save its buffer at the old path as long as it stays open.
constexpr auto kKeptAfterReply = std::chrono::hours(24);
// A creation never answered (its file gone before it could be sent again)
// is kept this long at most.
constexpr auto kKeptInFlight = std::chrono::days(30);

// The record of a creation about to be sent.
CreationRecord sentRecord(const platform::Uuid& orgId, const upload::Create& file,
                          platform::Instant now) {
    return CreationRecord{
        .key = file.item.idempotencyKey,
        .orgId = orgId,
        .path = file.item.localPath,
        .device = file.signature.present ? static_cast<std::uint64_t>(file.signature.device) : 0,
        .inode = file.signature.present ? static_cast<std::uint64_t>(file.signature.inode) : 0,
        .hash = file.contentHash,
        .typeKey = file.item.typeKey,
        .title = file.item.title,
        .sentAt = now,
    };
}

// The item the cloud created, as it was sent.
ContentItem createdItem(const NewContentCreateItem& sent, const ContentCreateResult& result,
                        std::optional<std::string> sentHash) {
    return ContentItem{
        .id = result.id,
        .contentId = result.contentId,
        .slug = result.slug,
        .typeKey = sent.typeKey,
        .title = sent.title,
        .status = sent.status,
        .priority = sent.priority,
        .assignedTo = sent.assignedTo,
        .body = sent.body,
        .metadata = sent.metadata,
        .dueDate = sent.dueDate,
        .groupKey = sent.groupKey,
        .spaceType = sent.spaceType,
        .spaceId = sent.spaceId,
        .version = result.version,
        .contentHash = std::move(sentHash),
    };
}

// A new file saved again while its creation was on its way, as the created
// item's file: the fields an edit sends from the save (with the defaults a
// creation gives them), the created item's identity and version. Nothing when
// the save is no edit of that item: no front matter, another type, no title,
// or the id of another item. The id the new file named when it was read (an
// agent names its new file by an id of its own, and finds it again by it) is
// still that file's.
std::optional<std::string> asCreatedItemFile(std::string_view saved, const ContentItem& created,
                                             const std::optional<platform::Uuid>& fileId) {
    const std::optional<ParsedFrontMatter> parsed = MarkdownSerializer::parseFrontMatter(saved);
    if (!parsed)
        return std::nullopt;
    std::optional<NewContentCreateItem> save = newItemOfFile(*parsed);
    if (!save || save->typeKey != created.typeKey)
        return std::nullopt;
    const FrontMatter& fm = parsed->frontMatter;
    if (fm.contains("id")) {
        const std::optional<platform::Uuid> id = frontMatterUuid(fm, "id");
        if (id != created.id && (!fileId || id != fileId))
            return std::nullopt;
    }
    save->spaceType = created.spaceType;
    save->spaceId = created.spaceId;
    const ContentItem edited = createdItem(
        *save, {created.id, created.contentId, created.slug, created.version}, std::nullopt);
    std::string bytes = MarkdownSerializer::serialize(edited);
    if (bytes.size() > kMaxItemFileBytes)
        return std::nullopt;
    return bytes;
}

// What became of a new file saved again while its creation was on its way.
enum class SavedMeanwhile {
    // Nothing was done: the file is where it was.
    untouched,
    // It is the created item's file now, marked for upload.
    keptAsEdit,
    // It ended in the quarantine.
    keptAside,
};

// Writes the created item's identity into its file at its place, which holds
// a save of the new file, through the applier: a save landing meanwhile stays
// in the file, marked, as the download keeps one on a version the cloud
// still has. The base recorded is the version sent, so what the file holds
// beyond it is still to send.
SavedMeanwhile writeIdentity(const ConcreteSyncEngine& engine, const ContentItem& created,
                             const std::optional<platform::Uuid>& fileId, const fs::path& target) {
    const std::optional<std::string> taken = readItemFile(target);
    const std::optional<std::string> bytes =
        taken ? asCreatedItemFile(*taken, created, fileId) : std::nullopt;
    if (!bytes) {
        // Saved once more, as no edit of the item: it is the member's, and
        // kept aside rather than taken for the item at its place.
        engine.moveToQuarantine(target, created.contentId);
        return SavedMeanwhile::keptAside;
    }
    DownloadAction action{.kind = DownloadAction::Kind::write, .item = created, .path = target};
    action.bytes = *bytes;
    action.bytesHash = renderedHash(created);
    action.seen = ItemFileSnapshot::ofBytes(*taken, true);
    action.cloudChanged = false;
    action.comparedWithCopies = false;
    action.stored = created;
    action.base = action.bytesHash;
    SyncApplier applier(engine, "uploadChanges");
    try {
        applier.apply(DownloadStep{.actions = {std::move(action)}});
    } catch (...) {
        applier.finish();
        throw;
    }
    applier.finish();
    return SavedMeanwhile::keptAsEdit;
}

// Takes a created file that held the bytes sent off its path, as the applier
// removes a file: it goes while it still holds them, and a save landing
// since the look is kept in the quarantine rather than removed with it.
void takeOffCreatedFile(const ConcreteSyncEngine& engine, const ContentItem& created,
                        const fs::path& local) {
    DownloadAction action{.kind = DownloadAction::Kind::remove, .item = created, .path = local};
    action.seen.kind = ItemFileSnapshot::Kind::regular;
    action.seen.hash = created.contentHash.value_or("");
    SyncApplier applier(engine, "uploadChanges");
    try {
        applier.apply(DownloadStep{.actions = {std::move(action)},
                                   .failurePrefix = "uploadChanges: cannot take " +
                                                    printableLogText(local.string()) +
                                                    " off its path: "});
    } catch (const std::exception& error) {
        engine.syncLog("uploadChanges: cannot take " + printableLogText(local.string()) +
                       " off its path: " + printableLogText(error.what()));
    }
    applier.finish();
}

// A new file saved again while its creation was on its way holds an edit of
// the version just created, which is this program's own: no conflict. The
// file becomes the created item's, at its place, marked, and the next upload
// sends the edit on that version; the item's row and base say the created
// version, so the download leaves the file alone. The store says so before
// the file moves; stopped at any step after, the file at the item's place is
// told by the creation's record as the item's edit. Untouched when the save
// is no edit of the item or cannot take the item's place.
SavedMeanwhile keepAsCreatedItemFile(const ConcreteSyncEngine& engine, const platform::Uuid& orgId,
                                     const SpacesById& spaces, const upload::Create& file,
                                     const ContentCreateResult& result, const fs::path& local) {
    auto space = spaces.find(file.item.spaceId);
    if (space == spaces.end())
        return SavedMeanwhile::untouched;
    const ContentItem created = createdItem(file.item, result, file.contentHash);
    const SyncEngineDependencies& deps = engine.deps();
    fs::path target;
    try {
        const std::optional<std::string> saved = readItemFile(local);
        if (!saved || !asCreatedItemFile(*saved, created, file.fileId))
            return SavedMeanwhile::untouched;
        target = deps.workspaceManager->fileURL(created, space->second);
        platform::refuseLinksOnTheWay(deps.workspaceManager->workspaceRoot(), target);
        if (target != local && platform::existsNoFollow(target))
            return SavedMeanwhile::untouched;  // another file holds the item's place
        // Stored as the download stores a created item, under its organisation.
        deps.localStore->applyChanges({ChangeLogEntry{.seq = 0,
                                                      .operation = "create",
                                                      .itemId = created.id,
                                                      .spaceType = created.spaceType,
                                                      .spaceId = created.spaceId}},
                                      {created}, orgId);
        deps.localStore->recordFileBases({{created.id, renderedHash(created)}});
        deps.localStore->markDirty(target.string(), "modified");
    } catch (const std::exception&) {
        return SavedMeanwhile::untouched;  // too large, unreadable, no place for it
    }
    const std::string path = target.string();
    const std::string what =
        "uploadChanges: " + local.string() + " changed while it was created as " + result.contentId;
    engine.suppress(path);
    try {
        if (engine.environment().beforeFileChange)
            engine.environment().beforeFileChange(local);
        // One rename takes whatever the file holds at that instant, a save
        // landing after the look included.
        if (target != local) {
            fs::create_directories(target.parent_path());
            platform::moveWithoutReplacing(local, target);
        }
    } catch (const std::exception&) {
        engine.releaseNow(path);
        return SavedMeanwhile::untouched;
    }
    SavedMeanwhile kept = SavedMeanwhile::keptAsEdit;
    try {
        kept = writeIdentity(engine, created, file.fileId, target);
    } catch (const std::exception& error) {
        engine.releaseNow(path);
        engine.syncLog(what + " — left at " + path +
                       " without its identity, to be sent as its edit: " + error.what());
        return SavedMeanwhile::keptAsEdit;
    }
    engine.releaseLater(path);
    engine.syncLog(what + (kept == SavedMeanwhile::keptAside
                               ? " — saved once more as no edit of it, kept aside"
                               : " — kept as its file " + path + ", to be sent as its edit"));
    return kept;
}

}  // namespace

void ConcreteSyncEngine::gatherCreations(UploadState& state) const {
    const platform::Instant now = env_.clock->now();
    std::unordered_map<platform::Uuid, const ContentItem*> rows;
    for (const ContentItem& item : state.storedItems)
        rows.insert_or_assign(item.id, &item);
    std::unordered_map<platform::Uuid, const Space*> spaces;
    for (const Space& space : state.spaces)
        spaces.insert_or_assign(space.spaceId, &space);
    // A created item whose file is gone (the member deleted it, say) has no
    // file for an editor's save to be an edit of: such a save is new.
    auto fileGone = [&](const CreationRecord& record) {
        auto row = record.itemId ? rows.find(*record.itemId) : rows.end();
        if (row == rows.end())
            return false;
        auto space = spaces.find(row->second->spaceId);
        try {
            return space == spaces.end() ||
                   !platform::existsNoFollow(
                       deps_.workspaceManager->fileURL(*row->second, *space->second));
        } catch (const platform::UnsafePathError&) {
            return true;
        }
    };
    std::vector<platform::Uuid> ended;
    for (CreationRecord& record : deps_.localStore->fetchCreations(state.orgId)) {
        const bool over = record.repliedAt ? *record.repliedAt + kKeptAfterReply < now
                                           : record.sentAt + kKeptInFlight < now;
        if (over) {
            ended.push_back(record.key);
        } else if (!fileGone(record)) {
            state.creations.push_back(std::move(record));
        }
    }
    try {
        deps_.localStore->forgetCreations(ended);
    } catch (const std::exception& error) {
        syncLog("uploadChanges: cannot forget ended creations: " + std::string(error.what()));
    }
}

void ConcreteSyncEngine::createNewItems(UploadRun& run) {
    const std::size_t n = run.newFiles.size();
    // Each creation's record, written before its request goes and completed
    // with the reply: whatever becomes of the file meanwhile, even across a
    // kill, it is known as that creation's.
    std::vector<CreationRecord> records;
    records.reserve(n);
    for (const UploadRun::NewFile& file : run.newFiles)
        records.push_back(sentRecord(run.orgId, file, env_.clock->now()));
    auto completeRecord = [&](std::size_t i, const ContentCreateResult& result) {
        CreationRecord& record = records[i];
        record.itemId = result.id;
        record.contentId = result.contentId;
        record.version = result.version;
        record.repliedAt = env_.clock->now();
        try {
            deps_.localStore->recordCreations({record});
        } catch (const std::exception& error) {
            // Still in flight on record: the next send of the file under its
            // key is answered with this item.
            syncLog("uploadChanges: cannot record the creation of " + result.contentId + ": " +
                    error.what());
        }
    };
    std::int64_t created = 0;
    std::int64_t keptAside = 0;
    syncLog("uploadChanges: creating " + std::to_string(n) + " new items on server in batches of " +
            std::to_string(kCreateBatchSize));

    auto logCreated = [&](const std::vector<ContentCreateResult>& results) {
        for (const ContentCreateResult& result : results) {
            syncLog("uploadChanges: created " + result.contentId + " (id=" + result.id.upper() +
                    ", v" + std::to_string(result.version) + ")");
        }
        created += static_cast<std::int64_t>(results.size());
    };
    // The created item comes back with the next download, under the cloud's
    // name. A file edited since it was read becomes the created item's file
    // instead, to be sent as its edit; one that cannot is kept aside:
    // removing it would lose that edit.
    auto removeFile = [&](std::size_t i, const ContentCreateResult& result) {
        completeRecord(i, result);
        const UploadRun::NewFile& file = run.newFiles[i];
        const std::string& path = file.item.localPath;
        fs::path local;
        try {
            local = platform::safeJoinRelative(run.root,
                                               platform::relativeBelow(run.root, path).value());
        } catch (const std::exception&) {
            return;
        }
        if (!platform::existsNoFollow(local))
            return;
        if (file.sentBefore) {
            // The created item holds the bytes first sent, from another path
            // or not these: the file stays marked, and its record has it sent
            // as the item's edit.
            run.kept.insert(path);
            syncLog("uploadChanges: " + path + " was sent before as " + result.contentId +
                    ", and moved or changed since — to be sent as its edit");
            return;
        }
        std::string hash;
        try {
            hash = deps_.workspaceManager->fileHash(local);
        } catch (const std::exception&) {
        }
        if (hash == file.contentHash) {
            takeOffCreatedFile(*this, createdItem(file.item, result, file.contentHash), local);
            return;
        }
        suppress(path);
        switch (keepAsCreatedItemFile(*this, run.orgId, run.spacesById, file, result, local)) {
            case SavedMeanwhile::untouched:
                break;
            case SavedMeanwhile::keptAside:
                ++keptAside;
                [[fallthrough]];
            case SavedMeanwhile::keptAsEdit:
                releaseLater(path);
                return;
        }
        try {
            std::string name;
            try {
                name = moveToQuarantine(local, result.contentId);
            } catch (const platform::UnsafePathError&) {
                // A content id that is no file name: the file's own name is one.
                name = moveToQuarantine(local, local.stem().string());
            }
            releaseLater(path);
            syncLog("uploadChanges: " + path + " changed while it was created as " +
                    result.contentId + " — kept as .quarantine/" + name);
            ++keptAside;
        } catch (const std::exception& error) {
            releaseNow(path);
            syncLog("uploadChanges: " + path + " changed while it was created as " +
                    result.contentId + " and cannot be kept aside: " + error.what() +
                    " — left in place");
        }
    };
    auto refuse = [&](const NewContentCreateItem& item, const std::string& reason) {
        syncLog("uploadChanges: REJECTED " + item.title + " (" + item.typeKey + ") — " + reason);
        try {
            deps_.localStore->forgetCreations({item.idempotencyKey});
        } catch (const std::exception&) {
            // Kept until its window ends: it names a creation the cloud refused.
        }
        if (platform::existsNoFollow(item.localPath))
            injectSyncError(item.localPath, reason);
    };
    // The cloud could not be reached or did not answer: this file and every
    // later one stay as they are and dirty; the next cycle sends them again
    // with the same keys.
    auto keepFrom = [&](std::size_t first, const std::string& what,
                        const std::exception_ptr& error) {
        for (std::size_t i = first; i < n; ++i)
            run.kept.insert(run.newFiles[i].item.localPath);
        syncLog("uploadChanges: " + what + " failed — " + describeError(error) + " — keeping " +
                std::to_string(n - first) + " new files dirty for the next cycle");
    };

    bool stopped = false;
    for (std::size_t start = 0, k = 1; start < n && !stopped; start += kCreateBatchSize, ++k) {
        const std::size_t end = std::min(n, start + kCreateBatchSize);
        std::vector<NewContentCreateItem> batch;
        for (std::size_t i = start; i < end; ++i)
            batch.push_back(run.newFiles[i].item);
        try {
            deps_.localStore->recordCreations({records.begin() + static_cast<std::ptrdiff_t>(start),
                                               records.begin() + static_cast<std::ptrdiff_t>(end)});
        } catch (...) {
            keepFrom(start, "recording batch " + std::to_string(k), std::current_exception());
            break;
        }

        std::vector<ContentCreateResult> results;
        std::exception_ptr failure;
        try {
            results = deps_.createContent(run.orgId, batch);
        } catch (...) {
            failure = std::current_exception();
        }
        // Results are matched to items by position; a reply naming fewer
        // items than were sent cannot say which files are safe to remove.
        if (!failure && results.size() >= batch.size()) {
            for (std::size_t i = start; i < end; ++i)
                removeFile(i, results[i - start]);
            logCreated(results);
            syncLog("uploadChanges: batch " + std::to_string(k) + " done — " +
                    std::to_string(results.size()) + " items created");
            continue;
        }
        if (failure && classifyFailure(failure) == FailureKind::transient) {
            keepFrom(start, "batch " + std::to_string(k), failure);
            break;
        }
        syncLog("uploadChanges: batch " + std::to_string(k) + " failed, retrying " +
                std::to_string(batch.size()) + " items individually");
        for (std::size_t i = start; i < end; ++i) {
            const UploadRun::NewFile& file = run.newFiles[i];
            std::vector<ContentCreateResult> single;
            try {
                single = deps_.createContent(run.orgId, {file.item});
            } catch (...) {
                std::exception_ptr error = std::current_exception();
                if (classifyFailure(error) == FailureKind::transient) {
                    keepFrom(i, "creating " + file.item.title, error);
                    stopped = true;
                    break;
                }
                refuse(file.item, describeError(error));
                continue;
            }
            if (single.empty()) {
                refuse(file.item, "the server created no item");
                continue;
            }
            removeFile(i, single.front());
            logCreated(single);
        }
    }

    run.createdCount = created;
    if (keptAside > 0 && env_.announceConflicts)
        env_.announceConflicts(keptAside);
    if (created > 0) {
        try {
            performIncrementalSync(run.orgId);
        } catch (...) {
        }
        syncLog("uploadChanges: total created: " + std::to_string(created) + " of " +
                std::to_string(n));
    }
}

}  // namespace tessaline::core
