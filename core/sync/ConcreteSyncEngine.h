#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/model/ContentItem.h"
#include "core/model/DirtyFile.h"
#include "core/model/Space.h"
#include "core/sync/AttachmentSyncEngine.h"
#include "core/sync/DownloadPlanner.h"
#include "core/sync/SpaceFolderMover.h"
#include "core/sync/SyncEngineDependencies.h"
#include "core/sync/SyncEngineProtocol.h"
#include "core/sync/SyncSupport.h"
#include "core/sync/UploadDecisions.h"
#include "platform/fs/FolderMerge.h"
#include "platform/fs/PathSignature.h"
#include "platform/time/Clock.h"

namespace tessaline::core {

class SyncApplier;
struct UploadState;
namespace upload {
struct Send;
}
struct UploadSnapshot;

// An edit the cloud refused as changed elsewhere: the item as sent (its
// content hash is that of the bytes sent) and the file it was read from.
struct RefusedEdit {
    ContentItem item;
    std::string path;
};
// The edits of one upload of the organisation refused as changed elsewhere.
struct RefusedEdits {
    platform::Uuid orgId;
    std::vector<RefusedEdit> edits;
};

// The one sync engine. It keeps no state between calls (everything lives in
// the store and the workspace folder) but the files the upload found without
// front matter, and takes no other lock: its callers keep cycles apart.
// Operations block on the caller's thread and never throw, except sync when
// the cursor cannot be read.
class ConcreteSyncEngine : public SyncEngineProtocol {
  public:
    // Touches nothing.
    ConcreteSyncEngine(SyncEngineDependencies deps, SyncEngineEnvironment environment);

    SyncResult performFullSync(const platform::Uuid& orgId) override;
    SyncResult performIncrementalSync(const platform::Uuid& orgId) override;
    SyncResult uploadChanges(const platform::Uuid& orgId) override;
    SyncResult sync(const platform::Uuid& orgId) override;

    // Re-points the workspace manager and the attachment manager.
    void setWorkspaceRoot(const std::filesystem::path& root);

    // Moves the item's file, when it is not at its expected path, from another
    // container folder of its type folder (one level deep, first match).
    void relocateMovedFile(const ContentItem& item, const Space& space);

    // Moves the files of items refused as changed elsewhere into ".quarantine"
    // under a conflict name and announces them.
    void handleConflict(const std::vector<ContentItem>& items, const SpacesById& spacesById);
    // The upload's conflict path. Each refused edit's file is moved into
    // ".quarantine" while it still holds the bytes sent, hidden from the
    // watcher; then the cloud's versions come down in place of the copies,
    // and the conflicts left once the copies the cloud holds after all are
    // dropped are announced. Throws what the download throws, after
    // announcing every refused edit.
    void handleConflict(const RefusedEdits& refused);
    // Writes "_sync_error" and "_rejected_at" into a refused new file's front
    // matter; leaves the file as it is when that cannot be done.
    void injectSyncError(const std::filesystem::path& fileURL, const std::string& reason);
    // The space of a new file from the folders it lies in.
    std::optional<SpacePlacement> resolveSpaceFromPath(const std::string& path,
                                                       const std::vector<Space>& spaces) const;

    const SyncEngineDependencies& deps() const { return deps_; }
    const SyncEngineEnvironment& environment() const { return env_; }

    // ---- routines shared by every operation ----

    void syncLog(std::string_view message) const;
    // The watcher ignores the path from now; an older delayed release of it is
    // cancelled, so it cannot lift this suppression.
    void suppress(const std::string& path) const;
    // The path is released two seconds from now (one due time per path); if
    // it changed meanwhile, it is marked dirty as the watcher would have.
    void releaseLater(const std::string& path) const;
    // The path is released at once.
    void releaseNow(const std::string& path) const;
    // Moves of space folders, each folder hidden from the watcher while it
    // moves and released two seconds later; a save below it the watcher did
    // not report (made meanwhile, or made just before and not reported yet)
    // is marked dirty as the watcher, or the start, would have.
    SpaceFolderMover folderMover() const;
    // ISO 8601, UTC, whole seconds, "Z".
    std::string timeStamp() const;
    // "<contentId>_conflict_<stamp with '-' for ':'>.md", the content id cut
    // (whole characters) where the name would pass 255 bytes.
    std::string conflictName(const std::string& contentId) const;
    // The names of the quarantine's copies made now, "-2", "-3", ... added
    // within one second, as a folder merge names its stamped copies.
    platform::KeptApartName quarantineCopyNames() const;
    // Moves the file into ".quarantine" under the conflict name of the content
    // id, never replacing a file there; returns the name. Throws a file error
    // (platform::UnsafePathError for a name that cannot be a file name).
    std::string moveToQuarantine(const std::filesystem::path& file,
                                 const std::string& contentId) const;
    // Writes a copy of bytes into ".quarantine" under the conflict name of the
    // content id (a numbered name when that one is taken); returns the name.
    std::string writeQuarantineCopy(std::string_view bytes, const std::string& contentId) const;

