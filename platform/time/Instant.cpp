#include "platform/time/Instant.h"

#include <date/date.h>

#include <cstdio>

namespace tessaline::platform {
namespace {

using namespace std::chrono;

// Reads exactly `count` decimal digits at `pos`.
bool readDigits(std::string_view text, std::size_t& pos, int count, int& out) {
    if (pos + static_cast<std::size_t>(count) > text.size())
        return false;
    int value = 0;
    for (int i = 0; i < count; ++i) {
        char c = text[pos + static_cast<std::size_t>(i)];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    pos += static_cast<std::size_t>(count);
    out = value;
    return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

}  // namespace

std::string formatISO8601(Instant instant, FractionDigits digits) {
    auto ms = floor<milliseconds>(instant);
    auto day = floor<date::days>(ms);
    date::year_month_day ymd{day};
    date::hh_mm_ss<milliseconds> tod{ms - day};
    char buffer[40];
    int year = static_cast<int>(ymd.year());
    unsigned month = static_cast<unsigned>(ymd.month());
    unsigned dayOfMonth = static_cast<unsigned>(ymd.day());
    auto hours = static_cast<int>(tod.hours().count());
    auto minutes = static_cast<int>(tod.minutes().count());
    auto seconds = static_cast<int>(tod.seconds().count());
    if (digits == FractionDigits::three) {
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", year, month,
                      dayOfMonth, hours, minutes, seconds,
                      static_cast<int>(tod.subseconds().count()));
    } else {
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", year, month,
                      dayOfMonth, hours, minutes, seconds);
    }
    return buffer;
}

std::optional<Instant> parseISO8601(std::string_view text, FractionRule rule) {
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') ||
        !readDigits(text, pos, 2, month) || !expect(text, pos, '-') ||
        !readDigits(text, pos, 2, day) || !expect(text, pos, 'T') ||
        !readDigits(text, pos, 2, hour) || !expect(text, pos, ':') ||
        !readDigits(text, pos, 2, minute) || !expect(text, pos, ':') ||
        !readDigits(text, pos, 2, second)) {
        return std::nullopt;
    }
    nanoseconds fraction{0};
    if (pos < text.size() && text[pos] == '.') {
        if (rule == FractionRule::forbidden)
            return std::nullopt;
        ++pos;
        std::size_t start = pos;
        std::int64_t scale = 100'000'000;
        std::int64_t value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            value += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start)
            return std::nullopt;
        fraction = nanoseconds{value};
    } else if (rule == FractionRule::required) {
        return std::nullopt;
    }
    minutes offset{0};
    if (pos >= text.size())
        return std::nullopt;
    if (text[pos] == 'Z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        int sign = text[pos] == '+' ? 1 : -1;
        ++pos;
        int offsetHours = 0, offsetMinutes = 0;
        if (!readDigits(text, pos, 2, offsetHours) || !expect(text, pos, ':') ||
            !readDigits(text, pos, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
            return std::nullopt;
        }
        offset = minutes{sign * (offsetHours * 60 + offsetMinutes)};
    } else {
        return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;

    date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                             date::day{static_cast<unsigned>(day)}};
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    auto utc = date::sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} - offset;
    // The clock's ticks cover only a few centuries around 1970; a date beyond
    // them (such as a "9999-12-31" sentinel) would overflow into a wrong time.
    constexpr auto first = duration_cast<seconds>(Instant::duration::min());
    constexpr auto last = duration_cast<seconds>(Instant::duration::max());
    if (utc.time_since_epoch() <= first || utc.time_since_epoch() >= last)
        return std::nullopt;
    return time_point_cast<Instant::duration>(utc) + duration_cast<Instant::duration>(fraction);
}

std::string formatYearMonth(Instant instant) {
    date::year_month_day ymd{floor<date::days>(instant)};
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()));
    return buffer;
}

}  // namespace tessaline::platform
