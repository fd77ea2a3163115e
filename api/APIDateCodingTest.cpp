/*
 * Checks which date texts parseDate reads, which instant each one gives and which texts it
 * refuses, then the form in which request dates are written. Tables of texts are compared with
 * instants computed by calendar arithmetic. One case goes through an ObjectReader to show how a
 * bad date surfaces while a reply is being decoded.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "api/APIDateCoding.h"

namespace tessaline::api {
namespace {

using namespace std::chrono;

// Builds the expected UTC instant with chrono alone, so it shares no parsing code with what is
// tested. The cast brings the sum to the resolution of Instant.
platform::Instant at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0,
                     microseconds fraction = {}) {
    return time_point_cast<platform::Instant::duration>(sys_days(year(y) / mo / d) + hours(h) +
                                                        minutes(mi) + seconds(s) + fraction);
}

// An offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00, and 12:00 at -01:30 is 13:30.
// Digits past the sixth are cut and not rounded, so .123456789 gives 123456 microseconds, not
// 123457.
TEST(ParseDate, AcceptsEachFormInOrder) {
    struct Case {
        const char* text;
        platform::Instant expected;
    } cases[] = {
        {"2024-05-01T12:00:00.123Z", at(2024, 5, 1, 12, 0, 0, milliseconds(123))},
        {"2024-05-01T12:00:00.5+02:00", at(2024, 5, 1, 10, 0, 0, milliseconds(500))},
        {"2024-05-01T12:00:00Z", at(2024, 5, 1, 12)},
        {"2024-05-01T12:00:00-01:30", at(2024, 5, 1, 13, 30)},
        {"2024-05-01 12:00:00+0000", at(2024, 5, 1, 12)},
        {"2024-05-01 12:00:00.123456+0200", at(2024, 5, 1, 10, 0, 0, microseconds(123456))},
        {"2024-05-01 12:00:00+00:00", at(2024, 5, 1, 12)},
        {"2024-05-01 12:00:00.123456+00:00", at(2024, 5, 1, 12, 0, 0, microseconds(123456))},
        {"2024-05-01T12:00:00+0000", at(2024, 5, 1, 12)},
        {"2024-05-01T12:00:00.000001-0100", at(2024, 5, 1, 13, 0, 0, microseconds(1))},
        // A fraction of any length from one digit to nanoseconds, in every form.
        {"2024-05-01 12:00:00.123+00:00", at(2024, 5, 1, 12, 0, 0, milliseconds(123))},
        {"2024-05-01 12:00:00.5-0100", at(2024, 5, 1, 13, 0, 0, milliseconds(500))},
        {"2024-05-01 12:00:00.123456789+0000", at(2024, 5, 1, 12, 0, 0, microseconds(123456))},
        {"2024-05-01T12:00:00.1234567+0000", at(2024, 5, 1, 12, 0, 0, microseconds(123456))},
        {"2024-05-01", at(2024, 5, 1)},
        {"2024-02-29", at(2024, 2, 29)},
    };
    for (const Case& c : cases) {
        auto parsed = parseDate(c.text);
        // Ends the test at a text that was not read, because the next line dereferences the
        // result.
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

// Near misses beside plain nonsense: a time without an offset, a blank separator combined with Z,
// 29 February in a common year, hour 24, a one-digit month, and a stray blank at either end.
TEST(ParseDate, RefusesEverythingElse) {
    for (const char* text :
         {"soon", "", "2024-05-01T12:00:00", "2024-05-01 12:00:00", "2024-05-01 12:00:00Z",
          "2024-05-01 12:00:00.+0000",             // a fraction has a digit
          "2024-05-01 12:00:00.1234567891+00:00",  // and at most nine
          "2024-05-01 12:00:00+00",                // offset without minutes
          "2023-02-29", "2024-13-01", "2024-05-01 24:00:00+0000", "2024-05-01T12:00:00+00:00x",
          "2024-5-1", " 2024-05-01", "2024-05-01T12:00:00.123456+00:00 "}) {
        EXPECT_FALSE(parseDate(text)) << text;
    }
}

// A far-future deadline (9999-12-31 is a common "none") or a date centuries
// away is read exactly in every form the cloud may send, and one outside the
// years 0001-9999 is refused rather than read as some other time.
TEST(ParseDate, DatesFromYearOneToNineThousandNineHundredNinetyNineInEveryForm) {
    struct Case {
        const char* date;  // yyyy-MM-dd
        const char* time;  // HH:mm:ss, UTC
        platform::Instant expected;
    };
    // The 1677 and 2262 rows lie just outside what a signed 64-bit count of nanoseconds from 1970
    // can hold, so a detour through such a count would fail here. The 1969 row is one second
    // before the epoch, where counts are negative.
    const Case cases[] = {
        {"0001-01-01", "00:00:00", at(1, 1, 1)},
        {"0999-12-31", "23:59:59", at(999, 12, 31, 23, 59, 59)},
        {"1677-09-21", "00:12:43", at(1677, 9, 21, 0, 12, 43)},
        {"1969-12-31", "23:59:59", at(1969, 12, 31, 23, 59, 59)},
        {"2262-04-12", "00:00:00", at(2262, 4, 12)},
        {"2300-01-01", "00:00:00", at(2300, 1, 1)},
        {"9999-12-31", "00:00:00", at(9999, 12, 31)},
        {"9999-12-31", "22:59:59", at(9999, 12, 31, 22, 59, 59)},
    };
    for (const Case& c : cases) {
        const std::string date = c.date;
        const std::string time = c.time;
        // Each form once with the UTC time itself and once an hour off it.
        const int hour = std::stoi(time.substr(0, 2));
        // Moves the local hour without leaving the day, so the date text can stay the same:
        // 00:00:00 becomes 01:00:00 at +01:00, and 23:59:59 becomes 22:59:59 at -01:00.
        const int shift = hour < 23 ? 1 : -1;
        const std::string shifted = std::to_string(hour + shift);
        // to_string gives one digit for hours below ten, but the forms need two.
        const std::string localTime =
            (shifted.size() == 1 ? "0" + shifted : shifted) + time.substr(2);
        // A local clock ahead of UTC has a positive offset, so the sign follows the shift.
        const std::string sign = shift > 0 ? "+" : "-";
        const std::pair<std::string, platform::Instant> forms[] = {
            {date + "T" + time + ".123Z", c.expected + milliseconds(123)},
            {date + "T" + time + "Z", c.expected},
            {date + " " + time + "+0000", c.expected},
            {date + " " + time + ".000001+0000", c.expected + microseconds(1)},
            {date + " " + time + "+00:00", c.expected},
            {date + " " + time + ".999999+00:00", c.expected + microseconds(999999)},
            {date + "T" + time + "+0000", c.expected},
            {date + "T" + time + ".500000+0000", c.expected + milliseconds(500)},
            {date + "T" + localTime + sign + "01:00", c.expected},
            {date + " " + localTime + sign + "0100", c.expected},
        };
        for (const auto& [text, expected] : forms) {
            EXPECT_EQ(parseDate(text), expected) << text;
        }
        // A bare date means midnight, so only the rows at that time can be compared with it.
        if (time == "00:00:00") {
            EXPECT_EQ(parseDate(date), c.expected) << date;
        }
        // The 999 milliseconds must be dropped towards the past. For 1969-12-31 23:59:59 the sum
        // is 1 ms before the epoch, and cutting towards zero would print 1970.
        EXPECT_EQ(formatRequestDate(c.expected + milliseconds(999)), date + "T" + time + "Z");
        EXPECT_EQ(parseDate(formatRequestDate(c.expected)), c.expected) << date;
    }
    // The year limit applies to the UTC instant, not to the written date: 0001-01-01 00:30 at
    // +01:00 is 23:30 in year 0, and 9999-12-31 23:30 at -01:00 falls in year 10000. The last text
    // is refused for its offset of 24 hours.
    for (const char* text : {"0000-12-31", "0000-12-31T23:59:59Z", "0001-01-01 00:30:00+0100",
                             "9999-12-31T23:30:00-01:00", "9999-12-31 23:59:59.999999-00:01",
                             "10000-01-01", "2024-05-01 12:00:00+2400"}) {
        EXPECT_FALSE(parseDate(text)) << text;
    }
}

// A single unreadable element fails the list instead of being skipped.
TEST(ParseDate, ABadDateFailsTheWholeReply) {
    platform::Json reply = platform::parseJson(R"({"when":["2024-05-01","soon"]})");
    platform::ObjectReader reader(reply, apiDateCoding());
    try {
        reader.list<platform::Instant>("when",
                                       [](const platform::ValueReader& v) { return v.asDate(); });
        FAIL() << "decoded";
    } catch (const platform::DecodingError& error) {
        EXPECT_EQ(error.kind(), platform::DecodingError::Kind::dataCorrupted);
        // The index counts from zero, so the path points at "soon" and not at the valid date
        // before it.
        EXPECT_EQ(error.path(), "when[1]");
        EXPECT_EQ(error.description(), "Cannot parse date: soon");
    }
}

TEST(FormatRequestDate, WholeSecondsInUtc) {
    EXPECT_EQ(formatRequestDate(at(2024, 5, 1, 12, 0, 0, milliseconds(999))),
              "2024-05-01T12:00:00Z");
    // Goes through the DateCoding to show that its format side is formatRequestDate.
    EXPECT_EQ(apiDateCoding().format(at(2025, 3, 14)), "2025-03-14T00:00:00Z");
}

}  // namespace
}  // namespace tessaline::api
