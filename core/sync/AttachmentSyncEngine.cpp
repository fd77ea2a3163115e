/*
 * Reconciles a server reply's attachment list with local rows and stub files, then moves bodies in
 * and out of the workspace under a byte budget. Reconciliation creates the rows, the queue hands
 * pending ones to the single download routine, and eviction sets rows back to pending so that the
 * queue can take them again. The row's status in the store is what links these steps, and the
 * folder is worked out anew from item and space each time. Files are changed before the matching
 * status or deletion is written, so an error in between leaves the row in its earlier state.
 */
#include "core/sync/AttachmentSyncEngine.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <unordered_set>

#include "core/sync/SyncSupport.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/fs/Files.h"
#include "platform/fs/SafePath.h"
#include "platform/http/HttpSession.h"
#include "platform/sqlite/DatabaseError.h"

namespace tessaline::core {
namespace fs = std::filesystem;
using platform::Uuid;

AttachmentSyncError::AttachmentSyncError(Kind kind, const std::string& what)
    : std::runtime_error(what), kind_(kind) {}

AttachmentSyncError AttachmentSyncError::attachmentNotFound(const Uuid& attachmentId) {
    AttachmentSyncError error(Kind::attachmentNotFound,
                              "attachmentNotFound(" + attachmentId.upper() + ")");
    error.attachmentId_ = attachmentId;
    return error;
}

AttachmentSyncError AttachmentSyncError::downloadFailed(std::string text) {
    // The message has to be built before the move on the next line, which may leave text empty.
    AttachmentSyncError error(Kind::downloadFailed, "downloadFailed(" + text + ")");
    error.text_ = std::move(text);
    return error;
}

AttachmentSyncError AttachmentSyncError::sizeMismatch(std::int64_t expected, std::int64_t actual) {
    AttachmentSyncError error(Kind::sizeMismatch,
                              "sizeMismatch(expected: " + std::to_string(expected) +
                                  ", actual: " + std::to_string(actual) + ")");
    error.expected_ = expected;
    error.actual_ = actual;
    return error;
}

AttachmentSyncError AttachmentSyncError::uploadFailed(std::string text) {
    AttachmentSyncError error(Kind::uploadFailed, "uploadFailed(" + text + ")");
    error.text_ = std::move(text);
    return error;
}

AttachmentSyncError AttachmentSyncError::invalidSignedURL() {
    return AttachmentSyncError(Kind::invalidSignedURL, "invalidSignedURL");
}

bool isUsableDownloadURL(std::string_view text) {
    std::string_view rest;
    if (text.starts_with("https://")) {
        rest = text.substr(8);
    } else if (text.starts_with("http://")) {
        rest = text.substr(7);
    } else {
        return false;
    }
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#')
        return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Plain char may be signed. Without the cast a byte such as 0xC3 would be negative,
        // compare below 0x20 and be taken for a control character.
        auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
}

namespace {

AttachmentSyncEngine::Fetch sharedSessionFetch() {
    return [](const std::string& url, const fs::path& destination) {
        platform::HttpRequest request;
        request.url = url;
        return platform::HttpSession::shared().download(request, destination).statusCode;
    };
}

}  // namespace

AttachmentSyncEngine::AttachmentSyncEngine(std::shared_ptr<platform::Clock> clock, Fetch fetch,
                                           Log log)
    : clock_(std::move(clock)), fetch_(std::move(fetch)), log_(std::move(log)) {
    // Calling an empty std::function throws std::bad_function_call, so the gap is filled once here
    // and downloads can call fetch_ without a check.
    if (!fetch_)
        fetch_ = sharedSessionFetch();
    if (!log_) {
        // getenv returns null when HOME is unset, and a path must not be built from a null
        // pointer, so an empty path stands in. The lambda takes clock_, not the parameter clock,
        // which has already been moved from.
        const char* home = std::getenv("HOME");
        log_ = [syncLog = makeSyncLog(clock_, home != nullptr ? fs::path(home) : fs::path())](
                   std::string_view message) { syncLog.log(message); };
    }
}

namespace {

// SQLite's extended code for a row whose parent row is missing.
constexpr int kForeignKeyConstraint = 787;

// Tells the one database error that concerns a single row from those that should end the whole
// sync; callers rethrow whatever this returns false for.
bool isMissingParent(const platform::DatabaseError& error) {
    return error.extendedResultCode() == kForeignKeyConstraint;
}

// The pointer leads into the caller's vector and holds only while that vector is unchanged. The
// scan is linear, which is enough for looking up one attachment's item.
const ContentItem* findItem(const std::vector<ContentItem>& items, const Uuid& id) {
    auto found = std::find_if(items.begin(), items.end(),
                              [&](const ContentItem& item) { return item.id == id; });
    return found == items.end() ? nullptr : &*found;
}

// The attachment folder of an item whose space is known; nothing when item or
// space is missing. Throws UnsafePathError when the item's names cannot form it.
std::optional<fs::path> folderOf(const ContentItem* item, const SpacesById& spacesById,
                                 const AttachmentManager& manager) {
    // Null is accepted so that a lookup result can be passed straight in, and callers have just
    // one empty result to test.
    if (item == nullptr)
        return std::nullopt;
    auto space = spacesById.find(item->spaceId);
    if (space == spacesById.end())
        return std::nullopt;
    return manager.attachmentsDirectory(item->contentId, item->typeKey,
                                        WorkspaceFileNaming::spaceFolder(space->second));
}

}  // namespace

void AttachmentSyncEngine::syncAttachments(const std::vector<ContentAttachment>& serverAttachments,
                                           const std::vector<ContentItem>& contentItems,
                                           LocalStoreProtocol& localStore,
                                           AttachmentManager& attachmentManager,
                                           const SpacesById& spacesById) const {
    // Read once, so that all rows written by this call carry the same sync time.
    const platform::Instant now = clock_->now();
    // Holds pointers into contentItems, which has to stay unchanged during the call. If an id
    // occurs twice, the later item wins.
    std::unordered_map<Uuid, const ContentItem*> itemsById;
    for (const auto& item : contentItems)
        itemsById[item.id] = &item;
    auto itemOf = [&](const Uuid& id) -> const ContentItem* {
        auto found = itemsById.find(id);
        return found == itemsById.end() ? nullptr : found->second;
    };
    auto skip = [&](const Uuid& attachmentId, const Uuid& itemId, const std::string& why) {
        if (log_) {
            log_("syncAttachments: skipped attachment " + attachmentId.upper() + " of item " +
                 itemId.upper() + " — " + why);
        }
    };

    // A snapshot from before any write. The pointers in known lead into it, so it must not be
    // altered, and rows added further down do not appear in it.
    std::vector<LocalAttachment> stored = localStore.fetchAllAttachments();
    std::vector<const ContentAttachment*> listed;
    std::unordered_set<Uuid> listedIds;
    for (const auto& attachment : serverAttachments) {
        // An attachment of an item outside this reply is neither added nor refreshed.
        if (itemsById.contains(attachment.contentItemId)) {
            listed.push_back(&attachment);
            listedIds.insert(attachment.id);
        }
    }
    std::vector<const LocalAttachment*> known;
    std::unordered_set<Uuid> knownIds;
    for (const auto& row : stored) {
        // The same limit applied to stored rows. Without it, a reply that carries only some items
        // would make the attachments of all the others look deleted.
        if (itemsById.contains(row.contentItemId)) {
            known.push_back(&row);
            knownIds.insert(row.id);
        }
    }

    // New attachments: the placeholder first, so that a failing write leaves
    // no row and the next sync tries again.
    struct NewRow {
        LocalAttachment row;
        // Empty when the item's space is unknown. The row is then saved without a placeholder, and
        // there is no file to take back if saving fails.
        std::optional<fs::path> folder;
    };
    std::vector<NewRow> newRows;
    for (const ContentAttachment* attachment : listed) {
        if (knownIds.contains(attachment->id))
            continue;
        NewRow entry{LocalAttachment::fromContentAttachment(*attachment, now), std::nullopt};
        try {
            entry.folder =
                folderOf(itemOf(attachment->contentItemId), spacesById, attachmentManager);
            if (entry.folder)
                attachmentManager.writeStub(entry.row, *entry.folder);
        } catch (const platform::UnsafePathError& error) {
            skip(attachment->id, attachment->contentItemId, error.what());
            // No row is stored, so the next sync meets this attachment as new again and makes
            // another attempt.
            continue;
        }
        newRows.push_back(std::move(entry));
    }
    if (!newRows.empty()) {
        std::vector<LocalAttachment> rows;
        for (const auto& entry : newRows)
            rows.push_back(entry.row);
        try {
            // One call for the whole batch in the usual case; the slower way below is taken only
            // after a foreign key error.
            localStore.saveAttachments(rows);
        } catch (const platform::DatabaseError& error) {
            if (!isMissingParent(error))
                throw;
            // Some item of the list has no row (a reply may carry items that
            // its changes do not store): save the others one by one.
            for (const auto& entry : newRows) {
                try {
                    localStore.saveAttachments({entry.row});
                } catch (const platform::DatabaseError& single) {
                    if (!isMissingParent(single))
                        throw;
                    // The placeholder was written before the save was tried, so it is taken back
                    // here; otherwise a stub would remain that no row accounts for. The error_code
                    // form keeps a failed removal from stopping the remaining rows.
                    skip(entry.row.id, entry.row.contentItemId, "its item has no stored row");
                    if (entry.folder) {
                        std::error_code ignored;
                        fs::remove(
                            platform::safeJoin(*entry.folder, {entry.row.filename + ".stub"}),
                            ignored);
                    }
                }
            }
        }
    }

    std::vector<Uuid> goneIds;
    for (const LocalAttachment* row : known) {
        // Gone means that the reply carries the item but no longer lists the attachment under any
        // of the reply's items.
        if (listedIds.contains(row->id))
            continue;
        try {
            // Files go before rows. If a removal throws something other than UnsafePathError, the
            // row is still stored and the next sync can find the files through it.
            if (auto folder = folderOf(itemOf(row->contentItemId), spacesById, attachmentManager))
                attachmentManager.removeAttachmentFiles(*row, *folder);
        } catch (const platform::UnsafePathError& error) {
            // The row goes all the same: nothing below the root was ever
            // written under names that cannot be joined there.
            skip(row->id, row->contentItemId, error.what());
        }
        goneIds.push_back(row->id);
    }
    if (!goneIds.empty())
        localStore.deleteAttachments(goneIds);

    std::vector<LocalAttachment> refreshed;
    for (const ContentAttachment* attachment : listed) {
        if (!knownIds.contains(attachment->id))
            continue;
        // The search cannot come up empty, because knownIds was filled from this same vector, so
        // the result is used without a check.
        auto row = std::find_if(stored.begin(), stored.end(),
                                [&](const LocalAttachment& r) { return r.id == attachment->id; });
        LocalAttachment next = LocalAttachment::fromContentAttachment(*attachment, now);
        // These three fields describe the local copy and are unknown to the server. Without them a
        // refresh would set a downloaded attachment back to pending. After a rename from old.txt
        // to renamed.txt, filename changes while localFilename remains old.txt.
        next.localFilename = row->localFilename;
        next.downloadStatus = row->downloadStatus;
        next.lastAccessedAt = row->lastAccessedAt;
        refreshed.push_back(std::move(next));
    }
    if (!refreshed.empty())
        localStore.saveAttachments(refreshed);
}

fs::path AttachmentSyncEngine::downloadAttachment(const Uuid& attachmentId,
                                                  LocalStoreProtocol& localStore,
                                                  AttachmentManager& attachmentManager,
                                                  const SignedURLProvider& signedURLProvider,
                                                  const std::vector<ContentItem>& contentItems,
                                                  const SpacesById& spacesById) const {
    std::vector<LocalAttachment> rows = localStore.fetchAllAttachments();
    auto found = std::find_if(rows.begin(), rows.end(),
                              [&](const LocalAttachment& row) { return row.id == attachmentId; });
    if (found == rows.end())
        throw AttachmentSyncError::attachmentNotFound(attachmentId);
    const LocalAttachment row = *found;

    // Asked only once the row is known to exist, so an unknown id costs no request for a URL.
    SignedDownload signedDownload = signedURLProvider(attachmentId);
    if (!isUsableDownloadURL(signedDownload.url))
        throw AttachmentSyncError::invalidSignedURL();

    // The folder is known before the transfer, so the body streams straight
    // into a hidden file beside its final place and never sits in memory.
    auto folder =
        folderOf(findItem(contentItems, row.contentItemId), spacesById, attachmentManager);
    if (!folder)
        throw AttachmentSyncError::attachmentNotFound(attachmentId);
    // A name of its own per download, so two downloads of one attachment
    // never write into each other's file.
    const fs::path staged = platform::safeJoin(
        *folder, {"." + row.filename + "." + Uuid::random().lower().substr(0, 8) + ".part"});
    // Set up before the transfer so that the partial file is removed on each way out, including an
    // exception from the fetch. After a successful store there may be nothing left under this
    // name, and removing a missing file is no error.
    struct StagedFile {
        fs::path path;
        ~StagedFile() {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } cleanup{staged};

    // A transport error passes straight through and leaves the status as it was, so a pending row
    // can be tried again.
    long status = fetch_(signedDownload.url, staged);
    if (status < 200 || status > 299) {
        localStore.updateDownloadStatus(attachmentId, AttachmentDownloadStatus::failed);
        throw AttachmentSyncError::downloadFailed("HTTP " + std::to_string(status));
    }
    // Throws when the file does not exist, so a fetch that returns a 2xx status must have created
    // it, even for an empty body.
    auto received = static_cast<std::int64_t>(fs::file_size(staged));
    // The check needs a known size above zero. With 10 expected and 9 received the download fails;
    // with no size or zero, a body of any length is accepted.
    if (row.sizeBytes && *row.sizeBytes > 0 && *row.sizeBytes != received) {
        localStore.updateDownloadStatus(attachmentId, AttachmentDownloadStatus::failed);
        throw AttachmentSyncError::sizeMismatch(*row.sizeBytes, received);
    }
    // The body is put in place before the row says downloaded, so a failing store never leaves a
    // row that promises a missing file.
    fs::path file = attachmentManager.storeDownloadedFile(row, staged, *folder);
    localStore.updateDownloadStatus(attachmentId, AttachmentDownloadStatus::downloaded);
    // Gives the row a last access time, by which eviction later orders the downloads.
    localStore.touchAttachment(attachmentId);
    return file;
}

void AttachmentSyncEngine::processDownloadQueue(LocalStoreProtocol& localStore,
                                                AttachmentManager& attachmentManager,
                                                const SignedURLProvider& signedURLProvider,
                                                const std::vector<ContentItem>& contentItems,
                                                const SpacesById& spacesById, std::int64_t budget,
                                                std::int64_t limit) const {
    std::int64_t total = localStore.totalDownloadedBytes();
    if (total >= budget)
        return;
    std::int64_t remaining = budget - total;
    for (const LocalAttachment& row : localStore.fetchPendingDownloads(limit)) {
        if (remaining < 1)
            break;
        // Passes over this row but goes on, since a smaller one may still fit: with 40 left, a row
        // of 50 is skipped and a later one of 5 is tried. A row without a size is always tried.
        if (row.sizeBytes && *row.sizeBytes > remaining)
            continue;
        try {
            downloadAttachment(row.id, localStore, attachmentManager, signedURLProvider,
                               contentItems, spacesById);
            // Reached only when the download succeeded, so failures use up nothing. The row's size
            // is counted, and an unknown size counts as zero.
            remaining -= row.sizeBytes.value_or(0);
        } catch (...) {
            // One attachment that cannot be had leaves the budget to the next.
        }
    }
}

std::int64_t AttachmentSyncEngine::evictDownloads(LocalStoreProtocol& localStore,
                                                  AttachmentManager& attachmentManager,
                                                  const std::vector<ContentItem>& contentItems,
                                                  const SpacesById& spacesById,
                                                  std::int64_t budget) const {
    // With a total of 30 and a budget of 29 the excess is 1. Evicting one file of 10 brings it to
    // -9 and ends the loop.
    std::int64_t excess = localStore.totalDownloadedBytes() - budget;
    if (excess <= 0)
        return 0;
    std::int64_t evicted = 0;
    for (const LocalAttachment& row : localStore.fetchDownloadedByLastAccess()) {
        if (excess < 1)
            break;
        try {
            auto folder =
                folderOf(findItem(contentItems, row.contentItemId), spacesById, attachmentManager);
            // Without a folder the file cannot be located, so the row remains downloaded and the
            // next least recently used one is tried instead.
            if (!folder)
                continue;
            attachmentManager.revertToStub(row, *folder);
        } catch (const platform::UnsafePathError& error) {
            if (log_) {
                log_("evictDownloads: skipped attachment " + row.id.upper() + " of item " +
                     row.contentItemId.upper() + " — " + error.what());
            }
            continue;
        }
        // Written after the file has been reverted, so an error there leaves the row as
        // downloaded. Pending, unlike failed, lets the download queue pick it up again.
        localStore.updateDownloadStatus(row.id, AttachmentDownloadStatus::pending);
        ++evicted;
        // A row without a size is evicted too but lowers the excess by nothing, so the loop goes
        // on to the next.
        excess -= row.sizeBytes.value_or(0);
    }
    return evicted;
}

}  // namespace tessaline::core
