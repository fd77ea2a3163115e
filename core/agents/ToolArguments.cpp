/*
 * Reads tool arguments out of a JSON object and checks names; a missing key, a value of another
 * kind or arguments that are no object give nullopt rather than an error.
 */
#include "core/agents/ToolArguments.h"

#include <limits>

namespace tessaline::core {

std::optional<std::string> stringArgument(const platform::Json& arguments, std::string_view key) {
    if (!arguments.is_object())
        return std::nullopt;
    auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::int64_t> integerArgument(const platform::Json& arguments, std::string_view key) {
    if (!arguments.is_object())
        return std::nullopt;
    auto it = arguments.find(key);
    if (it == arguments.end())
        return std::nullopt;
    if (it->is_number_unsigned()) {
        auto value = it->get<std::uint64_t>();
        // Values above the int64 maximum are held at it, since a plain cast would turn them
        // negative: 2^63 comes back as 9223372036854775807.
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return static_cast<std::int64_t>(value > max ? max : value);
    }
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    return std::nullopt;
}

bool isSafeName(std::string_view name) {
    if (name.empty())
        return false;
    // Dots and slashes fail here, so ".." and "a/b" are refused.
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace tessaline::core
