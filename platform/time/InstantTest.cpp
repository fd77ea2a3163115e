/*
 * Checks that writing and reading instants agree, using expected values computed apart from the
 * code under test: epoch milliseconds in the first tests, chrono calendar dates in the last.
 * Tables pair a text with the fraction rule it is read under or with the instant it names. Between
 * them they cover refusals, instants before 1970, zone offsets and both ends of the supported
 * range.
 */
#include <gtest/gtest.h>

#include "platform/time/Instant.h"

namespace tessaline::platform {
namespace {

using namespace std::chrono;

// Builds an instant from epoch milliseconds; the cast to the microsecond type only multiplies, so
// it is exact for negative counts too.
Instant at(int64_t epochMillis) {
    return Instant(duration_cast<Instant::duration>(milliseconds(epochMillis)));
}

TEST(InstantTest, FormatsBothForms) {
    Instant instant = at(1704164645678);  // 2024-01-02T03:04:05.678Z
    EXPECT_EQ(formatISO8601(instant, FractionDigits::three), "2024-01-02T03:04:05.678Z");
    EXPECT_EQ(formatISO8601(instant, FractionDigits::none), "2024-01-02T03:04:05Z");
    EXPECT_EQ(formatISO8601(at(0), FractionDigits::three), "1970-01-01T00:00:00.000Z");
    // Truncates, never rounds up into the next second.
    EXPECT_EQ(formatISO8601(at(1704164645999) + microseconds(900), FractionDigits::three),
              "2024-01-02T03:04:05.999Z");
    // One millisecond before the epoch must borrow from the previous day. Truncating toward zero
    // would leave a negative time of day on 1970-01-01 instead.
    EXPECT_EQ(formatISO8601(at(-1), FractionDigits::three), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(formatYearMonth(instant), "2024-01");
}

TEST(InstantTest, ParsesInternetDateTimes) {
    struct Case {
        const char* text;
        FractionRule rule;
        // Empty when the text must be refused.
        std::optional<int64_t> millis;
    };
    // The offset rows name the same moment as the UTC ones: 05:04:05 at +02:00 is 03:04:05 UTC,
    // and 22:04:05 on 1 January at -05:00 is 03:04:05 UTC on 2 January. The same text can pass or
    // fail by rule alone, as "...:05Z" does under optional and required.
    const Case cases[] = {
        {"2024-01-02T03:04:05.678Z", FractionRule::optional, 1704164645678},
        {"2024-01-02T03:04:05Z", FractionRule::optional, 1704164645000},
        {"2024-01-02T03:04:05.6Z", FractionRule::required, 1704164645600},
        {"2024-01-02T03:04:05.678901Z", FractionRule::required, 1704164645678},
        {"2024-01-02T05:04:05.678+02:00", FractionRule::optional, 1704164645678},
        {"2024-01-01T22:04:05-05:00", FractionRule::optional, 1704164645000},
        {"2024-01-02T03:04:05Z", FractionRule::required, std::nullopt},
        {"2024-01-02T03:04:05.678Z", FractionRule::forbidden, std::nullopt},
        {"2024-01-02T03:04:05.Z", FractionRule::optional, std::nullopt},
        {"2024-01-02 03:04:05Z", FractionRule::optional, std::nullopt},
        {"2024-01-02T03:04:05", FractionRule::optional, std::nullopt},
        {"2024-01-02", FractionRule::optional, std::nullopt},
        {"2024-02-30T00:00:00Z", FractionRule::optional, std::nullopt},
        {"2024-01-02T24:00:00Z", FractionRule::optional, std::nullopt},
        {"2024-01-02T03:04:05Zjunk", FractionRule::optional, std::nullopt},
        {"", FractionRule::optional, std::nullopt},
        // The years 0001 to 9999 read, sentinels such as 9999-12-31 included;
        // an offset that carries a time outside them is refused, never wrapped.
        {"2261-12-31T23:59:59.999Z", FractionRule::optional, 9214646399999},
        {"1678-01-01T00:00:00Z", FractionRule::optional, -9214560000000},
        {"9999-12-31T23:59:59Z", FractionRule::optional, 253402300799000},
        {"0001-01-01T00:00:00Z", FractionRule::optional, -62135596800000},
        {"2262-04-11T23:47:17Z", FractionRule::optional, 9223372037000},
        {"1677-09-21T00:12:43Z", FractionRule::optional, -9223372037000},
        {"0001-01-01T00:59:59+01:00", FractionRule::optional, std::nullopt},
        {"9999-12-31T23:00:00-01:00", FractionRule::optional, std::nullopt},
        {"0000-12-31T23:59:59Z", FractionRule::optional, std::nullopt},
        {"2024-01-02T03:04:05+24:00", FractionRule::optional, std::nullopt},
        {"2024-01-02T03:04:05+01:60", FractionRule::optional, std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parseISO8601(c.text, c.rule);
        if (!c.millis) {
            EXPECT_FALSE(parsed.has_value()) << c.text;
            continue;
        }
        // ASSERT rather than EXPECT, since the next check dereferences the result.
        ASSERT_TRUE(parsed.has_value()) << c.text;
        // Compared in whole milliseconds, so the row ending .678901 expects 678. The cast
        // truncates toward zero, which does not matter for the negative rows because they are
        // whole seconds.
        EXPECT_EQ(duration_cast<milliseconds>(parsed->time_since_epoch()).count(), *c.millis)
            << c.text;
    }
}

TEST(InstantTest, ThreeDigitFormReadsBackExactly) {
    // Whole milliseconds only: a microsecond part would be lost in writing and the instant would
    // not come back equal. The last value is 2099-12-31T23:59:59.999Z.
    for (int64_t millis : {0LL, 1LL, 999LL, 1704164645678LL, 4102444799999LL}) {
        Instant instant = at(millis);
        EXPECT_EQ(parseISO8601(formatISO8601(instant, FractionDigits::three)), instant);
    }
}

// Every date from year 1 to year 9999 is one instant, whichever way it is
// written: read in each form, written in both, read back.
TEST(InstantTest, DatesAcrossTheYearsOneToNineThousandNineHundredNinetyNine) {
    struct Case {
        const char* text;  // three fraction digits, UTC
        sys_days day;
        milliseconds time;
    };
    // The rows 1677-09-21T00:12:43.145 and 2262-04-11T23:47:16.855 lie just outside what a signed
    // 64-bit count of nanoseconds since 1970 can hold, so a nanosecond step anywhere in the
    // conversion would wrap there. The remaining rows cover a leap day and both ends of the range.
    const Case cases[] = {
        {"0001-01-01T00:00:00.000Z", year{1} / 1 / 1, 0ms},
        {"0999-12-31T23:59:59.999Z", year{999} / 12 / 31, 86399999ms},
        {"1582-10-15T12:00:00.000Z", year{1582} / 10 / 15, 12h},
        {"1677-09-21T00:12:43.145Z", year{1677} / 9 / 21, 12min + 43s + 145ms},
        {"1969-12-31T23:59:59.999Z", year{1969} / 12 / 31, 86399999ms},
        {"2000-02-29T08:30:00.250Z", year{2000} / 2 / 29, 8h + 30min + 250ms},
        {"2262-04-11T23:47:16.855Z", year{2262} / 4 / 11, 23h + 47min + 16s + 855ms},
        {"2300-01-01T00:00:00.000Z", year{2300} / 1 / 1, 0ms},
        {"9999-12-31T00:00:00.000Z", year{9999} / 12 / 31, 0ms},
        {"9999-12-31T23:59:59.999Z", year{9999} / 12 / 31, 86399999ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Instant expected = Instant{c.day} + c.time;
        const std::string text = c.text;
        // The first 19 characters run through the seconds, so this drops ".mmmZ" and leaves the
        // form without a fraction.
        const std::string whole = text.substr(0, 19) + "Z";
        EXPECT_EQ(parseISO8601(text, FractionRule::required), expected);
        // The first 23 characters include the three fraction digits; appending 999 makes six. For
        // .145 that reads .145999, which is 999 microseconds later, and "+00:00" must mean the
        // same as "Z".
        EXPECT_EQ(parseISO8601(text.substr(0, 23) + "999+00:00"), expected + 999us);
        EXPECT_EQ(parseISO8601(whole, FractionRule::forbidden), floor<seconds>(expected));
        EXPECT_EQ(formatISO8601(expected, FractionDigits::three), text);
        // The extra 999 microseconds stay below the next millisecond, so the text must not change,
        // even before 1970.
        EXPECT_EQ(formatISO8601(expected + 999us, FractionDigits::three), text);
        EXPECT_EQ(formatISO8601(expected, FractionDigits::none), whole);
        EXPECT_EQ(formatYearMonth(expected), text.substr(0, 7));
    }
    // Six nines are the last microsecond before year 10000, which is exactly the upper bound.
    EXPECT_EQ(parseISO8601("9999-12-31T23:59:59.999999Z"), kLatestInstant);
    EXPECT_EQ(parseISO8601("0001-01-01T00:00:00Z"), kEarliestInstant);
    // Digits past the microsecond are dropped, never rounded up into year 10000.
    EXPECT_EQ(parseISO8601("9999-12-31T23:59:59.9999999Z"), kLatestInstant);
}

}  // namespace
}  // namespace tessaline::platform
