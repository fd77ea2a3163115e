/*
 * Converts a space between its JSON object and the struct, covering the fields that are exchanged
 * and leaving the folder out on both sides.
 */
#include "core/model/Space.h"

namespace tessaline::core {

Space Space::decode(const platform::ObjectReader& reader) {
    // The list stops before the last field, folder, which therefore starts out empty. A space that
    // goes through toJson and fromJson loses its folder, so the caller has to set it again.
    return Space{
        reader.string("space_type"),       reader.uuid("space_id"),
        reader.string("space_name"),       reader.string("permission"),
        reader.optionalString("slug"),     reader.optionalString("scope_code"),
        reader.optionalBoolean("is_root"),
    };
}

Space Space::fromJson(const platform::Json& json, const platform::DateCoding& dates) {
    return decode(platform::ObjectReader(json, dates));
}

void Space::encode(platform::ObjectWriter& writer) const {
    writer.set("space_type", spaceType);
    writer.set("space_id", spaceId);
    writer.set("space_name", spaceName);
    writer.set("permission", permission);
    writer.set("slug", slug);
    writer.set("scope_code", scopeCode);
    writer.set("is_root", isRoot);
}

platform::Json Space::toJson(const platform::DateCoding& dates) const {
    platform::ObjectWriter writer(dates);
    encode(writer);
    return writer.take();
}

}  // namespace tessaline::core
