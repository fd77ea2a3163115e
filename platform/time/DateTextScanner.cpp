/*
 * Scans dates and times piece by piece from text_ at position_, and turns the collected fields
 * into an Instant. The scanning steps check only the form and leave position_ where it was when
 * they fail, so a caller can try another form at the same place. Ranges are checked later, in
 * instantFromFields.
 */
#include "platform/time/DateTextScanner.h"

#include <chrono>

namespace tessaline::platform {

using namespace std::chrono;

std::optional<Instant> instantFromFields(const DateTimeFields& fields) {
    const year_month_day date{year{fields.year}, month{static_cast<unsigned>(fields.month)},
                              day{static_cast<unsigned>(fields.day)}};
    // ok() knows month lengths and leap years, so 30 February fails here. A leap second written as
    // 60 is refused as well.
    if (!date.ok() || fields.hour < 0 || fields.hour > 23 || fields.minute < 0 ||
        fields.minute > 59 || fields.second < 0 || fields.second > 59 ||
        fields.fraction < Duration::zero() || fields.fraction >= seconds{1}) {
        return std::nullopt;
    }
    if ((fields.offsetSign != 1 && fields.offsetSign != -1) || fields.offsetHours < 0 ||
        fields.offsetHours > 23 || fields.offsetMinutes < 0 || fields.offsetMinutes > 59) {
        return std::nullopt;
    }
    // Years have four digits at most, so none of this can overflow.
    const minutes offset{fields.offsetSign * (fields.offsetHours * 60 + fields.offsetMinutes)};
    // The fields are local time, so the offset is subtracted: 10:00 at +02:30 is 150 minutes ahead
    // and gives 07:30 UTC.
    const Instant instant = Instant{sys_days{date}} + hours{fields.hour} + minutes{fields.minute} +
                            seconds{fields.second} + fields.fraction - offset;
    // Checked after the offset is applied, as that can carry a date near either limit across it.
    if (instant < kEarliestInstant || instant > kLatestInstant)
        return std::nullopt;
    return instant;
}

std::size_t DateTextScanner::digits(std::size_t min, std::size_t max, int& value) {
    std::size_t count = 0;
    int read = 0;
    // Nothing here guards against overflow, so max must keep the number within an int; nine digits
    // always fit.
    while (count < max && position_ + count < text_.size()) {
        const char c = text_[position_ + count];
        if (c < '0' || c > '9')
            break;
        read = read * 10 + (c - '0');
        ++count;
    }
    // Zero means failure, so an empty match fails even when min is 0; value and position_ are then
    // untouched.
    if (count < min || count == 0)
        return 0;
    position_ += count;
    value = read;
    return count;
}

bool DateTextScanner::fraction(std::size_t min, std::size_t max, Duration& value) {
    std::size_t count = 0;
    Duration::rep read = 0;
    // The first digit is worth 100000 microseconds: "25" gives 200000 + 50000. After six digits
    // the scale is 0, so further ones are consumed but add nothing, which truncates.
    Duration::rep scale = Duration::period::den / 10;
    while (count < max && position_ + count < text_.size()) {
        const char c = text_[position_ + count];
        if (c < '0' || c > '9')
            break;
        read += (c - '0') * scale;
        scale /= 10;
        ++count;
    }
    // Unlike digits, a min of 0 lets an empty fraction succeed with the value zero.
    if (count < min)
        return false;
    position_ += count;
    value = Duration{read};
    return true;
}

bool DateTextScanner::literal(char expected) {
    if (position_ >= text_.size() || text_[position_] != expected)
        return false;
    ++position_;
    return true;
}

bool DateTextScanner::sign(int& value) {
    if (literal('+')) {
        value = 1;
        return true;
    }
    if (literal('-')) {
        value = -1;
        return true;
    }
    return false;
}

std::size_t DateTextScanner::blanks() {
    std::size_t count = 0;
    while (position_ < text_.size() && (text_[position_] == ' ' || text_[position_] == '\t')) {
        ++position_;
        ++count;
    }
    return count;
}

bool DateTextScanner::date(DateTimeFields& fields) {
    const std::size_t start = position_;
    if (digits(4, fields.year) && literal('-') && digits(2, fields.month) && literal('-') &&
        digits(2, fields.day)) {
        return true;
    }
    // Only the position is restored; fields read before the failure keep their new values.
    position_ = start;
    return false;
}

bool DateTextScanner::time(DateTimeFields& fields) {
    const std::size_t start = position_;
    // An hour of 25 has the right form and passes here; instantFromFields refuses it.
    if (digits(2, fields.hour) && literal(':') && digits(2, fields.minute) && literal(':') &&
        digits(2, fields.second)) {
        return true;
    }
    position_ = start;
    return false;
}

}  // namespace tessaline::platform
