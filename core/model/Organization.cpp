/*
 * Translates an organisation between its JSON object and the struct; fromJson leads to decode and
 * toJson to encode. The id, name and slug are required, while the other three keys may be missing
 * or null.
 */
#include "core/model/Organization.h"

namespace tessaline::core {

Organization Organization::decode(const platform::ObjectReader& reader) {
    return Organization{
        reader.uuid("id"),
        reader.string("name"),
        reader.string("slug"),
        reader.optionalString("ai_name"),
        reader.optionalBoolean("onboarding_complete"),
        reader.optionalDate("created_at"),
    };
}

Organization Organization::fromJson(const platform::Json& json, const platform::DateCoding& dates) {
    return decode(platform::ObjectReader(json, dates));
}

void Organization::encode(platform::ObjectWriter& writer) const {
    writer.set("id", id);
    writer.set("name", name);
    writer.set("slug", slug);
    writer.set("ai_name", aiName);
    // An explicit false is written out; just an empty optional leaves the key off, so both states
    // survive a round trip.
    writer.set("onboarding_complete", onboardingComplete);
    writer.set("created_at", createdAt);
}

platform::Json Organization::toJson(const platform::DateCoding& dates) const {
    platform::ObjectWriter writer(dates);
    encode(writer);
    return writer.take();
}

}  // namespace tessaline::core
