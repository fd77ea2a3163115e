/*
 * Maps a space a member can access to and from a JSON object of three required strings.
 */
#include "core/model/TeamMemberSpace.h"

namespace tessaline::core {

TeamMemberSpace TeamMemberSpace::decode(const platform::ObjectReader& reader) {
    // Filled by position: all three fields are strings, so a changed order here or in the struct
    // would mix them up without a compile error.
    return TeamMemberSpace{
        reader.string("space_type"),
        reader.string("space_name"),
        reader.string("permission"),
    };
}

TeamMemberSpace TeamMemberSpace::fromJson(const platform::Json& json,
                                          const platform::DateCoding& dates) {
    return decode(platform::ObjectReader(json, dates));
}

void TeamMemberSpace::encode(platform::ObjectWriter& writer) const {
    writer.set("space_type", spaceType);
    writer.set("space_name", spaceName);
    writer.set("permission", permission);
}

platform::Json TeamMemberSpace::toJson(const platform::DateCoding& dates) const {
    platform::ObjectWriter writer(dates);
    encode(writer);
    return writer.take();
}

}  // namespace tessaline::core
