/*
 * Pins down the strict reading and writing rules of the JSON helpers with small documents. The
 * reading cases parse a literal, wrap it in an ObjectReader and use failureKind() to learn which
 * DecodingError a read raises. The others cover the writer, malformed or deeply nested text, and
 * values that cannot be written as text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "platform/json/Json.h"

namespace tessaline::platform {
namespace {

// Runs read and returns the kind of the DecodingError it throws, storing the path when asked. If
// nothing is thrown, ADD_FAILURE is what fails the test, since the dataCorrupted returned then
// could equal the expected kind. Other exception types pass through to gtest.
DecodingError::Kind failureKind(const std::function<void()>& read, std::string* path = nullptr) {
    try {
        read();
    } catch (const DecodingError& error) {
        if (path)
            *path = error.path();
        return error.kind();
    }
    ADD_FAILURE() << "expected a decoding error";
    return DecodingError::Kind::dataCorrupted;
}

// A reader or writer holds its date rule by reference, so a temporary rule
// would dangle.
static_assert(!std::is_constructible_v<ObjectReader, const Json&, DateCoding&&>);
static_assert(!std::is_constructible_v<ObjectWriter, DateCoding&&>);
// Shows that a named rule is still accepted, so the two refusals above come from the temporary and
// not from a constructor that takes no rule at all.
static_assert(std::is_constructible_v<ObjectReader, const Json&, const DateCoding&>);

TEST(JsonTest, RequiredAndOptionalKeys) {
    Json json = parseJson(R"({"a": "x", "n": null})");
    ObjectReader reader(json);
    EXPECT_EQ(reader.string("a"), "x");
    EXPECT_EQ(failureKind([&] { reader.string("missing"); }), DecodingError::Kind::keyNotFound);
    EXPECT_EQ(failureKind([&] { reader.string("n"); }), DecodingError::Kind::valueNotFound);
    EXPECT_EQ(reader.optionalString("n"), std::nullopt);
    EXPECT_EQ(reader.optionalString("missing"), std::nullopt);
    // Optional does not mean lenient: a present value of the wrong kind fails.
    EXPECT_EQ(failureKind([&] { reader.optionalInt64("a"); }), DecodingError::Kind::typeMismatch);
}

TEST(JsonTest, IntegersAreWholeNumbersWithin64Bits) {
    Json json = parseJson(R"({"max": 9223372036854775807, "min": -9223372036854775808,
        "over": 9223372036854775808, "whole": 3.0, "exp": 1e2, "frac": 3.5,
        "bool": true, "text": "3"})");
    // max and min are the ends of the int64 range and over is 2^63, one past it. 3.0 and 1e2 are
    // stored as doubles, yet count as whole.
    ObjectReader reader(json);
    EXPECT_EQ(reader.int64("max"), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(reader.int64("min"), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(reader.int64("whole"), 3);
    EXPECT_EQ(reader.int64("exp"), 100);
    // Out of range or fractional is bad data; a boolean or quoted digits is the wrong kind.
    EXPECT_EQ(failureKind([&] { reader.int64("over"); }), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(failureKind([&] { reader.int64("frac"); }), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(failureKind([&] { reader.int64("bool"); }), DecodingError::Kind::typeMismatch);
    EXPECT_EQ(failureKind([&] { reader.int64("text"); }), DecodingError::Kind::typeMismatch);
}

TEST(JsonTest, BooleansAreOnlyTrueAndFalse) {
    Json json = parseJson(R"({"t": true, "one": 1, "text": "true"})");
    ObjectReader reader(json);
    EXPECT_TRUE(reader.boolean("t"));
    EXPECT_EQ(failureKind([&] { reader.boolean("one"); }), DecodingError::Kind::typeMismatch);
    EXPECT_EQ(failureKind([&] { reader.optionalBoolean("text"); }),
              DecodingError::Kind::typeMismatch);
}

TEST(JsonTest, UuidsAndDates) {
    Json json = parseJson(R"({"u": "0f8fad5b-d9cb-469f-a165-70867728950e", "bad": "abc",
        "d": "2024-01-02T03:04:05Z", "baddate": "yesterday"})");
    ObjectReader reader(json);
    EXPECT_EQ(reader.uuid("u").upper(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(failureKind([&] { reader.uuid("bad"); }), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(formatISO8601(reader.date("d"), FractionDigits::none), "2024-01-02T03:04:05Z");
    EXPECT_EQ(failureKind([&] { reader.date("baddate"); }), DecodingError::Kind::dataCorrupted);
    // Each reader brings its own date rule.
    DateCoding never{[](std::string_view) { return std::optional<Instant>(); },
                     [](Instant) { return std::string("x"); }};
    // The text that the default rule just accepted now fails, because this rule's parse function
    // returns nothing.
    ObjectReader strict(json, never);
    EXPECT_EQ(failureKind([&] { strict.date("d"); }), DecodingError::Kind::dataCorrupted);
}

TEST(JsonTest, ErrorsNameTheKeyPath) {
    Json json = parseJson(R"({"items": [{"id": 1}, {"inner": {"id": null}}]})");
    ObjectReader reader(json);
    std::string path;
    auto kind = failureKind(
        [&] {
            // Element 0 has no inner, so the list fails there and element 1 is not reached.
            reader.list<int64_t>("items", [](const ValueReader& element) {
                return element.asObject().required("inner").asObject().int64("id");
            });
        },
        &path);
    EXPECT_EQ(kind, DecodingError::Kind::keyNotFound);
    EXPECT_EQ(path, "items[0].inner");
    failureKind(
        [&] {
            reader.list<int64_t>("items", [](const ValueReader& element) {
                auto object = element.asObject();
                // Element 0 now yields 0, which lets the read go on to the null id in element 1.
                return object.optional("inner") ? object.required("inner").asObject().int64("id")
                                                : 0;
            });
        },
        &path);
    EXPECT_EQ(path, "items[1].inner.id");
    EXPECT_EQ(failureKind([] { ObjectReader(Json::array()); }), DecodingError::Kind::typeMismatch);
}

TEST(JsonTest, WriterLeavesOutAbsentValuesAndRefusesNonFiniteNumbers) {
    ObjectWriter writer;
    writer.set("text", std::optional<std::string>());
    writer.set("id", *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e"));
    writer.set("n", std::optional<int64_t>(7));
    // The empty optional set nothing, so the object holds two keys, dumped in key order.
    Json object = writer.take();
    EXPECT_EQ(dumpJson(object), R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","n":7})");

    for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
        // The bad number sits inside an array inside an object, so both calls below depend on the
        // check being recursive.
        Json nested = {{"list", {1.0, bad}}};
        EXPECT_THROW(dumpJson(nested), EncodingError);
        ObjectWriter w;
        EXPECT_THROW(w.set("x", nested), EncodingError);
    }
}

TEST(JsonTest, MalformedTextIsADecodingError) {
    EXPECT_THROW(parseJson("{\"a\": "), DecodingError);
    EXPECT_THROW(parseJson("not json"), DecodingError);
    // Numbers beyond a double's range are refused like any other bad text.
    for (const char* text : {"1e400", "-1e400", R"({"a": [1e999]})"})
        EXPECT_THROW(parseJson(text), DecodingError) << text;
}

TEST(JsonTest, NestingIsLimited) {
    // Builds depth openers, the inner text and depth closers: depth 2 with square brackets and no
    // inner text gives [[]].
    auto nested = [](int depth, const std::string& open, const std::string& inner,
                     const std::string& close) {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += open;
        text += inner;
        for (int i = 0; i < depth; ++i)
            text += close;
        return text;
    };
    // Exactly 512 levels parse, as arrays or as objects; 513 fail.
    EXPECT_NO_THROW(parseJson(nested(kMaxJsonDepth, "[", "", "]")));
    EXPECT_NO_THROW(parseJson(nested(kMaxJsonDepth, R"({"a":)", "1", "}")));
    EXPECT_THROW(parseJson(nested(kMaxJsonDepth + 1, "[", "", "]")), DecodingError);
    EXPECT_THROW(parseJson(nested(kMaxJsonDepth + 1, R"({"a":)", "1", "}")), DecodingError);
    // Each repeat opens two levels, so the 513th falls in repeat 257 of 100000 and the scan stops
    // there.
    EXPECT_THROW(parseJson(nested(100000, R"({"a":[)", "", "]}")), DecodingError);
    // Brackets inside strings, after an escaped quote too, are text.
    EXPECT_NO_THROW(parseJson(R"(["\")" + std::string(1000, '[') + R"(", "{{"])"));
}

TEST(JsonTest, TextThatIsNotUtf8HasNoJsonForm) {
    // The byte C3 begins a two-byte UTF-8 sequence that the string ends before completing.
    // Building the value works; dumpJson() is where it fails.
    Json value = {{"title", std::string("caf\xC3")}};
    EXPECT_THROW(dumpJson(value), EncodingError);
}

}  // namespace
}  // namespace tessaline::platform
