#include "api/APIDateCoding.h"

#include <chrono>
#include <cstdint>

namespace tessaline::api {
namespace {

// Walks a fixed pattern over the text; every step fails the whole parse when
// the text does not match it exactly.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : text_(text) {}

    bool digits(int count, int& value) {
        if (text_.size() - position_ < static_cast<std::size_t>(count))
            return false;
        value = 0;
        for (int i = 0; i < count; ++i) {
            char c = text_[position_ + i];
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        position_ += count;
        return true;
    }

    bool literal(char expected) {
        if (position_ >= text_.size() || text_[position_] != expected)
            return false;
        ++position_;
        return true;
    }

    // "+hhmm" or, with a colon, "+hh:mm"; returns the offset east of UTC.
    bool offset(bool withColon, std::chrono::minutes& result) {
        if (position_ >= text_.size())
            return false;
        char sign = text_[position_];
        if (sign != '+' && sign != '-')
            return false;
        ++position_;
        int hours = 0, minutes = 0;
        if (!digits(2, hours))
            return false;
        if (withColon && !literal(':'))
            return false;
        if (!digits(2, minutes))
            return false;
        if (hours > 23 || minutes > 59)
            return false;
        result = std::chrono::minutes(hours * 60 + minutes);
        if (sign == '-')
            result = -result;
        return true;
    }

    bool atEnd() const { return position_ == text_.size(); }

  private:
    std::string_view text_;
    std::size_t position_ = 0;
};

struct Pattern {
    char separator;     // between date and time; 0 for a date alone
    bool microseconds;  // ".SSSSSS"
    bool colonOffset;   // "+hh:mm" rather than "+hhmm"
};

constexpr Pattern kPatterns[] = {
    {' ', false, false}, {' ', true, false}, {' ', false, true}, {' ', true, true},
    {'T', false, false}, {'T', true, false}, {0, false, false},
};

std::optional<platform::Instant> parsePattern(std::string_view text, const Pattern& pattern) {
    using namespace std::chrono;
    Scanner scan(text);
    int year = 0, month = 0, day = 0;
    if (!scan.digits(4, year) || !scan.literal('-') || !scan.digits(2, month) ||
        !scan.literal('-') || !scan.digits(2, day)) {
        return std::nullopt;
    }
    year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
    if (!date.ok())
        return std::nullopt;
    sys_time<microseconds> instant = sys_days(date);
    if (pattern.separator == 0) {
        if (!scan.atEnd())
            return std::nullopt;
        return time_point_cast<platform::Instant::duration>(instant);
    }

    int hour = 0, minute = 0, second = 0, fraction = 0;
    if (!scan.literal(pattern.separator) || !scan.digits(2, hour) || !scan.literal(':') ||
        !scan.digits(2, minute) || !scan.literal(':') || !scan.digits(2, second)) {
        return std::nullopt;
    }
    if (hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    if (pattern.microseconds && (!scan.literal('.') || !scan.digits(6, fraction))) {
        return std::nullopt;
    }
    minutes offset{0};
    if (!scan.offset(pattern.colonOffset, offset) || !scan.atEnd())
        return std::nullopt;
    instant += hours(hour) + minutes(minute) + seconds(second) + microseconds(fraction);
    instant -= offset;
    return time_point_cast<platform::Instant::duration>(instant);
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
    static const platform::DateCoding coding{parseDate, formatRequestDate};
    return coding;
}

}  // namespace tessaline::api
