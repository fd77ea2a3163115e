#include <gtest/gtest.h>

#include <chrono>

#include "api/APIDateCoding.h"

namespace tessaline::api {
namespace {

using namespace std::chrono;

platform::Instant at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0,
                     microseconds fraction = {}) {
    return time_point_cast<platform::Instant::duration>(sys_days(year(y) / mo / d) + hours(h) +
                                                        minutes(mi) + seconds(s) + fraction);
}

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
        {"2024-05-01", at(2024, 5, 1)},
        {"2024-02-29", at(2024, 2, 29)},
    };
    for (const Case& c : cases) {
        auto parsed = parseDate(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

TEST(ParseDate, RefusesEverythingElse) {
    for (const char* text :
         {"soon", "", "2024-05-01T12:00:00", "2024-05-01 12:00:00", "2024-05-01 12:00:00Z",
          "2024-05-01 12:00:00.123+0000",  // fraction must have six digits
          "2024-05-01 12:00:00+00",        // offset without minutes
          "2023-02-29", "2024-13-01", "2024-05-01 24:00:00+0000", "2024-05-01T12:00:00+00:00x",
          "2024-5-1", " 2024-05-01", "2024-05-01T12:00:00.123456+00:00 "}) {
        EXPECT_FALSE(parseDate(text)) << text;
    }
}

TEST(ParseDate, ABadDateFailsTheWholeReply) {
    platform::Json reply = platform::parseJson(R"({"when":["2024-05-01","soon"]})");
    platform::ObjectReader reader(reply, apiDateCoding());
    try {
        reader.list<platform::Instant>("when",
                                       [](const platform::ValueReader& v) { return v.asDate(); });
        FAIL() << "decoded";
    } catch (const platform::DecodingError& error) {
        EXPECT_EQ(error.kind(), platform::DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(error.path(), "when[1]");
        EXPECT_EQ(error.description(), "Cannot parse date: soon");
    }
}

TEST(FormatRequestDate, WholeSecondsInUtc) {
    EXPECT_EQ(formatRequestDate(at(2024, 5, 1, 12, 0, 0, milliseconds(999))),
              "2024-05-01T12:00:00Z");
    EXPECT_EQ(apiDateCoding().format(at(2025, 3, 14)), "2025-03-14T00:00:00Z");
}

}  // namespace
}  // namespace tessaline::api
