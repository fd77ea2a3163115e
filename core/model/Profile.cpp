/*
 * Moves a user's profile between JSON and the struct, with the key names kept in decode and
 * encode.
 */
#include "core/model/Profile.h"

namespace tessaline::core {

Profile Profile::decode(const platform::ObjectReader& reader) {
    return Profile{
        reader.uuid("id"),
        reader.optionalString("display_name"),
        reader.optionalString("avatar_url"),
    };
}

Profile Profile::fromJson(const platform::Json& json, const platform::DateCoding& dates) {
    return decode(platform::ObjectReader(json, dates));
}

void Profile::encode(platform::ObjectWriter& writer) const {
    writer.set("id", id);
    // Empty names and URLs are omitted rather than written as null, so a bare profile becomes an
    // object with just its id.
    writer.set("display_name", displayName);
    writer.set("avatar_url", avatarUrl);
}

platform::Json Profile::toJson(const platform::DateCoding& dates) const {
    platform::ObjectWriter writer(dates);
    encode(writer);
    return writer.take();
}

}  // namespace tessaline::core
