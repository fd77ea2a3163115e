/*
 * Converts a pinned content type to and from JSON through one decode and encode pair that the Json
 * overloads wrap. Nothing is optional here, so a missing key fails the decode rather than giving a
 * default.
 */
#include "core/model/PinnedContentType.h"

namespace tessaline::core {

PinnedContentType PinnedContentType::decode(const platform::ObjectReader& reader) {
    return PinnedContentType{
        reader.string("type_key"),
        reader.int64("sort_order"),
        reader.boolean("is_org_wide"),
    };
}

PinnedContentType PinnedContentType::fromJson(const platform::Json& json,
                                              const platform::DateCoding& dates) {
    return decode(platform::ObjectReader(json, dates));
}

void PinnedContentType::encode(platform::ObjectWriter& writer) const {
    writer.set("type_key", typeKey);
    // Has to stay a whole number in the JSON, because decode reads it back with int64.
    writer.set("sort_order", sortOrder);
    writer.set("is_org_wide", isOrgWide);
}

platform::Json PinnedContentType::toJson(const platform::DateCoding& dates) const {
    platform::ObjectWriter writer(dates);
    encode(writer);
    return writer.take();
}

}  // namespace tessaline::core
