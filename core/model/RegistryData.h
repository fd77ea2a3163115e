#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/CapabilityDefinition.h"
#include "core/model/Coding.h"
#include "core/model/ContentTypeDefinition.h"

namespace tessaline::core {

// The organisation's registry. An absent list means the reply did not carry
// that part; an empty one that the registry holds none.
struct RegistryData {
    std::optional<std::vector<ContentTypeDefinition>> contentTypes;
    std::optional<std::vector<CapabilityDefinition>> capabilities;

    static RegistryData decode(const platform::ObjectReader& reader);
    static RegistryData fromJson(const platform::Json& json, const platform::DateCoding& dates =
                                                                 platform::DateCoding::standard());
    void encode(platform::ObjectWriter& writer) const;
    platform::Json toJson(
        const platform::DateCoding& dates = platform::DateCoding::standard()) const;
};

}  // namespace tessaline::core
