/*
 * Describes an attachment as a plain value with JSON conversion in both directions. The first four
 * fields are required when read, and decode relies on the declaration order.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/Coding.h"

namespace tessaline::core {

// A file attached to a content item, as the cloud describes it.
struct ContentAttachment {
    platform::Uuid id;
    platform::Uuid contentItemId;
    std::string filename;
    std::string storagePath;
    std::optional<std::string> mimeType;
    // Empty when the key is missing or null, which is distinct from a size of zero.
    std::optional<std::int64_t> sizeBytes;

    static ContentAttachment decode(const platform::ObjectReader& reader);
    static ContentAttachment fromJson(
        const platform::Json& json,
        const platform::DateCoding& dates = platform::DateCoding::standard());
    void encode(platform::ObjectWriter& writer) const;
    platform::Json toJson(
        const platform::DateCoding& dates = platform::DateCoding::standard()) const;
};

}  // namespace tessaline::core
