/*
 * Describes a content type as a plain value that decode fills by position and encode writes back.
 * Only the first three fields are required in the JSON.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/AnyCodableValue.h"
#include "core/model/Coding.h"

namespace tessaline::core {

// One content type of the organisation's registry.
struct ContentTypeDefinition {
    std::string typeKey;
    std::string typeCode;
    std::string displayName;
    std::optional<std::string> icon;
    // May hold JSON of any kind except null, which reads as absent.
    std::optional<AnyCodableValue> schema;
    std::optional<std::vector<std::string>> statuses;
    // An empty list is not the same as an absent one: [] is written back, while an empty optional
    // drops the key.
    std::optional<std::vector<std::string>> groups;
    std::optional<AnyCodableValue> fieldDefinitions;

    static ContentTypeDefinition decode(const platform::ObjectReader& reader);
    static ContentTypeDefinition fromJson(
        const platform::Json& json,
        const platform::DateCoding& dates = platform::DateCoding::standard());
    void encode(platform::ObjectWriter& writer) const;
    platform::Json toJson(
        const platform::DateCoding& dates = platform::DateCoding::standard()) const;
};

}  // namespace tessaline::core
