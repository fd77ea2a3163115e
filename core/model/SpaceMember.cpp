/*
 * Reads and writes a user's permission in a space. All four keys are required, and fromJson and
 * toJson only prepare the reader and writer for decode and encode.
 */
#include "core/model/SpaceMember.h"

namespace tessaline::core {

SpaceMember SpaceMember::decode(const platform::ObjectReader& reader) {
    // userId and spaceId have the same type, so their order here is what keeps user and space
    // apart.
    return SpaceMember{
        reader.uuid("user_id"),
        reader.string("space_type"),
        reader.uuid("space_id"),
        reader.string("permission"),
    };
}

SpaceMember SpaceMember::fromJson(const platform::Json& json, const platform::DateCoding& dates) {
    return decode(platform::ObjectReader(json, dates));
}

void SpaceMember::encode(platform::ObjectWriter& writer) const {
    writer.set("user_id", userId);
    writer.set("space_type", spaceType);
    writer.set("space_id", spaceId);
    writer.set("permission", permission);
}

platform::Json SpaceMember::toJson(const platform::DateCoding& dates) const {
    platform::ObjectWriter writer(dates);
    encode(writer);
    return writer.take();
}

}  // namespace tessaline::core
