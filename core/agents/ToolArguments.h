#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/Json.h"

namespace tessaline::core {

// A tool parameter counts as given only when it has the expected JSON kind:
// a text parameter given as a number is treated as missing.
std::optional<std::string> stringArgument(const platform::Json& arguments, std::string_view key);
std::optional<std::int64_t> integerArgument(const platform::Json& arguments, std::string_view key);

// Whether a name may become one path segment: ASCII letters, digits, "-" and
// "_" only, and not empty.
bool isSafeName(std::string_view name);

}  // namespace tessaline::core
