/*
 * Converts content requests and replies to and from JSON and sends them to the service's upsert,
 * archive, restore and move endpoints. Each ContentAPI method fills a request struct and posts it
 * through the shared client; upsert decodes the reply into results and errors, while the others
 * only have the client validate it. Apart from creating items, calls name the version the caller
 * last knew, so that the service can tell a stale edit. Keys are spelled out in both decode and
 * toJson and must be changed together.
 */
#include "api/ContentAPI.h"

#include "core/model/Coding.h"

namespace tessaline::api {

// Values go to the fields by position, so the order must follow the struct's declaration. Swapping
// neighbours of the same type, such as status and priority, would still compile and exchange their
// values.
ContentUpsertItem ContentUpsertItem::decode(const platform::ObjectReader& reader) {
    return ContentUpsertItem{
        reader.optionalUuid("id"),
        reader.optionalInt64("expected_version"),
        reader.string("space_type"),
        reader.uuid("space_id"),
        reader.string("type_key"),
        reader.string("title"),
        reader.optionalString("status"),
        reader.optionalString("priority"),
        reader.optionalUuid("assigned_to"),
        reader.optionalString("body"),
        core::optionalMetadata(reader, "metadata"),
        reader.optionalDate("due_date"),
        reader.optionalString("group_key"),
        reader.optionalUuid("idempotency_key"),
    };
}

platform::Json ContentUpsertItem::toJson(const platform::DateCoding& dates) const {
    // The writer takes the caller's date coding, so due_date is written in the format the caller
    // chose rather than a default one.
    platform::ObjectWriter writer(dates);
    writer.set("id", id);
    writer.set("expected_version", expectedVersion);
    writer.set("space_type", spaceType);
    writer.set("space_id", spaceId);
    writer.set("type_key", typeKey);
    writer.set("title", title);
    writer.set("status", status);
    writer.set("priority", priority);
    writer.set("assigned_to", assignedTo);
    writer.set("body", body);
    // The guard is needed because encodeMetadata takes the value itself, and an empty optional
    // must not be dereferenced.
    if (metadata)
        writer.set("metadata", core::encodeMetadata(*metadata));
    writer.set("due_date", dueDate);
    writer.set("group_key", groupKey);
    writer.set("idempotency_key", idempotencyKey);
    return writer.take();
}

ContentUpsertRequest ContentUpsertRequest::decode(const platform::ObjectReader& reader) {
    // Both fields are required, so a request without items is refused on decoding, unlike the
    // errors list of the response.
    return ContentUpsertRequest{
        reader.uuid("org_id"),
        reader.list<ContentUpsertItem>("items", core::decodeElement<ContentUpsertItem>),
    };
}

platform::Json ContentUpsertRequest::toJson(const platform::DateCoding& dates) const {
    platform::ObjectWriter writer(dates);
    writer.set("org_id", orgId);
    // The lambda passes the same date coding on to each item; without it the nested due dates
    // could differ in format from the rest of the request.
    writer.setList("items", items,
                   [&](const ContentUpsertItem& item) { return item.toJson(dates); });
    return writer.take();
}

ContentUpsertResult ContentUpsertResult::decode(const platform::ObjectReader& reader) {
    // The slug alone may be absent. The version returned here is the one to send as
    // expected_version with the next change to the item.
    return ContentUpsertResult{
        reader.uuid("id"),       reader.string("content_id"), reader.optionalString("slug"),
        reader.string("status"), reader.int64("version"),
    };
}

platform::Json ContentUpsertResult::toJson() const {
    platform::ObjectWriter writer;
    writer.set("id", id);
    writer.set("content_id", contentId);
    writer.set("slug", slug);
    writer.set("status", status);
    writer.set("version", version);
    return writer.take();
}

ContentUpsertResponse ContentUpsertResponse::decode(const platform::ObjectReader& reader) {
    // The errors list may be missing from the reply, while the items list may not.
    return ContentUpsertResponse{
        reader.list<ContentUpsertResult>("items", core::decodeElement<ContentUpsertResult>),
        reader.optionalList<ContentItemError>("errors", core::decodeElement<ContentItemError>),
    };
}

platform::Json ContentUpsertResponse::toJson() const {
    platform::ObjectWriter writer;
    writer.setList("items", items, [](const ContentUpsertResult& item) { return item.toJson(); });
    writer.setList("errors", errors, [](const ContentItemError& error) { return error.toJson(); });
    return writer.take();
}

// Archive and restore share this body; the endpoint alone tells them apart.
ContentArchiveRequest ContentArchiveRequest::decode(const platform::ObjectReader& reader) {
    return ContentArchiveRequest{reader.uuid("id"), reader.int64("expected_version")};
}

// No field here is a date. The parameter keeps the signature in line with the other request types
// that the client posts.
platform::Json ContentArchiveRequest::toJson(const platform::DateCoding& dates) const {
    platform::ObjectWriter writer(dates);
    writer.set("id", id);
    writer.set("expected_version", expectedVersion);
    return writer.take();
}

ContentMoveRequest ContentMoveRequest::decode(const platform::ObjectReader& reader) {
    return ContentMoveRequest{
        reader.uuid("id"),
        reader.int64("expected_version"),
        reader.string("target_space_type"),
        reader.uuid("target_space_id"),
    };
}

// The version belongs to the item being moved, while the target type and id together name the
// space it goes to.
platform::Json ContentMoveRequest::toJson(const platform::DateCoding& dates) const {
    platform::ObjectWriter writer(dates);
    writer.set("id", id);
    writer.set("expected_version", expectedVersion);
    writer.set("target_space_type", targetSpaceType);
    writer.set("target_space_id", targetSpaceId);
    return writer.take();
}

ContentUpsertResponse ContentAPI::upsert(const platform::Uuid& orgId,
                                         const std::vector<ContentUpsertItem>& items) const {
    // Errors for single items come back inside the response and are not turned into an exception
    // here, so a caller has to look at errors even when the call returns normally.
    return client->decodeReply<ContentUpsertResponse>(
        client->post("upsert-content", ContentUpsertRequest{orgId, items}));
}

void ContentAPI::archive(const platform::Uuid& id, std::int64_t expectedVersion) const {
    // The reply is validated but not decoded, so the caller gets no new version from archive,
    // restore or move and must learn it some other way before the next change.
    client->validate(client->post("archive-content", ContentArchiveRequest{id, expectedVersion}));
}

void ContentAPI::restore(const platform::Uuid& id, std::int64_t expectedVersion) const {
    client->validate(client->post("restore-content", ContentArchiveRequest{id, expectedVersion}));
}

void ContentAPI::move(const platform::Uuid& id, std::int64_t expectedVersion,
                      const std::string& targetSpaceType,
                      const platform::Uuid& targetSpaceId) const {
    // The braces fill the request by position: the item's id and version first, then the target's
    // type and id. The two ids share a type, so the compiler would not notice an exchange.
    client->validate(client->post(
        "move-content", ContentMoveRequest{id, expectedVersion, targetSpaceType, targetSpaceId}));
}

}  // namespace tessaline::api
