#pragma once

// Small pieces shared by the JSON forms of the model types.

#include <optional>
#include <string_view>

#include "platform/json/Json.h"
#include "platform/time/Instant.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::core {

template <typename T>
T decodeElement(const platform::ValueReader& value) {
    return T::decode(value.asObject());
}

template <typename T>
auto elementEncoder(const platform::DateCoding& dates) {
    return [&dates](const T& value) { return value.toJson(dates); };
}

// A nested object under an optional key: missing or null gives nothing.
template <typename T>
std::optional<T> optionalObject(const platform::ObjectReader& reader, std::string_view key) {
    auto value = reader.optional(key);
    if (!value)
        return std::nullopt;
    return T::decode(value->asObject());
}

}  // namespace tessaline::core
