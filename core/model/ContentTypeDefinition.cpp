/*
 * Converts a content type between JSON and the struct, keeping schema and field_definitions as
 * free JSON values whose shape is not examined here. fromJson and toJson wrap decode and encode
 * with a reader or a writer.
 */
#include "core/model/ContentTypeDefinition.h"

namespace tessaline::core {

ContentTypeDefinition ContentTypeDefinition::decode(const platform::ObjectReader& reader) {
    // statuses and groups have the same type, so if their order here differed from the struct they
    // would be exchanged without a compile error.
    return ContentTypeDefinition{
        reader.string("type_key"),           reader.string("type_code"),
        reader.string("display_name"),       reader.optionalString("icon"),
        optionalAny(reader, "schema"),       reader.optionalStringList("statuses"),
        reader.optionalStringList("groups"), optionalAny(reader, "field_definitions"),
    };
}

ContentTypeDefinition ContentTypeDefinition::fromJson(const platform::Json& json,
                                                      const platform::DateCoding& dates) {
    return decode(platform::ObjectReader(json, dates));
}

void ContentTypeDefinition::encode(platform::ObjectWriter& writer) const {
    writer.set("type_key", typeKey);
    writer.set("type_code", typeCode);
    writer.set("display_name", displayName);
    writer.set("icon", icon);
    // A free value becomes JSON through its own toJson, so its presence is tested first; for the
    // other optionals set leaves out the key itself.
    if (schema)
        writer.set("schema", schema->toJson());
    writer.set("statuses", statuses);
    writer.set("groups", groups);
    if (fieldDefinitions)
        writer.set("field_definitions", fieldDefinitions->toJson());
}

platform::Json ContentTypeDefinition::toJson(const platform::DateCoding& dates) const {
    platform::ObjectWriter writer(dates);
    encode(writer);
    return writer.take();
}

}  // namespace tessaline::core
