#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/AnyCodableValue.h"
#include "core/model/Coding.h"

namespace tessaline::core {

// One content item as the cloud describes it. Its JSON object form is the
// service's wire format of an item; the workspace writes it as one Markdown file.
struct ContentItem {
    platform::Uuid id;
    std::string contentId;
    std::optional<std::string> slug;
    std::string typeKey;
    std::string title;
    std::optional<std::string> status;
    std::optional<std::string> priority;
    std::optional<platform::Uuid> assignedTo;
    std::optional<std::string> body;
    std::optional<Metadata> metadata;
    std::optional<platform::Instant> dueDate;
    std::optional<std::string> groupKey;
    std::string spaceType;
    platform::Uuid spaceId;
    std::int64_t version;
    std::optional<std::string> contentHash;
    std::optional<platform::Uuid> createdBy;
    std::optional<platform::Instant> createdAt;
    std::optional<platform::Uuid> updatedBy;
    std::optional<platform::Instant> updatedAt;
    std::optional<platform::Instant> archivedAt;
    std::optional<platform::Uuid> idempotencyKey;

    static ContentItem decode(const platform::ObjectReader& reader);
    static ContentItem fromJson(const platform::Json& json, const platform::DateCoding& dates =
                                                                platform::DateCoding::standard());
    void encode(platform::ObjectWriter& writer) const;
    platform::Json toJson(
        const platform::DateCoding& dates = platform::DateCoding::standard()) const;
};

}  // namespace tessaline::core
