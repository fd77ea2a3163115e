#pragma once

// Declared here so the downloads can reconcile attachments; its operations
// are built beside the upload of local changes (AttachmentSyncEngine.cpp).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/model/ContentAttachment.h"
#include "core/model/ContentItem.h"
#include "core/model/Space.h"
#include "core/store/LocalStoreProtocol.h"
#include "core/workspace/AttachmentManager.h"
#include "platform/time/Clock.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::core {

using SpacesById = std::unordered_map<platform::Uuid, Space>;

// Where an attachment body can be downloaded from.
struct SignedDownload {
    std::string url;
    std::string filename;
    std::optional<std::string> mimeType;
    std::optional<std::int64_t> sizeBytes;
};

using SignedURLProvider = std::function<SignedDownload(const platform::Uuid& attachmentId)>;

// Keeps attachment rows and placeholder files in step with the cloud's lists.
// Holds no state; every collaborator is passed to each operation.
class AttachmentSyncEngine {
  public:
    explicit AttachmentSyncEngine(std::shared_ptr<platform::Clock> clock = platform::systemClock());

    void syncAttachments(const std::vector<ContentAttachment>& serverAttachments,
                         const std::vector<ContentItem>& contentItems,
                         LocalStoreProtocol& localStore, AttachmentManager& attachmentManager,
                         const SpacesById& spacesById);

    std::filesystem::path downloadAttachment(const platform::Uuid& attachmentId,
                                             LocalStoreProtocol& localStore,
                                             AttachmentManager& attachmentManager,
                                             const SignedURLProvider& signedURLProvider,
                                             const std::vector<ContentItem>& contentItems,
                                             const SpacesById& spacesById);

    void processDownloadQueue(LocalStoreProtocol& localStore, AttachmentManager& attachmentManager,
                              const SignedURLProvider& signedURLProvider,
                              const std::vector<ContentItem>& contentItems,
                              const SpacesById& spacesById, std::int64_t budget,
                              std::int64_t limit);

    std::int64_t evictDownloads(LocalStoreProtocol& localStore, AttachmentManager& attachmentManager,
                                const std::vector<ContentItem>& contentItems,
                                const SpacesById& spacesById, std::int64_t budget);

  private:
    std::shared_ptr<platform::Clock> clock_;
};

}  // namespace tessaline::core
