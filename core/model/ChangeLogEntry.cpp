/*
 * Reads a change log entry from a JSON object and writes it back, with fromJson and toJson as thin
 * wrappers round decode and encode. Item and space ids are parsed as UUIDs, so malformed text
 * fails the read.
 */
#include "core/model/ChangeLogEntry.h"

namespace tessaline::core {

ChangeLogEntry ChangeLogEntry::decode(const platform::ObjectReader& reader) {
    // Filled in declaration order; a new field must take the same place here as in the struct.
    return ChangeLogEntry{
        reader.int64("seq"),
        reader.string("operation"),
        reader.uuid("item_id"),
        reader.string("space_type"),
        reader.uuid("space_id"),
        reader.optionalString("old_space_type"),
        reader.optionalUuid("old_space_id"),
        reader.optionalDate("changed_at"),
    };
}

ChangeLogEntry ChangeLogEntry::fromJson(const platform::Json& json,
                                        const platform::DateCoding& dates) {
    return decode(platform::ObjectReader(json, dates));
}

void ChangeLogEntry::encode(platform::ObjectWriter& writer) const {
    writer.set("seq", seq);
    writer.set("operation", operation);
    writer.set("item_id", itemId);
    writer.set("space_type", spaceType);
    writer.set("space_id", spaceId);
    // An entry without an old space writes neither of these two keys, since an empty optional is
    // left out.
    writer.set("old_space_type", oldSpaceType);
    writer.set("old_space_id", oldSpaceId);
    writer.set("changed_at", changedAt);
}

platform::Json ChangeLogEntry::toJson(const platform::DateCoding& dates) const {
    platform::ObjectWriter writer(dates);
    encode(writer);
    return writer.take();
}

}  // namespace tessaline::core
