/*
 * Reads and writes one organisation membership as JSON, with decode and encode holding the key
 * names and the other two methods supplying the reader and writer. id, role, username and
 * scope_code must be present; the remaining keys may be missing.
 */
#include "core/model/OrgMember.h"

namespace tessaline::core {

OrgMember OrgMember::decode(const platform::ObjectReader& reader) {
    // Optional does not mean lenient: a user_id that is present but not a UUID, such as "abc",
    // fails the decode instead of becoming absent.
    return OrgMember{
        reader.uuid("id"),
        reader.optionalUuid("user_id"),
        reader.optionalUuid("org_id"),
        reader.string("role"),
        reader.string("username"),
        reader.optionalString("display_name"),
        reader.optionalString("title"),
        reader.string("scope_code"),
        reader.optionalDate("joined_at"),
        reader.optionalBoolean("is_active"),
    };
}

OrgMember OrgMember::fromJson(const platform::Json& json, const platform::DateCoding& dates) {
    return decode(platform::ObjectReader(json, dates));
}

void OrgMember::encode(platform::ObjectWriter& writer) const {
    writer.set("id", id);
    writer.set("user_id", userId);
    writer.set("org_id", orgId);
    writer.set("role", role);
    writer.set("username", username);
    writer.set("display_name", displayName);
    writer.set("title", title);
    writer.set("scope_code", scopeCode);
    writer.set("joined_at", joinedAt);
    writer.set("is_active", isActive);
}

platform::Json OrgMember::toJson(const platform::DateCoding& dates) const {
    platform::ObjectWriter writer(dates);
    encode(writer);
    return writer.take();
}

}  // namespace tessaline::core
