#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/APIClient.h"
#include "core/model/ContentAttachment.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::api {

// The reply of attachment-url/<id>.
struct AttachmentURLResponse {
    std::string url;
    std::string filename;
    std::optional<std::string> mimeType;
    std::optional<std::int64_t> sizeBytes;

    static AttachmentURLResponse decode(const platform::ObjectReader& reader);
    platform::Json toJson() const;
};

// File attachments of content items: signed download URLs, downloads through
// them, and multipart uploads.
class AttachmentAPI {
  public:
    explicit AttachmentAPI(std::shared_ptr<APIClient> client) : client(std::move(client)) {}

    AttachmentURLResponse getAttachmentURL(const platform::Uuid& attachmentId) const;

    // Fetches the signed URL with none of the client's headers, on the shared
    // plain session. The body is written beside the destination and moved into
    // place only when complete: a failed download leaves no partial file and
    // keeps an older file as it was.
    void download(const platform::Uuid& attachmentId,
                  const std::filesystem::path& destination) const;

    // Sends the whole file as multipart/form-data; returns the new attachment.
    core::ContentAttachment upload(const platform::Uuid& contentItemId,
                                   const std::filesystem::path& file) const;

    // By extension (without the dot, any case); application/octet-stream
    // for anything not in the table.
    static std::string mimeType(std::string_view extension);

    // The multipart body of an upload, exposed so its bytes can be checked.
    static std::string multipartBody(const std::string& boundary,
                                     const platform::Uuid& contentItemId,
                                     const std::string& fileName, std::string_view bytes);

    std::shared_ptr<APIClient> client;
};

}  // namespace tessaline::api