  private:
    // ---- download (SyncDownload.cpp) ----
    // Each download gathers what it needs before it changes anything, plans
    // each item's steps from that, stores the reply's rows and applies the
    // plan to the files.
    class FullDownload;
    class IncrementalDownload;
    // What a download knows before it changes anything: the stored rows and
    // spaces (named), the dirty paths and the bases of the rows' files.
    DownloadFacts gatherStored(const std::string& operation, const platform::Uuid& orgId,
                               const std::vector<ContentItem>& rows, SpacesById storedSpaces) const;
    SyncResult fullSync(SyncApplier& applier, const platform::Uuid& orgId);
    SyncResult incrementalSync(SyncApplier& applier, const platform::Uuid& orgId);
    void refuseItem(const std::string& operation, const ContentItem& item,
                    const std::exception& error);
    // The reply's attachments, when there are some and the engine has the
    // attachment parts; logged under the operation's name.
    void reconcileAttachments(const std::string& operation, const SyncStateResponse& reply,
                              const SpacesById& spacesById);

    // ---- upload of local changes (SyncUpload.cpp, SyncCreation.cpp, SyncEdits.cpp) ----
    struct UploadRun;
    // What the planner needs of the store and of each entry's path.
    void gatherUpload(const std::vector<DirtyFile>& entries, UploadState& state,
                      std::vector<UploadSnapshot>& snapshots);
    SyncResult archiveDeletions(UploadRun& run);
    void createNewItems(UploadRun& run);
    // The organisation's recorded creations still in their window, but for
    // those whose created item's file is gone; the ended ones are forgotten.
    void gatherCreations(UploadState& state) const;
    SyncResult sendUpdates(UploadRun& run);
    // What follows the cloud's acceptance of updates (`renewed`: those whose
    // version its reply changed, with the version they were sent on).
    void keepAccepted(UploadRun& run, std::vector<upload::Send>& accepted,
                      const std::vector<std::pair<std::size_t, std::int64_t>>& renewed);
    // draggedFrom: the status the file named when it was sent as the status
    // of the folder it was dragged to.
    bool writeAcceptedVersion(SyncApplier& applier, const UploadRun& run, const ContentItem& item,
                              const std::string& path,
                              const std::optional<std::string>& draggedFrom,
                              std::int64_t sentVersion);

    // ---- conflicts (SyncConflicts.cpp) ----
    // Moves the file into ".quarantine" under the item's conflict name and
    // logs it; returns the name.
    std::string quarantineFile(const std::filesystem::path& file, const ContentItem& item) const;
    void writeBackMovedAside(const platform::Uuid& orgId,
                             const std::unordered_set<platform::Uuid>& ids);
    // Removes the copies of edits moved aside (each edit as sent and its
    // copy's name) that the cloud's stored item holds after all; returns how many.
    std::int64_t dropCopiesTheCloudHolds(
        const platform::Uuid& orgId,
        const std::vector<std::pair<ContentItem, std::string>>& copies);

    SyncEngineDependencies deps_;
    SyncEngineEnvironment env_;

    // The files found without front matter, as they were then: reading one
    // again before it changes would only log it again, every cycle. The
    // engine lives as long as the process; the lock keeps two callers of the
    // upload from tearing the map.
    std::mutex refusedMutex_;
    std::unordered_map<std::string, platform::PathSignature> refused_;
};

}  // namespace tessaline::core
