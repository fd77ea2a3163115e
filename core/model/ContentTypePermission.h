#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/Coding.h"

namespace tessaline::core {

// The least permission that may write items of one type in one space.
struct ContentTypePermission {
    std::string spaceType;
    platform::Uuid spaceId;
    std::string typeKey;
    std::string minWrite;

    static ContentTypePermission decode(const platform::ObjectReader& reader);
    static ContentTypePermission fromJson(
        const platform::Json& json,
        const platform::DateCoding& dates = platform::DateCoding::standard());
    void encode(platform::ObjectWriter& writer) const;
    platform::Json toJson(
        const platform::DateCoding& dates = platform::DateCoding::standard()) const;
};

}  // namespace tessaline::core
