/*
 * Converts between instants and their UTC text. Writing splits an instant into a calendar day and
 * a time of day and prints them at fixed widths. Reading walks the text once, left to right,
 * filling one set of fields, and leaves the range checks to instantFromFields, so only the layout
 * is decided here.
 */
#include "platform/time/Instant.h"

#include <cstdio>

#include "platform/time/DateTextScanner.h"

namespace tessaline::platform {

using namespace std::chrono;

std::string formatISO8601(Instant instant, FractionDigits digits) {
    // Floor, not duration_cast, because instants before 1970 count negative and a cast would move
    // them toward zero, which is later. One microsecond before the epoch floors to -1 ms, which is
    // day -1 plus 86399999 ms: 1969-12-31T23:59:59.999.
    const auto ms = floor<milliseconds>(instant);
    const auto day = floor<days>(ms);
    const year_month_day ymd{day};
    const hh_mm_ss<milliseconds> tod{ms - day};
    char buffer[48];
    const int year = static_cast<int>(ymd.year());
    const unsigned month = static_cast<unsigned>(ymd.month());
    const unsigned dayOfMonth = static_cast<unsigned>(ymd.day());
    const auto hour = static_cast<int>(tod.hours().count());
    const auto minute = static_cast<int>(tod.minutes().count());
    const auto second = static_cast<int>(tod.seconds().count());
    if (digits == FractionDigits::three) {
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", year, month,
                      dayOfMonth, hour, minute, second, static_cast<int>(tod.subseconds().count()));
    } else {
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", year, month,
                      dayOfMonth, hour, minute, second);
    }
    return buffer;
}

std::optional<Instant> parseISO8601(std::string_view text, FractionRule rule) {
    DateTextScanner scan(text);
    DateTimeFields fields;
    if (!scan.date(fields) || !scan.literal('T') || !scan.time(fields))
        return std::nullopt;
    if (scan.literal('.')) {
        if (rule == FractionRule::forbidden ||
            !scan.fraction(1, DateTextScanner::kAnyCount, fields.fraction)) {
            return std::nullopt;
        }
    } else if (rule == FractionRule::required) {
        return std::nullopt;
    }
    // A failed 'Z' consumes nothing, so the sign is tried at the same position. After 'Z' the
    // offset fields keep their zero defaults.
    if (!scan.literal('Z') &&
        !(scan.sign(fields.offsetSign) && scan.digits(2, fields.offsetHours) && scan.literal(':') &&
          scan.digits(2, fields.offsetMinutes))) {
        return std::nullopt;
    }
    if (!scan.atEnd())
        return std::nullopt;
    return instantFromFields(fields);
}

std::string formatYearMonth(Instant instant) {
    const year_month_day ymd{floor<days>(instant)};
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()));
    return buffer;
}

}  // namespace tessaline::platform
