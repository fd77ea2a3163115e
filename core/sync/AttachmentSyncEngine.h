#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/ContentAttachment.h"
#include "core/model/ContentItem.h"
#include "core/model/LocalAttachment.h"
#include "core/model/Space.h"
#include "core/store/LocalStoreProtocol.h"
#include "core/workspace/AttachmentManager.h"
#include "platform/time/Clock.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::core {

class AttachmentSyncError : public std::runtime_error {
  public:
    enum class Kind {
        attachmentNotFound,
        downloadFailed,
        sizeMismatch,
        uploadFailed,
        invalidSignedURL
    };

    static AttachmentSyncError attachmentNotFound(const platform::Uuid& attachmentId);
    // text: "HTTP " and the status code.
    static AttachmentSyncError downloadFailed(std::string text);
    static AttachmentSyncError sizeMismatch(std::int64_t expected, std::int64_t actual);
    static AttachmentSyncError uploadFailed(std::string text);
    static AttachmentSyncError invalidSignedURL();

    Kind kind() const { return kind_; }
    const std::optional<platform::Uuid>& attachmentId() const { return attachmentId_; }
    const std::string& text() const { return text_; }
    std::int64_t expected() const { return expected_; }
    std::int64_t actual() const { return actual_; }

  private:
    AttachmentSyncError(Kind kind, const std::string& what);

    Kind kind_;
    std::optional<platform::Uuid> attachmentId_;
    std::string text_;
    std::int64_t expected_ = 0;
    std::int64_t actual_ = 0;
};

// What the cloud hands out for downloading one attachment. Only the URL is
// used: name and expected size always come from the attachment's row.
struct SignedDownload {
    std::string url;
    std::string filename;
    std::optional<std::string> mimeType;
    std::optional<std::int64_t> sizeBytes;
};

using SignedURLProvider = std::function<SignedDownload(const platform::Uuid& attachmentId)>;

using SpacesById = std::unordered_map<platform::Uuid, Space>;

// Keeps attachment rows and placeholder files in step with the cloud's lists,
// downloads bodies from signed URLs, and keeps the downloaded total within a
// budget. Holds no state between calls and takes no lock, so calls may run
// side by side. An attachment whose names cannot form a path below the
// workspace, or whose item has no row in the store, is logged and skipped:
// it never fails the reconciliation of the others.
class AttachmentSyncEngine {
  public:
    // One GET of a signed URL, sending no header of ours. A 2xx body is
    // streamed into `destination`, which appears only once the body is whole;
    // any other status writes nothing. Returns the status; throws the
    // transport error.
    using Fetch =
        std::function<long(const std::string& url, const std::filesystem::path& destination)>;
    using Log = std::function<void(std::string_view message)>;

    // Without a fetch: through the process's shared HTTP session; without a
    // log: into the sync log.
    explicit AttachmentSyncEngine(std::shared_ptr<platform::Clock> clock = platform::systemClock(),
                                  Fetch fetch = {}, Log log = {});

    void syncAttachments(const std::vector<ContentAttachment>& serverAttachments,
                         const std::vector<ContentItem>& contentItems,
                         LocalStoreProtocol& localStore, AttachmentManager& attachmentManager,
                         const SpacesById& spacesById) const;

    // Throws AttachmentSyncError, the provider's error, the transport error,
    // or a store or file error. The row is marked failed only for a non-2xx
    // answer or a body of the wrong size.
    std::filesystem::path downloadAttachment(const platform::Uuid& attachmentId,
                                             LocalStoreProtocol& localStore,
                                             AttachmentManager& attachmentManager,
                                             const SignedURLProvider& signedURLProvider,
                                             const std::vector<ContentItem>& contentItems,
                                             const SpacesById& spacesById) const;

    // Downloads pending attachments, most recently updated item first, while
    // they fit in what the budget leaves; a failed download is skipped.
    void processDownloadQueue(LocalStoreProtocol& localStore, AttachmentManager& attachmentManager,
                              const SignedURLProvider& signedURLProvider,
                              const std::vector<ContentItem>& contentItems,
                              const SpacesById& spacesById, std::int64_t budget,
                              std::int64_t limit) const;

    // Turns the least recently used downloads back into placeholders until
    // the downloaded total fits the budget; returns how many.
    std::int64_t evictDownloads(LocalStoreProtocol& localStore,
                                AttachmentManager& attachmentManager,
                                const std::vector<ContentItem>& contentItems,
                                const SpacesById& spacesById, std::int64_t budget) const;

  private:
    std::shared_ptr<platform::Clock> clock_;
    Fetch fetch_;
    Log log_;
};

// Whether text is an absolute http or https URL with a host and no blanks or
// control characters.
bool isUsableDownloadURL(std::string_view text);

}  // namespace tessaline::core
