#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/Coding.h"
#include "core/model/TeamMemberSpace.h"

namespace tessaline::core {

// One member of the organisation as the members endpoint lists it. The user id
// and join time are kept as the service's text, unparsed.
struct TeamMember {
    platform::Uuid id;
    std::string userId;
    std::string username;
    std::optional<std::string> displayName;
    std::optional<std::string> title;
    std::string role;
    std::optional<std::string> avatarUrl;
    std::optional<std::string> joinedAt;
    bool isActive;
    std::vector<TeamMemberSpace> spaces;

    static TeamMember decode(const platform::ObjectReader& reader);
    static TeamMember fromJson(const platform::Json& json, const platform::DateCoding& dates =
                                                               platform::DateCoding::standard());
    void encode(platform::ObjectWriter& writer) const;
    platform::Json toJson(
        const platform::DateCoding& dates = platform::DateCoding::standard()) const;
};

}  // namespace tessaline::core
