/*
 * Maps one member of the organisation to and from JSON, with the nested spaces handed to
 * TeamMemberSpace and the date coding passed along to them.
 */
#include "core/model/TeamMember.h"

namespace tessaline::core {

TeamMember TeamMember::decode(const platform::ObjectReader& reader) {
    // The values are matched to the fields by position, so this order must follow the struct.
    // Swapping "user_id" and "username" would still compile, since both are strings.
    return TeamMember{
        reader.uuid("id"),
        reader.string("user_id"),
        reader.string("username"),
        reader.optionalString("display_name"),
        reader.optionalString("title"),
        reader.string("role"),
        reader.optionalString("avatar_url"),
        reader.optionalString("joined_at"),
        reader.boolean("is_active"),
        reader.list<TeamMemberSpace>("spaces", decodeElement<TeamMemberSpace>),
    };
}

TeamMember TeamMember::fromJson(const platform::Json& json, const platform::DateCoding& dates) {
    return decode(platform::ObjectReader(json, dates));
}

void TeamMember::encode(platform::ObjectWriter& writer) const {
    writer.set("id", id);
    writer.set("user_id", userId);
    writer.set("username", username);
    writer.set("display_name", displayName);
    writer.set("title", title);
    writer.set("role", role);
    writer.set("avatar_url", avatarUrl);
    writer.set("joined_at", joinedAt);
    writer.set("is_active", isActive);
    // The nested encoder gets this writer's date coding, so the whole document uses one.
    writer.setList("spaces", spaces, elementEncoder<TeamMemberSpace>(writer.dates()));
}

platform::Json TeamMember::toJson(const platform::DateCoding& dates) const {
    platform::ObjectWriter writer(dates);
    encode(writer);
    return writer.take();
}

}  // namespace tessaline::core
