#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/Coding.h"

namespace tessaline::core {

// One space a team member can access, named by type and name only.
struct TeamMemberSpace {
    std::string spaceType;
    std::string spaceName;
    std::string permission;

    static TeamMemberSpace decode(const platform::ObjectReader& reader);
    static TeamMemberSpace fromJson(
        const platform::Json& json,
        const platform::DateCoding& dates = platform::DateCoding::standard());
    void encode(platform::ObjectWriter& writer) const;
    platform::Json toJson(
        const platform::DateCoding& dates = platform::DateCoding::standard()) const;
};

}  // namespace tessaline::core
