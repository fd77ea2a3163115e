/*
 * Converts a content item between the service's JSON and the struct. fromJson builds a reader for
 * decode and toJson a writer for encode, so code that already holds a reader can call decode
 * directly. Seven keys are required; if one is missing, null or malformed the whole read fails and
 * no partly filled item is returned.
 */
#include "core/model/ContentItem.h"

namespace tessaline::core {

ContentItem ContentItem::decode(const platform::ObjectReader& reader) {
    // The 22 values fill the fields by position, and neighbours such as status and priority share
    // a type, so a new key needs the same place here and in the struct. A braced list is evaluated
    // left to right, so the first bad key in this order is the one reported.
    return ContentItem{
        reader.uuid("id"),
        reader.string("content_id"),
        reader.optionalString("slug"),
        reader.string("type_key"),
        reader.string("title"),
        reader.optionalString("status"),
        reader.optionalString("priority"),
        reader.optionalUuid("assigned_to"),
        reader.optionalString("body"),
        optionalMetadata(reader, "metadata"),
        reader.optionalDate("due_date"),
        reader.optionalString("group_key"),
        reader.string("space_type"),
        reader.uuid("space_id"),
        reader.int64("version"),
        reader.optionalString("content_hash"),
        reader.optionalUuid("created_by"),
        reader.optionalDate("created_at"),
        reader.optionalUuid("updated_by"),
        reader.optionalDate("updated_at"),
        reader.optionalDate("archived_at"),
        reader.optionalUuid("idempotency_key"),
    };
}

ContentItem ContentItem::fromJson(const platform::Json& json, const platform::DateCoding& dates) {
    return decode(platform::ObjectReader(json, dates));
}

void ContentItem::encode(platform::ObjectWriter& writer) const {
    writer.set("id", id);
    writer.set("content_id", contentId);
    writer.set("slug", slug);
    writer.set("type_key", typeKey);
    writer.set("title", title);
    writer.set("status", status);
    writer.set("priority", priority);
    writer.set("assigned_to", assignedTo);
    writer.set("body", body);
    // Metadata has its own conversion, which needs a value, so presence is tested before the
    // optional is dereferenced. A present but empty map is still written, as {}, and so stays
    // distinct from no metadata.
    if (metadata)
        writer.set("metadata", encodeMetadata(*metadata));
    writer.set("due_date", dueDate);
    writer.set("group_key", groupKey);
    writer.set("space_type", spaceType);
    writer.set("space_id", spaceId);
    writer.set("version", version);
    writer.set("content_hash", contentHash);
    writer.set("created_by", createdBy);
    writer.set("created_at", createdAt);
    writer.set("updated_by", updatedBy);
    writer.set("updated_at", updatedAt);
    writer.set("archived_at", archivedAt);
    writer.set("idempotency_key", idempotencyKey);
}

platform::Json ContentItem::toJson(const platform::DateCoding& dates) const {
    platform::ObjectWriter writer(dates);
    encode(writer);
    return writer.take();
}

}  // namespace tessaline::core
