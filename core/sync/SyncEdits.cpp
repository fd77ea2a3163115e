// Upload of edited items: chunks of 50. A chunk the cloud refuses as a whole
// (a version conflict or another 4xx) is resolved item by item, so one stale
// or bad item neither holds back nor takes down the others; a transient
// failure stops the sending and leaves every unsent edit dirty. What the cloud
// accepted is cleared and saved in every case.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/sync/ConcreteSyncEngine.h"
#include "core/sync/SyncApplier.h"
#include "core/sync/SyncErrors.h"
#include "core/sync/SyncSupport.h"
#include "core/sync/UploadDecisions.h"
#include "core/sync/UploadRun.h"
#include "core/workspace/ItemFiles.h"
#include "core/workspace/MarkdownSerializer.h"
#include "platform/fs/Files.h"
#include "platform/fs/SafePath.h"
#include "platform/fs/Sha256.h"

namespace tessaline::core {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kUpdateChunkSize = 50;

// Takes an item's file outside its space's folder off its path, judged by
// its bytes as the applier takes them: with `sentHash`, the hash of the one
// read the sent fields came from, it goes while it holds those bytes (the
// cloud has them), and a save made there since is kept in the quarantine as
// a conflict copy; without it, whatever the file holds is kept that way.
void takeOffOutsideItsSpace(const ConcreteSyncEngine& engine, SyncApplier& applier,
                            const ContentItem& item, const std::string& path,
                            const std::optional<std::string>& sentHash) {
    DownloadAction action{.kind = DownloadAction::Kind::remove, .item = item, .path = path};
    action.seen.kind = ItemFileSnapshot::Kind::regular;
    action.seen.hash = sentHash.value_or("");
    action.keepSeen = !sentHash;
    try {
        applier.apply(DownloadStep{.actions = {std::move(action)},
                                   .failurePrefix = "uploadChanges: cannot take " +
                                                    printableLogText(path) + " off its path: "});
    } catch (const std::exception& error) {
        engine.syncLog("uploadChanges: cannot take " + printableLogText(path) +
                       " off its path: " + printableLogText(error.what()));
    }
}

// What the sending of a run's updates came to.
struct SentUpdates {
    // As sent, with the version the cloud reported for it.
    std::vector<upload::Send> accepted;
    // The accepted updates whose version the cloud's reply changed, with the
    // version they were sent with.
    std::vector<std::pair<std::size_t, std::int64_t>> renewed;
    RefusedEdits conflicted;
    // The transient failure that stopped the sending.
    std::exception_ptr stoppedBy;
};

// Sends the updates in chunks. A chunk the cloud refuses as a whole is sent
// again item by item; a transient failure stops the sending. The path of
// every update not accepted is kept dirty.
class UpdateSender {
  public:
    UpdateSender(const ConcreteSyncEngine& engine, const platform::Uuid& orgId,
                 const std::vector<upload::Send>& updates, std::unordered_set<std::string>& kept)
        : engine_(engine), updates_(updates), kept_(kept) {
        sent_.conflicted.orgId = orgId;
    }

    SentUpdates send() {
        const std::size_t n = updates_.size();
        for (std::size_t start = 0; start < n && !sent_.stoppedBy; start += kUpdateChunkSize) {
            const std::size_t end = std::min(n, start + kUpdateChunkSize);
            if (!sendChunk(start, end))
                sendOneByOne(start, end);
        }
        if (!sent_.conflicted.edits.empty()) {
            engine_.syncLog("uploadChanges: OCC CONFLICT — " +
                            std::to_string(sent_.conflicted.edits.size()) + " of " +
                            std::to_string(n) + " items conflicted");
        }
        return std::move(sent_);
    }

  private:
    const platform::Uuid& orgId() const { return sent_.conflicted.orgId; }

    // False when the cloud refused the chunk as a whole.
    bool sendChunk(std::size_t start, std::size_t end) {
        std::vector<ContentItem> chunk;
        for (std::size_t i = start; i < end; ++i)
            chunk.push_back(updates_[i].item);
        try {
            const std::vector<ContentUpdateResult> results =
                engine_.deps().uploadContent(orgId(), chunk);
            for (std::size_t i = start; i < end; ++i)
                accept(updates_[i], results);
        } catch (const SyncPartialUploadError& error) {
            // Item errors name the refused items; the cloud took the others.
            std::unordered_set<std::string> failedIds(error.failedContentIds.begin(),
                                                      error.failedContentIds.end());
            std::size_t failed = 0;
            for (std::size_t i = start; i < end; ++i) {
                if (failedIds.contains(updates_[i].item.contentId)) {
                    kept_.insert(updates_[i].entry.path);
                    ++failed;
                } else {
                    accept(updates_[i], error.results);
                }
            }
            engine_.syncLog("uploadChanges: PARTIAL FAILURE — " + std::to_string(failed) + " of " +
                            std::to_string(updates_.size()) + " items failed: " + error.message);
        } catch (...) {
            std::exception_ptr error = std::current_exception();
            if (classifyFailure(error) == FailureKind::transient) {
                stop(error, start);
                return true;
            }
            engine_.syncLog("uploadChanges: chunk of " + std::to_string(end - start) +
                            " refused — " + describeError(error) +
                            " — sending its items one by one");
            return false;
        }
        return true;
    }

