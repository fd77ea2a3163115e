/*
 * Translates between the sync engine's records and the API's requests and replies. Edits and new
 * items share one upsert endpoint and one field mapping, and differ in the identifying fields
 * added afterwards and in how item errors are reported. Failures that the engine handles specially
 * become its own exception types during an upload; elsewhere the API's errors come through. fill()
 * and signedURLProvider() wrap these methods in callables that own a copy of the object.
 */
#include "app/CloudSyncOperations.h"

#include <string>

#include "core/sync/SyncErrors.h"

namespace tessaline::app {
namespace {

// The fields an edited item and a new one send alike.
template <typename Item>
api::ContentUpsertItem upsertFields(const Item& item) {
    // Leaves the id, the expected version and the idempotency key unset, so each caller adds the
    // ones that fit. What is not named here, such as a new item's local path, is not sent.
    return api::ContentUpsertItem{
        .spaceType = item.spaceType,
        .spaceId = item.spaceId,
        .typeKey = item.typeKey,
        .title = item.title,
        .status = item.status,
        .priority = item.priority,
        .assignedTo = item.assignedTo,
        .body = item.body,
        .metadata = item.metadata,
        .dueDate = item.dueDate,
        .groupKey = item.groupKey,
    };
}

}  // namespace

// The client is moved only into the last member. Members are initialised in the order the class
// declares them, so reordering them there would hand an emptied pointer to the others.
CloudSyncOperations::CloudSyncOperations(std::shared_ptr<api::APIClient> client)
    : syncState_(client), content_(client), attachments_(std::move(client)) {}

core::SyncStateResponse CloudSyncOperations::fetchSyncState(
    const platform::Uuid& orgId, std::optional<std::int64_t> sinceSeq) const {
    if (!sinceSeq)
        return syncState_.fetchSnapshot(orgId);
    return syncState_.fetchChanges(orgId, *sinceSeq);
}

std::vector<core::ContentUpdateResult> CloudSyncOperations::uploadContent(
    const platform::Uuid& orgId, const std::vector<core::ContentItem>& items) const {
    std::vector<api::ContentUpsertItem> upserts;
    upserts.reserve(items.size());
    for (const core::ContentItem& item : items) {
        api::ContentUpsertItem upsert = upsertFields(item);
        // The id and the version mark this entry as an edit of an existing item; the idempotency
        // key stays unset.
        upsert.id = item.id;
        upsert.expectedVersion = item.version;
        upserts.push_back(std::move(upsert));
    }
    api::ContentUpsertResponse reply;
    try {
        reply = content_.upsert(orgId, upserts);
    } catch (const api::APIError& error) {
        // Only this kind is translated, and it keeps the version that the cloud reports as
        // current. The bare throw below passes on the original exception object, with its status
        // and body intact.
        if (error.kind() == api::APIError::Kind::versionConflict)
            throw core::SyncConflictError(error.currentVersion(), error.message());
        throw;
    }
    // Built before the errors are looked at, because a partly failed upload has to report the
    // accepted items and their new versions too.
    std::vector<core::ContentUpdateResult> results;
    results.reserve(reply.items.size());
    for (const api::ContentUpsertResult& result : reply.items)
        results.push_back({.id = result.id, .version = result.version});
    if (reply.errors && !reply.errors->empty()) {
        std::vector<std::string> failed;
        for (const api::ContentItemError& itemError : *reply.errors) {
            // An error without a content id cannot be listed but still counts in the message: two
            // errors of which one names "TAS-1" give the list {"TAS-1"} and "2 item(s) failed to
            // upsert".
            if (itemError.contentId)
                failed.push_back(*itemError.contentId);
        }
        core::SyncPartialUploadError error(
            std::move(failed), std::to_string(reply.errors->size()) + " item(s) failed to upsert");
        // The accepted items travel inside the exception, since a throw leaves no return value to
        // carry them.
        error.results = std::move(results);
        throw error;
    }
    return results;
}

std::vector<core::ContentCreateResult> CloudSyncOperations::createContent(
    const platform::Uuid& orgId, const std::vector<core::NewContentCreateItem>& items) const {
    std::vector<api::ContentUpsertItem> upserts;
    upserts.reserve(items.size());
    for (const core::NewContentCreateItem& item : items) {
        api::ContentUpsertItem upsert = upsertFields(item);
        // A new item has no id or version to send, so the key is its only identification in the
        // request.
        upsert.idempotencyKey = item.idempotencyKey;
        upserts.push_back(std::move(upsert));
    }
    api::ContentUpsertResponse reply = content_.upsert(orgId, upserts);
    // Checked before any result is built: a single item error discards the whole reply, including
    // the items it lists as created.
    if (reply.errors && !reply.errors->empty()) {
        std::string message;
        for (const api::ContentItemError& itemError : *reply.errors) {
            // The separator goes in only between messages: one error with "Title is required" and
            // one without a message give "Title is required, unknown".
            if (!message.empty())
                message += ", ";
            message += itemError.message.value_or("unknown");
        }
        throw api::APIError::httpError(422, std::move(message), std::nullopt);
    }
    std::vector<core::ContentCreateResult> results;
    results.reserve(reply.items.size());
    // Not const, so that the strings can be moved out of the reply. The results keep the reply's
    // order.
    for (api::ContentUpsertResult& result : reply.items) {
        results.push_back(core::ContentCreateResult{
            .id = result.id,
            .contentId = std::move(result.contentId),
            .slug = std::move(result.slug),
            .version = result.version,
        });
    }
    return results;
}

void CloudSyncOperations::archiveContent(const platform::Uuid& itemId,
                                         std::int64_t expectedVersion) const {
    // Nothing is caught here, so a version conflict reaches the caller as an APIError and not as
    // the SyncConflictError that uploadContent throws.
    content_.archive(itemId, expectedVersion);
}

core::SignedDownload CloudSyncOperations::signedDownload(const platform::Uuid& attachmentId) const {
    // Asks the cloud on each call; no earlier URL is kept or reused.
    api::AttachmentURLResponse reply = attachments_.getAttachmentURL(attachmentId);
    return core::SignedDownload{
        .url = std::move(reply.url),
        .filename = std::move(reply.filename),
        .mimeType = std::move(reply.mimeType),
        .sizeBytes = reply.sizeBytes,
    };
}

core::SignedURLProvider CloudSyncOperations::signedURLProvider() const {
    // Captures a copy instead of `this`, so the provider stays usable after this object is
    // destroyed.
    return [operations = *this](const platform::Uuid& attachmentId) {
        return operations.signedDownload(attachmentId);
    };
}

// Overwrites these four members and leaves the rest of the record as it was, so it can run before
// or after the other dependencies are set.
void CloudSyncOperations::fill(core::SyncEngineDependencies& deps) const {
    deps.fetchSyncState = [operations = *this](const platform::Uuid& orgId,
                                               std::optional<std::int64_t> sinceSeq) {
        return operations.fetchSyncState(orgId, sinceSeq);
    };
    deps.uploadContent = [operations = *this](const platform::Uuid& orgId,
                                              const std::vector<core::ContentItem>& items) {
        return operations.uploadContent(orgId, items);
    };
    deps.createContent = [operations = *this](
                             const platform::Uuid& orgId,
                             const std::vector<core::NewContentCreateItem>& items) {
        return operations.createContent(orgId, items);
    };
    deps.archiveContent = [operations = *this](const platform::Uuid& itemId,
                                               std::int64_t expectedVersion) {
        operations.archiveContent(itemId, expectedVersion);
    };
}

}  // namespace tessaline::app
