#include <gtest/gtest.h>

#include "platform/time/Instant.h"

namespace tessaline::platform {
namespace {

using namespace std::chrono;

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
    EXPECT_EQ(formatISO8601(at(-1), FractionDigits::three), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(formatYearMonth(instant), "2024-01");
}

TEST(InstantTest, ParsesInternetDateTimes) {
    struct Case {
        const char* text;
        FractionRule rule;
        std::optional<int64_t> millis;
    };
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
        // The clock's range: its edges read, dates beyond it (sentinels such
        // as year 9999 or 1) are refused instead of wrapping around.
        {"2261-12-31T23:59:59.999Z", FractionRule::optional, 9214646399999},
        {"1678-01-01T00:00:00Z", FractionRule::optional, -9214560000000},
        {"9999-12-31T23:59:59Z", FractionRule::optional, std::nullopt},
        {"0001-01-01T00:00:00Z", FractionRule::optional, std::nullopt},
        {"2262-04-11T23:47:17Z", FractionRule::optional, std::nullopt},
        {"2262-04-11T23:47:15.999999999-23:59", FractionRule::optional, std::nullopt},
        {"1677-09-21T00:12:43Z", FractionRule::optional, std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parseISO8601(c.text, c.rule);
        if (!c.millis) {
            EXPECT_FALSE(parsed.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(duration_cast<milliseconds>(parsed->time_since_epoch()).count(), *c.millis)
            << c.text;
    }
}

TEST(InstantTest, ThreeDigitFormReadsBackExactly) {
    for (int64_t millis : {0LL, 1LL, 999LL, 1704164645678LL, 4102444799999LL}) {
        Instant instant = at(millis);
        EXPECT_EQ(parseISO8601(formatISO8601(instant, FractionDigits::three)), instant);
    }
}

}  // namespace
}  // namespace tessaline::platform