    void sendOneByOne(std::size_t start, std::size_t end) {
        for (std::size_t i = start; i < end; ++i) {
            const upload::Send& update = updates_[i];
            try {
                accept(update, engine_.deps().uploadContent(orgId(), {update.item}));
            } catch (const SyncConflictError&) {
                kept_.insert(update.entry.path);
                sent_.conflicted.edits.push_back({update.item, update.entry.path});
            } catch (...) {
                std::exception_ptr error = std::current_exception();
                if (classifyFailure(error) == FailureKind::transient) {
                    stop(error, i);
                    return;
                }
                kept_.insert(update.entry.path);
                engine_.syncLog("uploadChanges: REJECTED update of " + update.item.contentId +
                                " — " + describeError(error) + " — keeping dirty flag");
            }
        }
    }

    void accept(const upload::Send& update, const std::vector<ContentUpdateResult>& results) {
        upload::Send saved = update;
        for (const ContentUpdateResult& result : results) {
            if (result.id == update.item.id)
                saved.item.version = result.version;
        }
        if (saved.item.version != update.item.version)
            sent_.renewed.emplace_back(sent_.accepted.size(), update.item.version);
        sent_.accepted.push_back(std::move(saved));
    }

    // Every update from `first` on stays dirty.
    void stop(std::exception_ptr error, std::size_t first) {
        sent_.stoppedBy = std::move(error);
        for (std::size_t i = first; i < updates_.size(); ++i)
            kept_.insert(updates_[i].entry.path);
    }

    const ConcreteSyncEngine& engine_;
    const std::vector<upload::Send>& updates_;
    std::unordered_set<std::string>& kept_;
    SentUpdates sent_;
};

// What each accepted update sent, read from a file naming the version it was
// based on, and the version the cloud gave it.
std::vector<SentUpload> sentUploads(const std::vector<upload::Send>& accepted) {
    std::vector<SentUpload> sent;
    for (const upload::Send& update : accepted) {
        if (update.item.contentHash)
            sent.push_back({update.item.id, *update.item.contentHash, update.entry.path,
                            update.fileVersion, update.item.version});
    }
    return sent;
}

// Files outside their item's space's folder leave it once the cloud has
// their item: the one sent (the item's file in its space's folder takes the
// cloud's version by the download; the row keeps the version sent), and
// each set aside beside another of its item's files.
void takeOffFilesOutsideTheirSpaces(const ConcreteSyncEngine& engine, SyncApplier& applier,
                                    const std::vector<upload::Send>& accepted,
                                    const std::vector<upload::SetAside>& setAside) {
    for (const upload::Send& update : accepted) {
        if (!update.outsideItsSpace)
            continue;
        engine.syncLog("uploadChanges: " + update.item.contentId + " was saved at " +
                       printableLogText(update.entry.path) +
                       ", outside its space's folder — sent, and taken off that path");
        takeOffOutsideItsSpace(engine, applier, update.item, update.entry.path,
                               update.item.contentHash);
    }
    for (const upload::SetAside& aside : setAside) {
        engine.syncLog("uploadChanges: " + aside.item.contentId + " was saved at " +
                       printableLogText(aside.entry.path) +
                       ", outside its space's folder, and another of its files is sent — " +
                       (aside.holdsTheBytesSent ? "taken off that path" : "this one kept aside"));
        takeOffOutsideItsSpace(engine, applier, aside.item, aside.entry.path,
                               aside.holdsTheBytesSent ? aside.item.contentHash : std::nullopt);
    }
}

}  // namespace

SyncResult ConcreteSyncEngine::sendUpdates(UploadRun& run) {
    if (run.updates.empty() && run.setAside.empty()) {
        try {
            deps_.localStore->clearDirtyFiles(run.entriesToClear());
        } catch (...) {
            return SyncResult::currentFailure();
        }
        return SyncResult::success(0, run.createdCount + run.archivedCount);
    }
    SentUpdates sent = UpdateSender(*this, run.orgId, run.updates, run.kept).send();
    try {
        keepAccepted(run, sent.accepted, sent.renewed);
    } catch (...) {
        return SyncResult::currentFailure();
    }
    // What the cloud took is saved first: the conflict path's download then
    // starts from it.
    try {
        handleConflict(sent.conflicted);
    } catch (...) {
        return SyncResult::currentFailure();
    }
    if (sent.stoppedBy)
        return SyncResult::failure(sent.stoppedBy);
    return SyncResult::success(0, static_cast<std::int64_t>(sent.accepted.size()));
}

