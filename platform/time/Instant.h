#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline::platform {

// A point in time, UTC, to the microsecond: the finest any date the cloud or
// a file holds. Its 64-bit count spans far more than the years 0001-9999
// those dates are written in, so no written date can wrap around.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// The first and last instants every date form reads and writes.
inline constexpr Instant kEarliestInstant{
    std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1}};
inline constexpr Instant kLatestInstant =
    Instant{std::chrono::sys_days{std::chrono::year{10000} / std::chrono::January / 1}} -
    std::chrono::microseconds{1};

enum class FractionDigits {
    none,   // 2024-01-02T03:04:05Z
    three,  // 2024-01-02T03:04:05.678Z
};

// ISO 8601 internet date-time in UTC with "Z". Sub-second parts beyond what is
// written are truncated toward the past, so formatting never rounds a time up.
// Only instants from kEarliestInstant to kLatestInstant have a form that reads
// back.
std::string formatISO8601(Instant instant, FractionDigits digits);

enum class FractionRule {
    forbidden,  // "...:05Z" only
    required,   // "...:05.6Z", any number of digits (one or more)
    optional,   // either
};

// Parses an internet date-time: "YYYY-MM-DDTHH:MM:SS", an optional fraction as
// the rule says, then "Z" or a "+HH:MM" / "-HH:MM" offset. Calendar values are
// checked (no 2024-02-30, no hour 24) and the instant must lie between
// kEarliestInstant and kLatestInstant. Fraction digits beyond microseconds are
// dropped. Nothing else is accepted.
std::optional<Instant> parseISO8601(std::string_view text,
                                    FractionRule rule = FractionRule::optional);

// "yyyy-MM" of the instant in UTC.
std::string formatYearMonth(Instant instant);

}  // namespace tessaline::platform
