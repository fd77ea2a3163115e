#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "api/APIClient.h"
#include "api/AttachmentAPI.h"
#include "api/ContentAPI.h"
#include "api/SyncStateAPI.h"
#include "core/model/ContentItem.h"
#include "core/model/SyncStateResponse.h"
#include "core/sync/AttachmentSyncEngine.h"
#include "core/sync/NewContentCreateItem.h"
#include "core/sync/SyncEngineDependencies.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::app {

// The one place where the cloud API meets the sync engine: the engine's cloud
// operations over the sync-state, content and attachment endpoints of one
// client, with the API's failures turned into what the engine tells apart.
// Holds no state of its own; every operation may run on any thread.
class CloudSyncOperations {
  public:
    explicit CloudSyncOperations(std::shared_ptr<api::APIClient> client);

    // No sequence: the whole snapshot; a sequence (0 included): the change log
    // since it. The client's errors pass unchanged.
    core::SyncStateResponse fetchSyncState(const platform::Uuid& orgId,
                                           std::optional<std::int64_t> sinceSeq) const;

    // One upsert of edited items, each with its version as the expected one.
    // Item errors throw core::SyncPartialUploadError, a version conflict
    // core::SyncConflictError; every other error passes unchanged.
    std::vector<core::ContentUpdateResult> uploadContent(
        const platform::Uuid& orgId, const std::vector<core::ContentItem>& items) const;

    // One upsert of new items under their idempotency keys. Item errors fail
    // the whole batch as APIError::httpError 422 naming their messages.
    std::vector<core::ContentCreateResult> createContent(
        const platform::Uuid& orgId, const std::vector<core::NewContentCreateItem>& items) const;

    void archiveContent(const platform::Uuid& itemId, std::int64_t expectedVersion) const;

    // The signed URL of one attachment, as the attachment engine downloads it.
    core::SignedDownload signedDownload(const platform::Uuid& attachmentId) const;
    core::SignedURLProvider signedURLProvider() const;

    // Fills the four cloud operations of a dependency record with this
    // object's operations (each holding a copy of it).
    void fill(core::SyncEngineDependencies& deps) const;

  private:
    api::SyncStateAPI syncState_;
    api::ContentAPI content_;
    api::AttachmentAPI attachments_;
};

}  // namespace tessaline::app
