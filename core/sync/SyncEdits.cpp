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

// What each accepted update sent (`renewed` names the ones whose version the
// cloud's reply changed, with the version they were sent on), and the
// version the cloud gave it.
std::vector<SentUpload> sentUploads(
    const std::vector<upload::Send>& accepted,
    const std::vector<std::pair<std::size_t, std::int64_t>>& renewed) {
    std::unordered_map<std::size_t, std::int64_t> basedOn(renewed.begin(), renewed.end());
    std::vector<SentUpload> sent;
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        const upload::Send& update = accepted[i];
        if (!update.item.contentHash)
            continue;
        auto based = basedOn.find(i);
        sent.push_back({update.item.id, *update.item.contentHash, update.entry.path,
                        based == basedOn.end() ? update.item.version : based->second,
                        update.item.version});
    }
    return sent;
}

}  // namespace

SyncResult ConcreteSyncEngine::sendUpdates(UploadRun& run) {
    const std::size_t n = run.updates.size();
    if (n == 0 && run.setAside.empty()) {
        try {
            deps_.localStore->clearDirtyFiles(run.entriesToClear());
        } catch (...) {
            return SyncResult::currentFailure();
        }
        return SyncResult::success(0, run.createdCount + run.archivedCount);
    }

    // As sent, with the version the cloud reported for it.
    std::vector<UploadRun::Update> accepted;
    // The accepted updates whose version the cloud's reply changed, with the
    // version they were sent with.
    std::vector<std::pair<std::size_t, std::int64_t>> renewed;
    auto accept = [&](const UploadRun::Update& update,
                      const std::vector<ContentUpdateResult>& results) {
        UploadRun::Update saved = update;
        for (const ContentUpdateResult& result : results) {
            if (result.id == update.item.id)
                saved.item.version = result.version;
        }
        if (saved.item.version != update.item.version)
            renewed.emplace_back(accepted.size(), update.item.version);
        accepted.push_back(std::move(saved));
    };
    RefusedEdits conflicted{.orgId = run.orgId, .edits = {}};
    std::exception_ptr stoppedBy;
    auto keepFrom = [&](std::size_t first) {
        for (std::size_t i = first; i < n; ++i)
            run.kept.insert(run.updates[i].entry.path);
    };
    auto keepRefused = [&](const UploadRun::Update& update, const std::exception_ptr& error) {
        run.kept.insert(update.entry.path);
        syncLog("uploadChanges: REJECTED update of " + update.item.contentId + " — " +
                describeError(error) + " — keeping dirty flag");
    };

    for (std::size_t start = 0; start < n && !stoppedBy; start += kUpdateChunkSize) {
        const std::size_t end = std::min(n, start + kUpdateChunkSize);
        std::vector<ContentItem> chunk;
        for (std::size_t i = start; i < end; ++i)
            chunk.push_back(run.updates[i].item);
        try {
            const std::vector<ContentUpdateResult> results = deps_.uploadContent(run.orgId, chunk);
            for (std::size_t i = start; i < end; ++i)
                accept(run.updates[i], results);
            continue;
        } catch (const SyncPartialUploadError& error) {
            // Item errors name the refused items; the cloud took the others.
            std::unordered_set<std::string> failedIds(error.failedContentIds.begin(),
                                                      error.failedContentIds.end());
            std::size_t failed = 0;
            for (std::size_t i = start; i < end; ++i) {
                if (failedIds.contains(run.updates[i].item.contentId)) {
                    run.kept.insert(run.updates[i].entry.path);
                    ++failed;
                } else {
                    accept(run.updates[i], error.results);
                }
            }
            syncLog("uploadChanges: PARTIAL FAILURE — " + std::to_string(failed) + " of " +
                    std::to_string(n) + " items failed: " + error.message);
            continue;
        } catch (...) {
            std::exception_ptr error = std::current_exception();
            if (classifyFailure(error) == FailureKind::transient) {
                stoppedBy = error;
                keepFrom(start);
                break;
            }
            syncLog("uploadChanges: chunk of " + std::to_string(end - start) + " refused — " +
                    describeError(error) + " — sending its items one by one");
        }
        for (std::size_t i = start; i < end; ++i) {
            const UploadRun::Update& update = run.updates[i];
            try {
                accept(update, deps_.uploadContent(run.orgId, {update.item}));
            } catch (const SyncConflictError&) {
                run.kept.insert(update.entry.path);
                conflicted.edits.push_back({update.item, update.entry.path});
            } catch (...) {
                std::exception_ptr error = std::current_exception();
                if (classifyFailure(error) == FailureKind::transient) {
                    stoppedBy = error;
                    keepFrom(i);
                    break;
                }
                keepRefused(update, error);
            }
        }
    }

    if (!conflicted.edits.empty()) {
        syncLog("uploadChanges: OCC CONFLICT — " + std::to_string(conflicted.edits.size()) +
                " of " + std::to_string(n) + " items conflicted");
    }

    try {
        deps_.localStore->clearDirtyFiles(run.entriesToClear());
        std::vector<OwnVersions> own;
        own.reserve(renewed.size());
        for (const auto& [index, sentVersion] : renewed)
            own.push_back({accepted[index].item.id, sentVersion, accepted[index].item.version});
        const std::vector<SentUpload> sent = sentUploads(accepted, renewed);
        // A row names the version its file names: the download tells an
        // unsent edit from a stale file by it.
        SyncApplier applier(*this, "uploadChanges");
        for (const auto& [index, sentVersion] : renewed) {
            const UploadRun::Update& update = accepted[index];
            if (!writeAcceptedVersion(applier, run, update.item, update.entry.path,
                                      update.draggedFrom, sentVersion))
                accepted[index].item.version = sentVersion;
        }
        // The item's file in its space's folder takes the cloud's version
        // by the download: the row keeps the version sent.
        for (const UploadRun::Update& update : accepted) {
            if (!update.outsideItsSpace)
                continue;
            syncLog("uploadChanges: " + update.item.contentId + " was saved at " +
                    printableLogText(update.entry.path) +
                    ", outside its space's folder — sent, and taken off that path");
            takeOffOutsideItsSpace(*this, applier, update.item, update.entry.path,
                                   update.item.contentHash);
        }
        for (const upload::SetAside& aside : run.setAside) {
            syncLog("uploadChanges: " + aside.item.contentId + " was saved at " +
                    printableLogText(aside.entry.path) +
                    ", outside its space's folder, and another of its files is sent — " +
                    (aside.holdsTheBytesSent ? "taken off that path" : "this one kept aside"));
            takeOffOutsideItsSpace(*this, applier, aside.item, aside.entry.path,
                                   aside.holdsTheBytesSent ? aside.item.contentHash : std::nullopt);
        }
        applier.finish();
        std::vector<ContentItem> saved;
        saved.reserve(accepted.size());
        for (const UploadRun::Update& update : accepted)
            saved.push_back(update.item);
        deps_.localStore->upsertContentItems(saved);
        deps_.localStore->recordOwnVersions(own);
        deps_.localStore->recordSentUploads(sent);
    } catch (...) {
        return SyncResult::currentFailure();
    }
    // What the cloud took is saved first: the conflict path's download then
    // starts from it.
    try {
        handleConflict(conflicted);
    } catch (...) {
        return SyncResult::currentFailure();
    }
    if (stoppedBy)
        return SyncResult::failure(stoppedBy);
    return SyncResult::success(0, static_cast<std::int64_t>(accepted.size()));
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
