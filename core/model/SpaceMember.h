/*
 * Ties a user to a space and a permission, using ids alone and carrying no names for either.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/Coding.h"

namespace tessaline::core {

// One user's permission in one space.
struct SpaceMember {
    platform::Uuid userId;
    std::string spaceType;
    platform::Uuid spaceId;
    // Plain text rather than an enum: decode accepts an unknown word, so code that compares it
    // needs a branch for one.
    std::string permission;

    static SpaceMember decode(const platform::ObjectReader& reader);
    static SpaceMember fromJson(const platform::Json& json, const platform::DateCoding& dates =
                                                                platform::DateCoding::standard());
    void encode(platform::ObjectWriter& writer) const;
    platform::Json toJson(
        const platform::DateCoding& dates = platform::DateCoding::standard()) const;
};

}  // namespace tessaline::core
