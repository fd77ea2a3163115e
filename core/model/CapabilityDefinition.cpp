/*
 * Converts a capability between its JSON object and the struct. fromJson wraps the JSON in a
 * reader and hands it to decode; toJson makes a writer, lets encode fill it and takes the result.
 * The key names in decode and encode must match, or a value would not come back under the key it
 * was read from.
 */
#include "core/model/CapabilityDefinition.h"

namespace tessaline::core {

CapabilityDefinition CapabilityDefinition::decode(const platform::ObjectReader& reader) {
    // The values fill the fields by position, so this order must follow the struct's declaration.
    // Exchanging slug and display_name would still compile, as both are strings.
    return CapabilityDefinition{
        reader.string("cap_type"),           reader.string("slug"),
        reader.string("display_name"),       reader.optionalString("description"),
        reader.optionalString("definition"), reader.optionalBoolean("is_active"),
        reader.optionalInt64("sort_order"),  reader.optionalString("space_type"),
        reader.optionalString("space_id"),
    };
}

CapabilityDefinition CapabilityDefinition::fromJson(const platform::Json& json,
                                                    const platform::DateCoding& dates) {
    return decode(platform::ObjectReader(json, dates));
}

void CapabilityDefinition::encode(platform::ObjectWriter& writer) const {
    writer.set("cap_type", capType);
    writer.set("slug", slug);
    writer.set("display_name", displayName);
    writer.set("description", description);
    writer.set("definition", definition);
    writer.set("is_active", isActive);
    writer.set("sort_order", sortOrder);
    writer.set("space_type", spaceType);
    writer.set("space_id", spaceId);
}

platform::Json CapabilityDefinition::toJson(const platform::DateCoding& dates) const {
    platform::ObjectWriter writer(dates);
    encode(writer);
    return writer.take();
}

}  // namespace tessaline::core
