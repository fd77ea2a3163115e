/*
 * Builds spaces and content items with fixed identifiers and defaults, so a test states only the
 * values it cares about. Both builders use the same space id, which makes an item match a space by
 * id, while the item's space type stays "unit" whatever type the space was given.
 */
#pragma once

// Items and spaces for the workspace tests.

#include "core/model/ContentItem.h"
#include "core/model/Space.h"
#include "platform/time/Instant.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::core::testing {

// The result is dereferenced without a check, so the text must be a well-formed UUID.
inline platform::Uuid uuid(const char* text) {
    return *platform::Uuid::parse(text);
}
inline platform::Instant instant(const char* text) {
    return *platform::parseISO8601(text);
}

inline Space space(std::string type, std::string name) {
    Space s{};
    s.spaceType = std::move(type);
    s.spaceId = uuid("5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b");
    s.spaceName = std::move(name);
    s.permission = "write";
    return s;
}

inline ContentItem item(std::string typeKey, std::string contentId,
                        std::optional<std::string> status = std::nullopt,
                        std::optional<std::string> slug = std::nullopt) {
    ContentItem i{};
    // The same for each item, so a test that tells items apart by id has to set its own.
    i.id = uuid("0d3c9a52-7f1e-4b8a-9c2d-5e6f7a8b9c0d");
    i.contentId = std::move(contentId);
    i.slug = std::move(slug);
    i.typeKey = std::move(typeKey);
    i.title = "Title";
    i.status = std::move(status);
    i.spaceType = "unit";
    i.spaceId = uuid("5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b");
    i.version = 1;
    i.createdAt = instant("2025-03-01T10:20:30.123Z");
    return i;
}

}  // namespace tessaline::core::testing
