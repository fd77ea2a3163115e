#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/Coding.h"

namespace tessaline::core {

// One capability of the registry (a workflow, agent, tool, ...). Its space id
// is the service's text, unparsed.
struct CapabilityDefinition {
    std::string capType;
    std::string slug;
    std::string displayName;
    std::optional<std::string> description;
    std::optional<std::string> definition;
    std::optional<bool> isActive;
    std::optional<std::int64_t> sortOrder;
    std::optional<std::string> spaceType;
    std::optional<std::string> spaceId;

    static CapabilityDefinition decode(const platform::ObjectReader& reader);
    static CapabilityDefinition fromJson(
        const platform::Json& json,
        const platform::DateCoding& dates = platform::DateCoding::standard());
    void encode(platform::ObjectWriter& writer) const;
    platform::Json toJson(
        const platform::DateCoding& dates = platform::DateCoding::standard()) const;
};

}  // namespace tessaline::core
