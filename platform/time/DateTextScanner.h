#pragma once

// What every written date form is read with: a scanner for its digits and
// separators, and one check of the values read. The internet date-time, the
// cloud's other forms and YAML timestamps differ only in their layout, so they
// share the calendar, time-of-day, zone-offset and range rules here.

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/time/Clock.h"
#include "platform/time/Instant.h"

namespace tessaline::platform {

// A date and time as written, before any check.
struct DateTimeFields {
    int year = 0;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    Duration fraction{0};  // below one second
    // The zone offset east of UTC.
    int offsetSign = 1;
    int offsetHours = 0;
    int offsetMinutes = 0;
};

// The instant the fields name. Nothing when they are no calendar date
// (2023-02-29), no time of day (hour 24, second 60), no zone offset (hours
// past 23, minutes past 59), or when the instant lies outside kEarliestInstant
// to kLatestInstant (after applying the offset).
std::optional<Instant> instantFromFields(const DateTimeFields& fields);

// Walks a text from its start; a step that does not match consumes nothing.
class DateTextScanner {
  public:
    static constexpr std::size_t kAnyCount = static_cast<std::size_t>(-1);

    explicit DateTextScanner(std::string_view text) : text_(text) {}

    // Reads `min` to `max` decimal digits (max at most 9); returns how many,
    // or 0 when fewer than `min` are there.
    std::size_t digits(std::size_t min, std::size_t max, int& value);
    bool digits(std::size_t count, int& value) { return digits(count, count, value) != 0; }

    // The fraction digits after a ".": `min` to `max` of them (kAnyCount for
    // no limit). Digits beyond microseconds are dropped, toward the past.
    bool fraction(std::size_t min, std::size_t max, Duration& value);

    bool literal(char expected);
    // "+" (1) or "-" (-1).
    bool sign(int& value);
    // Skips spaces and tabs; returns how many.
    std::size_t blanks();

    // "YYYY-MM-DD" and "hh:mm:ss", every part with exactly its digits.
    bool date(DateTimeFields& fields);
    bool time(DateTimeFields& fields);

    bool atEnd() const { return position_ == text_.size(); }

  private:
    std::string_view text_;
    std::size_t position_ = 0;
};

}  // namespace tessaline::platform
