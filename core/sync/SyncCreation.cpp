// Creation of new items: new files go to the cloud in batches of 10; a batch
// the cloud refuses is retried item by item with the same keys, and each file
// refused on its own is marked. A file is removed only once its item exists.

#include <algorithm>
#include <stdexcept>

#include "core/sync/ConcreteSyncEngine.h"
#include "core/sync/SyncErrors.h"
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

// A new file saved again while its creation was on its way holds an edit of
// the version just created, which is this program's own: no conflict. The
// file becomes the created item's, at its place, marked, and the next upload
// sends the edit on that version; the item's row and base say the created
// version, so the download leaves the file alone. Untouched when the save is
// no edit of the item or cannot take the item's place.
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
        // First what the store says: should anything below fail, the download
        // finds the created version's row and writes that version at its place.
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
    bool moved = false;
    bool placed = false;
    try {
        if (engine.environment().beforeFileChange)
            engine.environment().beforeFileChange(local);
        // One rename takes whatever the file holds at that instant, a save
        // landing after the look included.
        if (target != local) {
            fs::create_directories(target.parent_path());
            platform::moveWithoutReplacing(local, target);
        }
        moved = true;
        const std::optional<std::string> taken = readItemFile(target);
        const std::optional<std::string> bytes =
            taken ? asCreatedItemFile(*taken, created, file.fileId) : std::nullopt;
        if (!bytes)
            throw std::runtime_error("saved once more, as no edit of the item");
        const std::optional<std::string> replaced =
            platform::replaceFileAtomically(target, *bytes, kMaxItemFileBytes);
        placed = true;
        if (replaced && replaced != taken) {
            // Saved at the item's place between the look and the replace: an
            // edit of the item goes back in as the newest one; anything else,
            // and whatever the put-back replaces in turn, is kept aside.
            try {
                const std::optional<std::string> newest =
                    asCreatedItemFile(*replaced, created, file.fileId);
                const std::optional<std::string> again =
                    newest ? platform::replaceFileAtomically(target, *newest, kMaxItemFileBytes)
                           : replaced;
                if (again && *again != *bytes)
                    engine.writeQuarantineCopy(*again, result.contentId);
            } catch (const fs::filesystem_error&) {
                engine.writeQuarantineCopy(*replaced, result.contentId);
            }
        }
    } catch (const std::exception& error) {
        if (!moved) {
            engine.releaseNow(path);
            return SavedMeanwhile::untouched;
        }
        if (placed) {
            // The edit is in the item's file; only a save made over it in the
            // last instant could not be kept.
            engine.releaseNow(path);
            engine.syncLog(what + " — kept as its file " + path +
                           ", but a save made over it meanwhile cannot be kept: " + error.what());
            return SavedMeanwhile::keptAsEdit;
        }
        // At the item's place, but not as its file: a new item to the next
        // upload. It is kept aside instead.
        try {
            const std::string name = engine.moveToQuarantine(target, result.contentId);
            engine.releaseLater(path);
            engine.syncLog(what + " (" + error.what() + ") — kept as .quarantine/" + name);
            return SavedMeanwhile::keptAside;
        } catch (const std::exception& again) {
            engine.releaseNow(path);
            engine.syncLog(what + " and cannot be kept aside: " + again.what() + " — left at " +
                           path);
            return SavedMeanwhile::keptAsEdit;
        }
    }
    engine.releaseLater(path);
    engine.syncLog(what + " — kept as its file " + path + ", to be sent as its edit");
    return SavedMeanwhile::keptAsEdit;
}

}  // namespace

void ConcreteSyncEngine::createNewItems(UploadRun& run) {
    const std::size_t n = run.newFiles.size();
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
    auto removeFile = [&](const UploadRun::NewFile& file, const ContentCreateResult& result) {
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
        std::string hash;
        try {
            hash = deps_.workspaceManager->fileHash(local);
        } catch (const std::exception&) {
        }
        suppress(path);
        if (hash == file.contentHash) {
            std::error_code ignored;
            fs::remove(local, ignored);
            releaseLater(path);
            return;
        }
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
                removeFile(run.newFiles[i], results[i - start]);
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
            removeFile(file, single.front());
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
