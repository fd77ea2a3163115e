/*
 * Pins down how JSON values are read, written, compared and hashed. Most tests feed JSON text
 * through the read helper, while the nesting and non-finite cases build their values in code
 * because the text parser would not deliver them. The equality and hash tests belong together: the
 * rule they guard is that equal values have equal hashes, not that unequal values have different
 * ones.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/model/AnyCodableValue.h"

namespace tessaline::core {
namespace {

using platform::Json;
using Kind = AnyCodableValue::Kind;

AnyCodableValue read(const char* text) {
    return AnyCodableValue::fromJson(platform::parseJson(text));
}

TEST(AnyCodableValueTest, ReadsEachJsonKindAsItsCase) {
    struct Case {
        const char* json;
        Kind kind;
    };
    // The long integers sit on both sides of the signed 64-bit limits: one step above the maximum
    // or below the minimum changes the case to double. Quoted digits and quoted true stay strings,
    // as no text is converted.
    const Case cases[] = {
        {"null", Kind::null},
        {"true", Kind::boolean},
        {"1", Kind::int64},
        {"-1", Kind::int64},
        {"9223372036854775807", Kind::int64},
        {"-9223372036854775808", Kind::int64},
        {"9223372036854775808", Kind::double_},
        {"18446744073709551615", Kind::double_},
        {"-9223372036854775809", Kind::double_},
        {"1.5", Kind::double_},
        {"\"1\"", Kind::string},
        {"\"true\"", Kind::string},
        {"[]", Kind::array},
        {"{}", Kind::object},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read(c.json).kind(), c.kind) << c.json;
    // 9223372036854775808 is a power of two and exact as a double, so plain equality is enough
    // here.
    EXPECT_EQ(read("9223372036854775808").asDouble(), 9223372036854775808.0);
    // The maximum has no exact double form, so this would fail if integers took a detour through
    // double.
    EXPECT_EQ(read("9223372036854775807").asInt(), INT64_MAX);
}

TEST(AnyCodableValueTest, WritesBackTheSameKinds) {
    for (const char* text : {
             R"([1,"a",[true],{"x":1.5}])",
             R"({"a":null})",
             R"({"deep":{"list":[null,false,-3,{"k":"v"}]}})",
             "[]",
             "{}",
         }) {
        Json original = platform::parseJson(text);
        EXPECT_EQ(AnyCodableValue::fromJson(original).toJson(), original) << text;
    }
    // A null entry is kept under its key and not dropped from the object.
    auto nested = read(R"({"a":null})");
    EXPECT_TRUE(nested.asObject().at("a").isNull());
}

TEST(AnyCodableValueTest, NonFiniteDoublesHaveNoJsonForm) {
    for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
        EXPECT_THROW(AnyCodableValue(bad).toJson(), platform::EncodingError);
        // Buries the number in an array inside an object to show that the failure passes up
        // through the recursive writing.
        AnyCodableValue::Object object{{"x", AnyCodableValue(AnyCodableValue::Array{bad})}};
        EXPECT_THROW(AnyCodableValue(object).toJson(), platform::EncodingError);
    }
}

TEST(AnyCodableValueTest, Equality) {
    // The same visible word in two encodings: one code point for the accented letter here, and a
    // plain "e" followed by a combining accent below.
    const std::string precomposed = "caf\xC3\xA9";
    const std::string decomposed = "cafe\xCC\x81";
    struct Case {
        AnyCodableValue a, b;
        bool equal;
    };
    const Case cases[] = {
        {int64_t{1}, 1.0, false},
        {0.0, -0.0, true},
        {std::nan(""), std::nan(""), false},
        {"1", int64_t{1}, false},
        {true, int64_t{1}, false},
        {nullptr, nullptr, true},
        {AnyCodableValue(precomposed), AnyCodableValue(decomposed), true},
        {AnyCodableValue::Object{{precomposed, 1}}, AnyCodableValue::Object{{decomposed, 1}}, true},
        {read(R"({"a":1,"b":2})"), read(R"({"b":2,"a":1})"), true},
        {read(R"({"a":1})"), read(R"({"a":1,"b":2})"), false},
        {read(R"({"a":1})"), read(R"({"a":1.0})"), false},
        {read("[1,2]"), read("[2,1]"), false},
        {read("[1,[2]]"), read("[1,[2]]"), true},
        {read("[]"), read("{}"), false},
    };
    for (const auto& c : cases) {
        // The message operands are evaluated only when the check fails. That matters for the NaN
        // row, where toJson would throw.
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.toJson().dump() << " vs " << c.b.toJson().dump();
        // Swapping the sides checks that equality is symmetric.
        EXPECT_EQ(c.b == c.a, c.equal);
        if (c.equal) {
            EXPECT_EQ(c.a.hash(), c.b.hash()) << c.a.toJson().dump();
        }
    }
}

// Equal values must hash alike, also for objects whose JSON text held two keys
// that differ only in their Unicode form.
TEST(AnyCodableValueTest, EqualValuesHashAlike) {
    const std::string nfc = "\xC3\xA9";
    const std::string nfd = "e\xCC\x81";
    using Object = AnyCodableValue::Object;
    // The decomposed key starts with byte 0x65 and sorts before the precomposed one at 0xC3, so
    // its value counts when both are present. The third and fourth objects therefore both reduce
    // to the value 2 and are equal, while the fifth reduces to 1. The two arrays repeat this one
    // level down, with a text in each form beside the object.
    const std::vector<AnyCodableValue> values = {
        Object{{nfc, 1}},
        Object{{nfd, 1}},
        Object{{nfc, 1}, {nfd, 2}},
        Object{{nfc, 3}, {nfd, 2}},
        Object{{nfc, 2}, {nfd, 1}},
        Object{{nfd, 2}},
        Object{{nfc, 1}, {"x", 2}},
        AnyCodableValue::Array{Object{{nfc, 1}, {nfd, 2}}, nfd},
        AnyCodableValue::Array{Object{{nfc, 3}, {nfd, 2}}, nfc},
        0.0,
        -0.0,
    };
    // Compares each value with each other one and with itself, so a new row is covered without
    // listing its equal partners.
    for (const auto& a : values) {
        for (const auto& b : values) {
            if (a == b) {
                EXPECT_EQ(a.hash(), b.hash()) << a.toJson().dump() << " vs " << b.toJson().dump();
            }
        }
    }
}

TEST(AnyCodableValueTest, HashSeparatesCasesAndOrder) {
    // Different values may collide in principle, but the hash has no per-run seed, so these fixed
    // inputs give the same outcome on each run.
    EXPECT_NE(AnyCodableValue(int64_t{1}).hash(), AnyCodableValue(1.0).hash());
    EXPECT_NE(read("[1,2]").hash(), read("[2,1]").hash());
    EXPECT_NE(read(R"({"a":1,"b":2})").hash(), read(R"({"a":2,"b":1})").hash());
    EXPECT_NE(read("[]").hash(), read("{}").hash());
    EXPECT_NE(read(R"("")").hash(), read("null").hash());
}

// JSON that did not come through the text reader (other parsers, values built
// in code) may nest without bound; reading stops at the reader's depth.
TEST(AnyCodableValueTest, NestingIsLimitedLikeJsonText) {
    auto nested = [](int depth) {
        Json json = 1;
        // Each turn wraps the previous value in a one-element array, so depth 2 gives [[1]].
        // Json::array makes the wrapping explicit, where a bare brace list with one element could
        // be taken as a copy.
        for (int i = 0; i < depth; ++i)
            json = Json::array({std::move(json)});
        return json;
    };
    auto deepest = AnyCodableValue::fromJson(nested(platform::kMaxJsonDepth));
    // Comparing and writing at the full depth also exercises those recursive walks at the limit.
    EXPECT_EQ(deepest, AnyCodableValue::fromJson(nested(platform::kMaxJsonDepth)));
    EXPECT_EQ(deepest.toJson(), nested(platform::kMaxJsonDepth));
    // One level too many tests the exact edge; the much deeper value shows that reading stops
    // early and does not exhaust the stack.
    for (int depth : {platform::kMaxJsonDepth + 1, 100000}) {
        try {
            AnyCodableValue::fromJson(nested(depth));
            ADD_FAILURE() << depth;
        } catch (const platform::DecodingError& error) {
            EXPECT_EQ(error.kind(), platform::DecodingError::Kind::dataCorrupted);
            // Only the start of the path is compared, because its full length depends on the depth
            // limit.
            EXPECT_EQ(error.path().substr(0, 6), "[0][0]");
        }
    }
}

TEST(AnyCodableValueTest, MetadataIsAnObjectOfValues) {
    Json json = platform::parseJson(R"({"metadata": [1]})");
    platform::ObjectReader reader(json);
    // A present value of the wrong kind is an error, unlike the absent key below.
    EXPECT_THROW(optionalMetadata(reader, "metadata"), platform::DecodingError);
    EXPECT_FALSE(optionalMetadata(reader, "absent").has_value());
}

}  // namespace
}  // namespace tessaline::core
