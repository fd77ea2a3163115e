/*
 * Models an organisation with three required fields and three optional ones, built by decode in
 * declaration order and written by encode.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/Coding.h"

namespace tessaline::core {

// One organisation the signed-in member belongs to.
struct Organization {
    platform::Uuid id;
    std::string name;
    std::string slug;
    std::optional<std::string> aiName;
    // Empty when the reply lacked the key or held null. Callers have to choose what that means to
    // them, for example with value_or, rather than take it for false.
    std::optional<bool> onboardingComplete;
    std::optional<platform::Instant> createdAt;

    static Organization decode(const platform::ObjectReader& reader);
    static Organization fromJson(const platform::Json& json, const platform::DateCoding& dates =
                                                                 platform::DateCoding::standard());
    void encode(platform::ObjectWriter& writer) const;
    platform::Json toJson(
        const platform::DateCoding& dates = platform::DateCoding::standard()) const;
};

}  // namespace tessaline::core
