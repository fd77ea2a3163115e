/*
 * Reads and writes the registry's two lists, handing each element to its own type's coding. An
 * absent list stays absent and an empty one stays empty in both directions, which callers need to
 * tell the two apart.
 */
#include "core/model/RegistryData.h"

namespace tessaline::core {

RegistryData RegistryData::decode(const platform::ObjectReader& reader) {
    return RegistryData{
        reader.optionalList<ContentTypeDefinition>("content_types",
                                                   decodeElement<ContentTypeDefinition>),
        reader.optionalList<CapabilityDefinition>("capabilities",
                                                  decodeElement<CapabilityDefinition>),
    };
}

RegistryData RegistryData::fromJson(const platform::Json& json, const platform::DateCoding& dates) {
    return decode(platform::ObjectReader(json, dates));
}

void RegistryData::encode(platform::ObjectWriter& writer) const {
    // The writer's date coding is passed on so that elements use the same format as the object
    // around them; otherwise a caller's choice would stop at this level.
    writer.setList("content_types", contentTypes,
                   elementEncoder<ContentTypeDefinition>(writer.dates()));
    writer.setList("capabilities", capabilities,
                   elementEncoder<CapabilityDefinition>(writer.dates()));
}

platform::Json RegistryData::toJson(const platform::DateCoding& dates) const {
    platform::ObjectWriter writer(dates);
    encode(writer);
    return writer.take();
}

}  // namespace tessaline::core
