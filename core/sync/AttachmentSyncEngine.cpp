#include "core/sync/AttachmentSyncEngine.h"

namespace tessaline::core {

// Placeholders until the attachment engine is built in this file.

AttachmentSyncEngine::AttachmentSyncEngine(std::shared_ptr<platform::Clock> clock)
    : clock_(std::move(clock)) {}

void AttachmentSyncEngine::syncAttachments(const std::vector<ContentAttachment>&,
                                           const std::vector<ContentItem>&, LocalStoreProtocol&,
                                           AttachmentManager&, const SpacesById&) {}

std::filesystem::path AttachmentSyncEngine::downloadAttachment(
    const platform::Uuid&, LocalStoreProtocol&, AttachmentManager&, const SignedURLProvider&,
    const std::vector<ContentItem>&, const SpacesById&) {
    return {};
}

void AttachmentSyncEngine::processDownloadQueue(LocalStoreProtocol&, AttachmentManager&,
                                                const SignedURLProvider&,
                                                const std::vector<ContentItem>&,
                                                const SpacesById&, std::int64_t, std::int64_t) {}

std::int64_t AttachmentSyncEngine::evictDownloads(LocalStoreProtocol&, AttachmentManager&,
                                                  const std::vector<ContentItem>&,
                                                  const SpacesById&, std::int64_t) {
    return 0;
}

}  // namespace tessaline::core
