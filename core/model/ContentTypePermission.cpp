/*
 * Converts a write permission between JSON and the struct, with fromJson and toJson wrapping
 * decode and encode. All four keys are required, so a missing or null one fails the read.
 */
#include "core/model/ContentTypePermission.h"

namespace tessaline::core {

ContentTypePermission ContentTypePermission::decode(const platform::ObjectReader& reader) {
    // Three of the four fields are strings, so the compiler would not notice type_key and
    // min_write changing places.
    return ContentTypePermission{
        reader.string("space_type"),
        reader.uuid("space_id"),
        reader.string("type_key"),
        reader.string("min_write"),
    };
}

ContentTypePermission ContentTypePermission::fromJson(const platform::Json& json,
                                                      const platform::DateCoding& dates) {
    return decode(platform::ObjectReader(json, dates));
}

void ContentTypePermission::encode(platform::ObjectWriter& writer) const {
    writer.set("space_type", spaceType);
    writer.set("space_id", spaceId);
    writer.set("type_key", typeKey);
    writer.set("min_write", minWrite);
}

platform::Json ContentTypePermission::toJson(const platform::DateCoding& dates) const {
    platform::ObjectWriter writer(dates);
    encode(writer);
    return writer.take();
}

}  // namespace tessaline::core
