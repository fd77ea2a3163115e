/*
 * Represents a pin by its type's key, a position and an organisation-wide flag, each required when
 * read from JSON.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/Coding.h"

namespace tessaline::core {

// A content type pinned in the organisation.
struct PinnedContentType {
    std::string typeKey;
    // decode does not check for duplicates or gaps, so code that sorts by this should cope with
    // ties.
    std::int64_t sortOrder;
    bool isOrgWide;

    static PinnedContentType decode(const platform::ObjectReader& reader);
    static PinnedContentType fromJson(
        const platform::Json& json,
        const platform::DateCoding& dates = platform::DateCoding::standard());
    void encode(platform::ObjectWriter& writer) const;
    platform::Json toJson(
        const platform::DateCoding& dates = platform::DateCoding::standard()) const;
};

}  // namespace tessaline::core