// Clears what was dealt with, gives the files sent the versions the cloud
// gave them, takes files outside their space's folder off their paths and
// saves the accepted items with what was sent of them.
void ConcreteSyncEngine::keepAccepted(
    UploadRun& run, std::vector<UploadRun::Update>& accepted,
    const std::vector<std::pair<std::size_t, std::int64_t>>& renewed) {
    deps_.localStore->clearDirtyFiles(run.entriesToClear());
    const std::vector<SentUpload> sent = sentUploads(accepted);
    // A row names the version its file names: the download tells an unsent
    // edit from a stale file by it.
    SyncApplier applier(*this, "uploadChanges");
    for (const auto& [index, sentVersion] : renewed) {
        const UploadRun::Update& update = accepted[index];
        if (!writeAcceptedVersion(applier, run, update.item, update.entry.path, update.draggedFrom,
                                  sentVersion))
            accepted[index].item.version = sentVersion;
    }
    takeOffFilesOutsideTheirSpaces(*this, applier, accepted, run.setAside);
    applier.finish();
    std::vector<ContentItem> saved;
    saved.reserve(accepted.size());
    for (const UploadRun::Update& update : accepted)
        saved.push_back(update.item);
    deps_.localStore->upsertContentItems(saved);
    deps_.localStore->recordSentUploads(sent);
}

// The file sent still names the version it was based on: the member's next
// edit of it would go out expecting that version and meet the cloud's answer
// to this very upload as a conflict. The file takes the version the cloud
// reported. A file saved again since it was read holds an edit of the one
// sent, so of that version too: it keeps its bytes, but names the new version
// and stays dirty, and the next upload sends it, rather than the download
// setting it aside as an edit of an older version. False when the file cannot
// take the version (it is gone, the item now belongs at another path, it
// names another version, or the cloud's version would make it larger than an
// item file may be): the row then keeps the version sent, and the
// download brings the cloud's version over it, keeping a later edit aside.
bool ConcreteSyncEngine::writeAcceptedVersion(SyncApplier& applier, const UploadRun& run,
                                              const ContentItem& item, const std::string& path,
                                              const std::optional<std::string>& draggedFrom,
                                              std::int64_t sentVersion) {
    try {
        auto space = run.spacesById.find(item.spaceId);
        if (space == run.spacesById.end() || !item.contentHash)
            return false;
        const fs::path file = deps_.workspaceManager->fileURL(item, space->second);
        if (file.string() != path)
            return false;
        // One read judges the file and gives what a save in it is made of.
        const std::optional<std::string> saved = readItemFile(file);
        if (!saved)
            return false;
        if (platform::sha256Hex(*saved) == *item.contentHash) {
            // Written as the download writes: a save landing meanwhile, on
            // what was just sent, stays in the file for the next upload.
            DownloadAction action{.kind = DownloadAction::Kind::write, .item = item, .path = file};
            action.bytes = MarkdownSerializer::serialize(item);
            action.bytesHash = platform::sha256Hex(action.bytes);
            action.seen.kind = ItemFileSnapshot::Kind::regular;
            action.seen.hash = *item.contentHash;
            action.cloudChanged = false;
            action.comparedWithCopies = false;
            return applier.apply(DownloadStep{.actions = {std::move(action)}});
        }
        std::optional<std::string> renamed = withVersion(*saved, sentVersion, item.version);
        if (!renamed)
            return false;
        // The folder the file lies in is its status. A save that still names
        // the status it had before the drag would, sent next, undo the move
        // the cloud has just taken; a status the member wrote is left as is.
        if (draggedFrom && item.status) {
            if (std::optional<std::string> moved = withStatus(*renamed, *draggedFrom, *item.status))
                renamed = std::move(moved);
        }
        suppress(path);
        try {
            // Saved yet again while this was prepared: that save is left as
            // it is, and the download keeps it aside.
            if (readItemFile(file) != saved) {
                releaseNow(path);
                return false;
            }
            if (environment().beforeFileChange)
                environment().beforeFileChange(file);
            const std::optional<std::string> replaced =
                platform::replaceFileAtomically(file, *renamed, kMaxItemFileBytes);
            deps_.localStore->markDirty(path, "modified");
            // Saved in the instant between that look and the replace.
            if (replaced && *replaced != *saved) {
                syncLog("uploadChanges: " + item.contentId + " was saved as its version was " +
                        "written — that save kept as .quarantine/" +
                        writeQuarantineCopy(*replaced, item.contentId));
            }
        } catch (...) {
            releaseNow(path);
            throw;
        }
        releaseLater(path);
        syncLog("uploadChanges: " + item.contentId + " was saved again while it was sent — v" +
                std::to_string(item.version) + " is its base now");
        return true;
    } catch (const std::exception& error) {
        syncLog("uploadChanges: cannot write version " + std::to_string(item.version) + " of " +
                item.contentId + ": " + error.what());
        return false;
    }
}

}  // namespace tessaline::core
