#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline::platform {

// A point in time, UTC, with the system clock's resolution.
using Instant = std::chrono::system_clock::time_point;

enum class FractionDigits {
    none,   // 2024-01-02T03:04:05Z
    three,  // 2024-01-02T03:04:05.678Z
};

// ISO 8601 internet date-time in UTC with "Z". Sub-second parts beyond what is
// written are truncated toward the past, so formatting never rounds a time up.
std::string formatISO8601(Instant instant, FractionDigits digits);

enum class FractionRule {
    forbidden,  // "...:05Z" only
    required,   // "...:05.6Z", any number of digits (one or more)
    optional,   // either
};

// Parses an internet date-time: "YYYY-MM-DDTHH:MM:SS", an optional fraction as
// the rule says, then "Z" or a "+HH:MM" / "-HH:MM" offset. Calendar values are
// checked (no 2024-02-30, no hour 24), and so is the range the clock can hold
// (about the years 1678 to 2261). Nothing else is accepted.
std::optional<Instant> parseISO8601(std::string_view text,
                                    FractionRule rule = FractionRule::optional);

// "yyyy-MM" of the instant in UTC.
std::string formatYearMonth(Instant instant);

}  // namespace tessaline::platform
