#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/ContentItem.h"
#include "core/model/SyncStateResponse.h"
#include "core/store/LocalStoreProtocol.h"
#include "core/sync/ContentUpdateResult.h"
#include "core/sync/NewContentCreateItem.h"
#include "core/workspace/AttachmentManager.h"
#include "core/workspace/WorkspaceManagerProtocol.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::core {

class AttachmentSyncEngine;

// Everything the engine reaches outside itself. The shell fills every field;
// tests fill the operations with closures that script any reply or failure.
// The operations may be called from any thread, concurrently; an empty
// std::function is an absent operation.
struct SyncEngineDependencies {
    std::shared_ptr<LocalStoreProtocol> localStore;
    std::shared_ptr<WorkspaceManagerProtocol> workspaceManager;
    // No sequence: the whole snapshot; a sequence (0 included): the change
    // log since it. Every page already merged into one reply.
    std::function<SyncStateResponse(const platform::Uuid& orgId,
                                    std::optional<std::int64_t> sinceSeq)>
        fetchSyncState;
    // Sends edited items in one request and returns the cloud's version of
    // each item it took (an item without a result keeps the version sent).
    // Throws SyncConflictError, SyncPartialUploadError, or the API layer's
    // error unchanged.
    std::function<std::vector<ContentUpdateResult>(const platform::Uuid& orgId,
                                                   const std::vector<ContentItem>& items)>
        uploadContent;
    // Absent: nothing is created.
    std::function<std::vector<ContentCreateResult>(const platform::Uuid& orgId,
                                                   const std::vector<NewContentCreateItem>& items)>
        createContent;
    // Absent: nothing is archived.
    std::function<void(const platform::Uuid& itemId, std::int64_t expectedVersion)> archiveContent;
    // The watcher ignores the absolute path until unsuppressPath (at most 30 s).
    std::function<void(const std::string& path)> suppressPath;
    std::function<void(const std::string& path)> unsuppressPath;
    // Attachment reconciliation runs only when both are present.
    std::shared_ptr<AttachmentSyncEngine> attachmentSyncEngine;
    std::shared_ptr<AttachmentManager> attachmentManager;
};

}  // namespace tessaline::core
