#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/AttachmentDownloadStatus.h"
#include "core/model/Coding.h"
#include "core/model/ContentAttachment.h"

namespace tessaline::core {

// The locally tracked record of one attachment: the cloud's fields plus the
// state of the local copy.
struct LocalAttachment {
    platform::Uuid id;
    platform::Uuid contentItemId;
    std::string filename;
    std::string storagePath;
    std::optional<std::string> mimeType;
    std::optional<std::int64_t> sizeBytes;
    std::optional<std::string> localFilename;
    AttachmentDownloadStatus downloadStatus;
    std::optional<platform::Instant> lastAccessedAt;
    platform::Instant syncedAt;

    static LocalAttachment decode(const platform::ObjectReader& reader);
    static LocalAttachment fromJson(
        const platform::Json& json,
        const platform::DateCoding& dates = platform::DateCoding::standard());
    void encode(platform::ObjectWriter& writer) const;
    platform::Json toJson(
        const platform::DateCoding& dates = platform::DateCoding::standard()) const;

    // A new record for a cloud attachment: nothing downloaded yet.
    static LocalAttachment fromContentAttachment(const ContentAttachment& attachment,
                                                 platform::Instant syncedAt);
};

}  // namespace tessaline::core
