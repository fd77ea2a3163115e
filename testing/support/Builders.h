/*
 * Each builder fills a value with constants, so repeated calls with the same arguments agree and a
 * test sets only the fields it is about. space() and item() share one space identifier, so an item
 * built here lies in the space built here, while makeItem() puts its item in uuid(900) unless told
 * otherwise.
 */
#pragma once

// Values for tests: identifiers, instants, spaces, items and attachments.

#include <cstdio>
#include <optional>
#include <string>

#include "core/model/ContentItem.h"
#include "core/model/LocalAttachment.h"
#include "core/model/Space.h"
#include "platform/time/Instant.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::testsupport {

// A fixed identifier per number, so failures name recognisable ids.
inline platform::Uuid uuid(int number) {
    // 36 characters and the terminating null. The number is padded to 12 decimal digits, so
    // uuid(900) ends in 000000000900. A negative number would put a minus sign among them, so pass
    // zero or more.
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", number);
    return *platform::Uuid::parse(text);
}

// The parse result is dereferenced unchecked, here and in instant(), so the text must be valid.
inline platform::Uuid uuid(const char* text) {
    return *platform::Uuid::parse(text);
}

inline platform::Instant instant(const std::string& text) {
    return *platform::parseISO8601(text);
}

// Every space gets the same identifier; a test with two spaces must give one of them another.
inline core::Space space(std::string type, std::string name) {
    core::Space s{};
    s.spaceType = std::move(type);
    s.spaceId = uuid("5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b");
    s.spaceName = std::move(name);
    s.permission = "write";
    return s;
}

// An item as the workspace files hold it.
inline core::ContentItem item(std::string typeKey, std::string contentId,
                              std::optional<std::string> status = std::nullopt,
                              std::optional<std::string> slug = std::nullopt) {
    // Fields not set below, such as the body, keep their initial values. The identifier is the
    // same on every call, so items that must differ need their own.
    core::ContentItem i{};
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

// An item as the store holds it.
inline core::ContentItem makeItem(const platform::Uuid& id,
                                  const platform::Uuid& spaceId = uuid(900)) {
    // Only the identifier and space vary; contentId and slug repeat, so set them where a test
    // needs distinct ones.
    core::ContentItem item{
        .id = id, .contentId = "TSK-GRO-000001", .typeKey = "task", .title = "Title"};
    item.slug = "ship-it";
    item.status = "todo";
    item.body = "Body text";
    item.spaceType = "unit";
    item.spaceId = spaceId;
    item.version = 1;
    item.updatedAt = instant("2024-01-02T03:04:05.678Z");
    return item;
}

inline core::LocalAttachment makeAttachment(
    const platform::Uuid& id, const platform::Uuid& itemId,
    core::AttachmentDownloadStatus status = core::AttachmentDownloadStatus::pending) {
    // The file name and storage path are the same for every attachment, whatever its identifier.
    return core::LocalAttachment{.id = id,
                                 .contentItemId = itemId,
                                 .filename = "plan.pdf",
                                 .storagePath = "org/plan.pdf",
                                 .mimeType = "application/pdf",
                                 .sizeBytes = 100,
                                 .downloadStatus = status,
                                 .syncedAt = instant("2024-03-01T00:00:00.000Z")};
}

}  // namespace tessaline::testsupport
