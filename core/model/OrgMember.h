/*
 * Describes a membership as an aggregate whose field order decode relies on, so a field added or
 * moved here needs the same change there.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/Coding.h"

namespace tessaline::core {

// The signed-in member's membership in the organisation.
struct OrgMember {
    platform::Uuid id;
    std::optional<platform::Uuid> userId;
    std::optional<platform::Uuid> orgId;
    std::string role;
    std::string username;
    std::optional<std::string> displayName;
    std::optional<std::string> title;
    std::string scopeCode;
    std::optional<platform::Instant> joinedAt;
    // Absent differs from false. `if (isActive)` only asks whether a value came and is true even
    // when it holds false, so read the value itself.
    std::optional<bool> isActive;

    static OrgMember decode(const platform::ObjectReader& reader);
    static OrgMember fromJson(const platform::Json& json,
                              const platform::DateCoding& dates = platform::DateCoding::standard());
    void encode(platform::ObjectWriter& writer) const;
    platform::Json toJson(
        const platform::DateCoding& dates = platform::DateCoding::standard()) const;
};

}  // namespace tessaline::core
