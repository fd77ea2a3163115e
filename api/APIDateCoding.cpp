/*
 * Reads the dates of cloud replies by trying one format after another, strict internet forms first
 * and then a table of looser patterns, and writes request dates in a single form. Both directions
 * are bundled in one DateCoding that the client uses as encoder and decoder.
 */
#include "api/APIDateCoding.h"

#include "platform/time/DateTextScanner.h"

namespace tessaline::api {
namespace {

struct Pattern {
    char separator;    // between date and time; 0 for a date alone
    bool fraction;     // "." and 1 to 9 digits
    bool colonOffset;  // "+hh:mm" rather than "+hhmm"
};

// There is no 'T' pattern with a colon offset because parseISO8601 has already read those texts.
constexpr Pattern kPatterns[] = {
    {' ', false, false}, {' ', true, false}, {' ', false, true}, {' ', true, true},
    {'T', false, false}, {'T', true, false}, {0, false, false},
};

std::optional<platform::Instant> parsePattern(std::string_view text, const Pattern& pattern) {
    platform::DateTextScanner scan(text);
    platform::DateTimeFields fields;
    if (!scan.date(fields))
        return std::nullopt;
    // A date alone skips time and offset, whose fields keep their initial values.
    if (pattern.separator != 0) {
        if (!scan.literal(pattern.separator) || !scan.time(fields))
            return std::nullopt;
        if (pattern.fraction && (!scan.literal('.') || !scan.fraction(1, 9, fields.fraction)))
            return std::nullopt;
        if (!scan.sign(fields.offsetSign) || !scan.digits(2, fields.offsetHours) ||
            (pattern.colonOffset && !scan.literal(':')) || !scan.digits(2, fields.offsetMinutes)) {
            return std::nullopt;
        }
    }
    // Without this check the date-only pattern would accept any text that merely begins with a
    // date.
    if (!scan.atEnd())
        return std::nullopt;
    return platform::instantFromFields(fields);
}

}  // namespace

std::optional<platform::Instant> parseDate(std::string_view text) {
    if (auto instant = platform::parseISO8601(text, platform::FractionRule::required)) {
        return instant;
    }
    if (auto instant = platform::parseISO8601(text, platform::FractionRule::forbidden)) {
        return instant;
    }
    for (const Pattern& pattern : kPatterns) {
        if (auto instant = parsePattern(text, pattern))
            return instant;
    }
    return std::nullopt;
}

std::string formatRequestDate(platform::Instant instant) {
    return platform::formatISO8601(instant, platform::FractionDigits::none);
}

const platform::DateCoding& apiDateCoding() {
    // Built once on first use, even when several threads arrive together, so the returned
    // reference stays valid.
    static const platform::DateCoding coding{parseDate, formatRequestDate};
    return coding;
}

}  // namespace tessaline::api
