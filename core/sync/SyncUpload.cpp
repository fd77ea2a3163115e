// Upload of local changes: the dirty entries and their files are looked at
// once, and the planner (UploadPlan.cpp) decides from that what each means
// before anything is sent; then the deletions are archived, the new files
// created (SyncCreation.cpp) and the edits sent (SyncEdits.cpp).

#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/sync/ConcreteSyncEngine.h"
#include "core/sync/SpaceFolderRecords.h"
#include "core/sync/SyncErrors.h"
#include "core/sync/UploadPlan.h"
#include "core/sync/UploadRun.h"
#include "platform/fs/Files.h"
#include "platform/fs/PathSignature.h"
#include "platform/fs/SafePath.h"
#include "platform/http/HttpStatusError.h"

namespace tessaline::core {
namespace fs = std::filesystem;
using platform::Uuid;

namespace {

// The cloud already has the item archived (or changed since): the download
// brings back whatever it holds, so asking again would only fail again.
bool isArchiveConflict(const std::exception_ptr& error) {
    // Needs a non-null pointer; archiveDeletions passes the exception it is just handling.
    // Whatever is neither a SyncConflictError nor a 409 answer counts as a real failure, which
    // keeps the deletion for another run.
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

// Gathering and planning are finished before the first call to the cloud, so an error while
// gathering returns with nothing sent. After that the plan is sorted into the lists of one
// UploadRun, which the archive, creation and update steps then work through in this order.
SyncResult ConcreteSyncEngine::uploadChanges(const Uuid& orgId) {
    UploadState state{.orgId = orgId};
    std::vector<UploadSnapshot> snapshots;
    try {
        std::vector<DirtyFile> entries = deps_.localStore->fetchDirtyFiles();
        if (entries.empty())
            return SyncResult::success(0, 0);
        gatherUpload(entries, state, snapshots);
    } catch (...) {
        return SyncResult::currentFailure();
    }

    UploadRun run{.orgId = orgId, .root = state.root};
    for (const Space& space : state.spaces)
        run.spacesById.insert_or_assign(space.spaceId, space);
    for (UploadAction& action : planUpload(state, snapshots)) {
        // Only sorts: apart from the log lines and refused_, it changes nothing but the run. The
        // chain has no final else, so a new action type has no effect until it gets a branch here.
        std::visit(
            [&](auto& act) {
                using Action = std::decay_t<decltype(act)>;
                if constexpr (std::is_same_v<Action, upload::Log>) {
                    syncLog(act.line);
                } else if constexpr (std::is_same_v<Action, upload::Clear>) {
                    run.processed.push_back(act.entry);
                } else if constexpr (std::is_same_v<Action, upload::Keep>) {
                    run.kept.insert(act.entry.path);
                    run.processed.push_back(act.entry);
                } else if constexpr (std::is_same_v<Action, upload::Archive>) {
                    // Not added to processed, unlike the other actions that carry an entry: what
                    // becomes of a deletion is known only after archiveDeletions has tried it.
                    run.deletions.push_back(std::move(act));
                } else if constexpr (std::is_same_v<Action, upload::Create>) {
                    // The entry is copied before the move, which may leave act empty.
                    run.processed.push_back(act.entry);
                    run.newFiles.push_back(std::move(act));
                } else if constexpr (std::is_same_v<Action, upload::Send>) {
                    run.processed.push_back(act.entry);
                    run.updates.push_back(std::move(act));
                } else if constexpr (std::is_same_v<Action, upload::SetAside>) {
                    run.processed.push_back(act.entry);
                    run.setAside.push_back(std::move(act));
                } else if constexpr (std::is_same_v<Action, upload::RememberRefused>) {
                    // refused_ outlives the run. The next gatherUpload compares this signature
                    // with the file's and skips the file while they are equal.
                    std::lock_guard lock(refusedMutex_);
                    refused_.insert_or_assign(act.path, act.signature);
                }
            },
            action);
    }

    SyncResult archived = archiveDeletions(run);
    // Single archive calls that failed do not lead here; they are counted and keep their entries.
    // A failure means that the store could not clear what was archived, and nothing more is sent
    // then.
    if (archived.isFailure())
        return archived;
    if (!run.newFiles.empty() && deps_.createContent)
        createNewItems(run);
    return sendUpdates(run);
}

// Collects facts and decides nothing: state receives what the store holds for the organization,
// and snapshots one element per dirty entry, in the same order. Trouble with reading one file is
// noted in its snapshot, while errors of the store leave the method and fail the upload.
void ConcreteSyncEngine::gatherUpload(const std::vector<DirtyFile>& entries, UploadState& state,
                                      std::vector<UploadSnapshot>& snapshots) {
    state.spaces = deps_.localStore->fetchSpaces(state.orgId);
    state.storedItems = deps_.localStore->fetchContentItems(state.orgId);
    for (FileBase& base : deps_.localStore->fetchFileBases(state.orgId))
        state.bases.insert_or_assign(base.id, std::move(base.hash));
    for (SentUpload& sent : deps_.localStore->fetchSentUploads(state.orgId))
        state.sent.insert_or_assign(sent.id, std::move(sent));
    state.root = deps_.workspaceManager->workspaceRoot();
    const SpaceFolderMover mover = folderMover();
    nameSpaceFoldersAsRecorded(*deps_.localStore, state.orgId, state.spaces, state.root, &mover);
    state.canCreate = static_cast<bool>(deps_.createContent);
    gatherCreations(state);

    bool needStoredPaths = false;
    snapshots.reserve(entries.size());
    for (const DirtyFile& entry : entries) {
        UploadSnapshot& snapshot = snapshots.emplace_back(UploadSnapshot{.entry = entry});
        if (entry.changeType == "deleted") {
            // The tombstone is the first source for a deleted entry. Without one the disk is asked
            // whether something still lies at the path, and if not, the item has to be found by
            // its path in storedByPath.
            snapshot.tombstone = deps_.localStore->deletedContent(entry.path);
            if (!snapshot.tombstone) {
                snapshot.onDisk = platform::existsNoFollow(entry.path);
                needStoredPaths = needStoredPaths || !snapshot.onDisk;
            }
            continue;
        }
        // Taken before the read: a save after it makes the file a new one.
        snapshot.signature = platform::signatureOf(entry.path);
        {
            // The block ends before the file is read, so the mutex is not held during file access.
            std::lock_guard lock(refusedMutex_);
            if (auto refused = refused_.find(entry.path); refused != refused_.end()) {
                // An equal signature means that the file is still as it was when refused, so it is
                // neither read nor sent again. A different one drops the old refusal, and the file
                // is treated like any other.
                if (refused->second == snapshot.signature) {
                    snapshot.kind = UploadSnapshot::Kind::refusedBefore;
                    continue;
                }
                refused_.erase(refused);
            }
        }
        // One read: the hash recorded as sent is of the bytes whose fields go.
        std::optional<ItemFileRead> read;
        // One bad file must not stop the rest, so these errors end in the snapshot's kind.
        // Handlers are tried from top to bottom, which is why the specific one stands before
        // std::exception.
        try {
            read = deps_.workspaceManager->readFrontMatterAndHash(entry.path);
        } catch (const platform::FileTooLargeError&) {
            snapshot.kind = UploadSnapshot::Kind::tooLarge;
            continue;
        } catch (const std::exception& error) {
            snapshot.kind = UploadSnapshot::Kind::unreadable;
            snapshot.error = error.what();
            continue;
        }
        // A read without front matter has two meanings: a file that has none, or no file at all.
        // The extra look at the disk tells them apart.
        if (!read || !read->frontMatter) {
            snapshot.kind = platform::existsNoFollow(entry.path)
                                ? UploadSnapshot::Kind::noFrontMatter
                                : UploadSnapshot::Kind::missing;
            continue;
        }
        snapshot.kind = UploadSnapshot::Kind::parsed;
        snapshot.frontMatter = std::move(read->frontMatter);
        snapshot.hash = std::move(read->hash);
    }

    if (!needStoredPaths)
        return;
    // Built once per run: a folder of deleted files must not cost a walk over
    // every stored item per file.
    SpacesById spaces;
    for (const Space& space : state.spaces)
        spaces.insert_or_assign(space.spaceId, space);
    for (const ContentItem& item : state.storedItems) {
        auto space = spaces.find(item.spaceId);
        // The path needs the item's space, so an item of a space not in the list gets none.
        if (space == spaces.end())
            continue;
        // try_emplace keeps the first entry: if two stored items lead to the same path, the one
        // earlier in storedItems owns it.
        try {
            state.storedByPath.try_emplace(
                deps_.workspaceManager->fileURL(item, space->second).string(), item.id);
        } catch (const platform::UnsafePathError&) {
            // An item whose names form no path has no file to have lost.
        }
    }
}

// A deletion ends in one of three ways. Taken by the cloud or refused as a conflict, its entry and
// tombstone are cleared here; failed otherwise, both stay for the next run; with no archive
// callback set, the entry goes to run.processed and is not cleared here.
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
            // A conflict falls through to the lists below and is settled like a success; only
            // other errors skip them.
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
    // Counts conflicts and deletions without a callback as archived. Of five deletions with one
    // conflict and one failure, 5 - 1 = 4 are reported.
    run.archivedCount = static_cast<std::int64_t>(run.deletions.size()) - failed;
    // What the cloud has taken is settled now, whatever the later phases meet.
    try {
        // Entries go before tombstones. Should the second call throw, a tombstone without an entry
        // is left over; the other order could leave a deleted entry that has lost the record of
        // its item.
        deps_.localStore->clearDirtyFiles(archived);
        deps_.localStore->clearDeletedContent(tombstones);
    } catch (...) {
        return SyncResult::currentFailure();
    }
    return SyncResult::success(0, run.archivedCount);
}

}  // namespace tessaline::core
