/*
 * Declares the request and reply bodies for writing content items, and the client that posts them.
 * A batch upsert answers with a ContentUpsertResponse, while archive, restore and move return
 * nothing, so their success shows only in the absence of an exception. Changes to an existing item
 * carry the version the caller last saw, so the caller must have read or written the item before.
 * Requests take a DateCoding when written and replies do not.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/APIClient.h"
#include "api/ContentItemError.h"
#include "core/model/AnyCodableValue.h"
#include "platform/json/Json.h"
#include "platform/time/Instant.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::api {

// One item of an upsert: an update carries id and expectedVersion, a creation
// carries idempotencyKey instead.
struct ContentUpsertItem {
    // Declaration order is part of the interface: callers fill the leading members by position,
    // with these two optionals first.
    std::optional<platform::Uuid> id;
    // A stale number makes upsert throw a versionConflict APIError carrying the current version,
    // not an entry in errors.
    std::optional<std::int64_t> expectedVersion;
    std::string spaceType;
    platform::Uuid spaceId;
    std::string typeKey;
    std::string title;
    std::optional<std::string> status;
    std::optional<std::string> priority;
    std::optional<platform::Uuid> assignedTo;
    std::optional<std::string> body;
    std::optional<core::Metadata> metadata;
    std::optional<platform::Instant> dueDate;
    std::optional<std::string> groupKey;
    std::optional<platform::Uuid> idempotencyKey;

    static ContentUpsertItem decode(const platform::ObjectReader& reader);
    platform::Json toJson(const platform::DateCoding& dates) const;
};

struct ContentUpsertRequest {
    platform::Uuid orgId;
    std::vector<ContentUpsertItem> items;

    static ContentUpsertRequest decode(const platform::ObjectReader& reader);
    platform::Json toJson(const platform::DateCoding& dates) const;
};

// One item the service created or updated.
struct ContentUpsertResult {
    platform::Uuid id;
    std::string contentId;
    std::optional<std::string> slug;
    std::string status;
    std::int64_t version;

    static ContentUpsertResult decode(const platform::ObjectReader& reader);
    platform::Json toJson() const;
};

struct ContentUpsertResponse {
    std::vector<ContentUpsertResult> items;
    // Absent and empty stay distinct: a missing or null key gives nullopt, while [] gives an empty
    // vector.
    std::optional<std::vector<ContentItemError>> errors;

    static ContentUpsertResponse decode(const platform::ObjectReader& reader);
    platform::Json toJson() const;
};

// The body of archive-content and restore-content.
struct ContentArchiveRequest {
    platform::Uuid id;
    // A successful change raises the version, so an item archived at 1 is restored with 2.
    std::int64_t expectedVersion;

    static ContentArchiveRequest decode(const platform::ObjectReader& reader);
    platform::Json toJson(const platform::DateCoding& dates) const;
};

struct ContentMoveRequest {
    platform::Uuid id;
    std::int64_t expectedVersion;
    std::string targetSpaceType;
    platform::Uuid targetSpaceId;

    static ContentMoveRequest decode(const platform::ObjectReader& reader);
    platform::Json toJson(const platform::DateCoding& dates) const;
};

// Writes content items to the cloud. Per-item refusals of an upsert come back
// in the reply's errors; every other failure throws.
class ContentAPI {
  public:
    explicit ContentAPI(std::shared_ptr<APIClient> client) : client(std::move(client)) {}

    // The reply needs a body: a 204 throws DecodingError here, though the three calls below accept
    // it.
    ContentUpsertResponse upsert(const platform::Uuid& orgId,
                                 const std::vector<ContentUpsertItem>& items) const;
    void archive(const platform::Uuid& id, std::int64_t expectedVersion) const;
    void restore(const platform::Uuid& id, std::int64_t expectedVersion) const;
    void move(const platform::Uuid& id, std::int64_t expectedVersion,
              const std::string& targetSpaceType, const platform::Uuid& targetSpaceId) const;

    std::shared_ptr<APIClient> client;
};

}  // namespace tessaline::api
