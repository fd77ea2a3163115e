/*
 * Holds a profile in which only the id is certain to be there once decode has succeeded.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/Coding.h"

namespace tessaline::core {

// A user's profile.
struct Profile {
    platform::Uuid id;
    std::optional<std::string> displayName;
    // Kept as the text received, without being parsed as a URL: even "x" is accepted, so validate
    // before loading from it.
    std::optional<std::string> avatarUrl;

    static Profile decode(const platform::ObjectReader& reader);
    static Profile fromJson(const platform::Json& json,
                            const platform::DateCoding& dates = platform::DateCoding::standard());
    void encode(platform::ObjectWriter& writer) const;
    platform::Json toJson(
        const platform::DateCoding& dates = platform::DateCoding::standard()) const;
};

}  // namespace tessaline::core
