/*
 * A plain value whose field order matters, because decode fills it by position. The first five
 * fields must be present in the JSON; the others stay empty when their key is missing or null.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/Coding.h"

namespace tessaline::core {

// One entry of the organisation's change log.
struct ChangeLogEntry {
    std::int64_t seq;
    std::string operation;
    platform::Uuid itemId;
    std::string spaceType;
    platform::Uuid spaceId;
    // The old type and the old id are read independently, so one may be set without the other.
    std::optional<std::string> oldSpaceType;
    std::optional<platform::Uuid> oldSpaceId;
    std::optional<platform::Instant> changedAt;

    static ChangeLogEntry decode(const platform::ObjectReader& reader);
    static ChangeLogEntry fromJson(
        const platform::Json& json,
        const platform::DateCoding& dates = platform::DateCoding::standard());
    void encode(platform::ObjectWriter& writer) const;
    platform::Json toJson(
        const platform::DateCoding& dates = platform::DateCoding::standard()) const;
};

}  // namespace tessaline::core
