/*
 * Exercises the reader on two levels: single plain scalars through resolvePlainScalar and
 * plainScalarIsText, and whole documents through loadYamlDocument. The scalar cases form one table
 * of text and expected value, run through both functions so that they cannot drift apart. The
 * document tests cover structure, empty input, refused input, the size and depth limits, and the
 * line an error reports.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/yaml/YamlReader.h"

namespace tessaline::platform {
namespace {

using Kind = YamlValue::Kind;

// Dereferences the result unchecked, so pass a valid ISO 8601 text; the expected instants then do
// not depend on the YAML timestamp rule under test.
Instant at(const char* iso) {
    return *parseISO8601(iso);
}

TEST(PlainScalars, ResolveByTheFirstMatchingRule) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        YamlValue expected;
    };
    // Some expected values need working out. -1:00:05 is -(1 * 3600 + 0 * 60 + 5) = -3605.
    // 10:20:30 at offset -5 is 15:20:30 in UTC, and at +05:30 it is 04:50:30. Midnight of
    // 0001-01-01 at +1 falls in the year before 0001 and so stays text. Seven fraction digits are
    // cut to six, not rounded, or the last second of 9999 would spill over. The .NaN row relies on
    // YamlValue equality treating NaN as equal to NaN, unlike plain doubles.
    const Case cases[] = {
        // booleans in three casings; single letters are text
        {"yes", YamlValue::boolean(true)},
        {"Yes", YamlValue::boolean(true)},
        {"YES", YamlValue::boolean(true)},
        {"On", YamlValue::boolean(true)},
        {"TRUE", YamlValue::boolean(true)},
        {"no", YamlValue::boolean(false)},
        {"Off", YamlValue::boolean(false)},
        {"FALSE", YamlValue::boolean(false)},
        {"y", YamlValue::text("y")},
        {"n", YamlValue::text("n")},
        {"yEs", YamlValue::text("yEs")},
        {"oN", YamlValue::text("oN")},
        // integers
        {"0", YamlValue::integer(0)},
        {"123", YamlValue::integer(123)},
        {"-17", YamlValue::integer(-17)},
        {"+17", YamlValue::integer(17)},
        {"1_000", YamlValue::integer(1000)},
        {"0b1010", YamlValue::integer(10)},
        {"-0b1_1", YamlValue::integer(-3)},
        {"017", YamlValue::integer(15)},
        {"0o17", YamlValue::integer(15)},
        {"0x1F", YamlValue::integer(31)},
        {"0xff", YamlValue::integer(255)},
        {"1:30", YamlValue::integer(90)},
        {"-1:00:05", YamlValue::integer(-3605)},
        {"9223372036854775807", YamlValue::integer(std::numeric_limits<std::int64_t>::max())},
        {"-9223372036854775808", YamlValue::integer(std::numeric_limits<std::int64_t>::min())},
        {"9223372036854775808", YamlValue::text("9223372036854775808")},
        {"0x1_0000_0000_0000_0000", YamlValue::text("0x1_0000_0000_0000_0000")},
        {"019", YamlValue::text("019")},
        {"0b12", YamlValue::text("0b12")},
        {"0x", YamlValue::text("0x")},
        {"1:60", YamlValue::text("1:60")},
        {"1:5:", YamlValue::text("1:5:")},
        {"12a", YamlValue::text("12a")},
        {"-", YamlValue::text("-")},
        // floats
        {"1.5", YamlValue::floating(1.5)},
        {"2.0", YamlValue::floating(2.0)},
        {"1.", YamlValue::floating(1.0)},
        {".5", YamlValue::floating(0.5)},
        {"-.5", YamlValue::floating(-0.5)},
        {"1e-05", YamlValue::floating(1e-05)},
        {"1E+16", YamlValue::floating(1e16)},
        {"6.02e23", YamlValue::floating(6.02e23)},
        {"1_000.25", YamlValue::floating(1000.25)},
        {"1:30.5", YamlValue::floating(90.5)},
        {".inf", YamlValue::floating(inf)},
        {"-.Inf", YamlValue::floating(-inf)},
        {"+.INF", YamlValue::floating(inf)},
        {".NaN", YamlValue::floating(std::nan(""))},
        {"1e999", YamlValue::floating(inf)},
        {"inf", YamlValue::text("inf")},
        {"nan", YamlValue::text("nan")},
        {"-.nan", YamlValue::text("-.nan")},
        {".", YamlValue::text(".")},
        {"1.2.3", YamlValue::text("1.2.3")},
        {"1e", YamlValue::text("1e")},
        // merge key and nulls
        {"<<", YamlValue::merge()},
        {"~", YamlValue::null()},
        {"null", YamlValue::null()},
        {"Null", YamlValue::null()},
        {"NULL", YamlValue::null()},
        {"", YamlValue::null()},
        {"nUll", YamlValue::text("nUll")},
        // timestamps
        {"2025-03-01", YamlValue::timestamp(at("2025-03-01T00:00:00Z"))},
        {"2025-03-01T10:20:30.123Z", YamlValue::timestamp(at("2025-03-01T10:20:30.123Z"))},
        {"2025-3-1t1:02:03", YamlValue::timestamp(at("2025-03-01T01:02:03Z"))},
        {"2025-03-01 10:20:30 -5", YamlValue::timestamp(at("2025-03-01T15:20:30Z"))},
        {"2025-03-01 10:20:30+05:30", YamlValue::timestamp(at("2025-03-01T04:50:30Z"))},
        {"2025-03-01T10:20:30.5 Z", YamlValue::timestamp(at("2025-03-01T10:20:30.5Z"))},
        {"2025-3-01", YamlValue::text("2025-3-01")},
        {"2025-02-30", YamlValue::text("2025-02-30")},
        {"2025-03-01T24:00:00Z", YamlValue::text("2025-03-01T24:00:00Z")},
        {"2025-03-01T10:20Z", YamlValue::text("2025-03-01T10:20Z")},
        {"25-03-01", YamlValue::text("25-03-01")},
        // the years 0001 to 9999 are timestamps; beyond them text, never a
        // wrapped time
        {"9999-12-31", YamlValue::timestamp(at("9999-12-31T00:00:00Z"))},
        {"9999-12-31 23:59:59.9999999", YamlValue::timestamp(at("9999-12-31T23:59:59.999999Z"))},
        {"0001-01-01", YamlValue::timestamp(at("0001-01-01T00:00:00Z"))},
        {"1000-01-01", YamlValue::timestamp(at("1000-01-01T00:00:00Z"))},
        {"2262-04-12T00:00:00Z", YamlValue::timestamp(at("2262-04-12T00:00:00Z"))},
        {"1677-09-21", YamlValue::timestamp(at("1677-09-21T00:00:00Z"))},
        {"2300-01-01 00:00:00 +0", YamlValue::timestamp(at("2300-01-01T00:00:00Z"))},
        {"0000-01-01 00:00:00 +5", YamlValue::text("0000-01-01 00:00:00 +5")},
        {"0001-01-01 00:00:00 +1", YamlValue::text("0001-01-01 00:00:00 +1")},
        {"9999-12-31t23:00:00-1", YamlValue::text("9999-12-31t23:00:00-1")},
        {"2025-03-01 10:20:30 +24", YamlValue::text("2025-03-01 10:20:30 +24")},
        {"2262-04-11", YamlValue::timestamp(at("2262-04-11T00:00:00Z"))},
        {"1677-09-22", YamlValue::timestamp(at("1677-09-22T00:00:00Z"))},
        // everything else is text
        {"in-progress", YamlValue::text("in-progress")},
        {"T-42", YamlValue::text("T-42")},
        {"=", YamlValue::text("=")},
    };
    for (const Case& c : cases) {
        // The checks below share their lines across the whole table, so the trace is what names
        // the failing text.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(resolvePlainScalar(c.text), c.expected);
        // Covers the boundary both ways: 9223372036854775808 looks like an integer but must be
        // reported as text, just as it loads.
        EXPECT_EQ(plainScalarIsText(c.text), c.expected.isText());
    }
}

TEST(LoadDocument, QuotedAndBlockScalarsAreTextAndStructuresNest) {
    auto doc = loadYamlDocument(
        "a: 'yes'\n"
        "b: \"123\"\n"
        "c: |\n  line\n"
        "d: [1, 'x', {k: ~}]\n"
        "e:\n  - 2025-03-01\n"
        "f: \"tab\\there \\u00e9\"\n");
    // Stops the test here on an empty result, because the lines below dereference it.
    ASSERT_TRUE(doc);
    EXPECT_EQ(*doc->find("a"), YamlValue::text("yes"));
    EXPECT_EQ(*doc->find("b"), YamlValue::text("123"));
    // A literal block keeps its final line break, so the value is "line\n" and not "line".
    EXPECT_EQ(*doc->find("c"), YamlValue::text("line\n"));
    EXPECT_EQ(
        *doc->find("d"),
        YamlValue::sequence({YamlValue::integer(1), YamlValue::text("x"),
                             YamlValue::mapping({{YamlValue::text("k"), YamlValue::null()}})}));
    EXPECT_EQ(doc->find("e")->asSequence().at(0).kind(), Kind::timestamp);
    // The doubled backslashes leave the escapes for the YAML parser to decode; U+00E9 comes out as
    // the two UTF-8 bytes c3 a9.
    EXPECT_EQ(doc->find("f")->asText(), "tab\there \xc3\xa9");
    // entries keep document order and keys are resolved like values
    auto keys = loadYamlDocument("z: 1\n1: 2\ntrue: 3\n");
    ASSERT_TRUE(keys);
    const auto& entries = keys->asMapping();
    // Must be an ASSERT, since the indexing below would run past the end of a shorter list.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].first, YamlValue::text("z"));
    EXPECT_EQ(entries[1].first, YamlValue::integer(1));
    EXPECT_EQ(entries[2].first, YamlValue::boolean(true));
}

TEST(LoadDocument, EmptyStreamsHaveNoDocument) {
    for (const char* text : {"", "\n\n", "# only a comment\n  \n"}) {
        EXPECT_FALSE(loadYamlDocument(text).has_value()) << text;
    }
    // A lone "~" is a document whose value is null, which must differ from having no document.
    auto scalar = loadYamlDocument("~");
    ASSERT_TRUE(scalar);
    EXPECT_TRUE(scalar->isNull());
}

TEST(LoadDocument, DecisionsOnAmbiguousInput) {
    // duplicate keys, also when spelled differently but resolving alike
    EXPECT_THROW(loadYamlDocument("a: 1\na: 2\n"), YamlError);
    // Both keys resolve to the integer 1, so they clash although their spelling differs.
    EXPECT_THROW(loadYamlDocument("1: a\n0x1: b\n"), YamlError);
    EXPECT_THROW(loadYamlDocument("m:\n  k: 1\n  k: 1\n"), YamlError);
    // Uniqueness holds within one mapping; the inner a belongs to another mapping and is allowed.
    EXPECT_NO_THROW(loadYamlDocument("a: 1\nb: {a: 2}\n"));
    // aliases copy their anchor; unknown aliases fail
    auto aliased = loadYamlDocument("a: &x [1, 2]\nb: *x\n");
    ASSERT_TRUE(aliased);
    EXPECT_EQ(*aliased->find("a"), *aliased->find("b"));
    EXPECT_THROW(loadYamlDocument("a: *nope\n"), YamlError);
    // tags
    auto tagged =
        loadYamlDocument("a: !!str 123\nb: ! yes\nc: !!float 2\nd: !!int '7'\ne: !!seq [1]\n");
    // c starts as the integer 2 and is widened by its tag, while d shows that a tag makes a quoted
    // scalar resolve like a plain one.
    ASSERT_TRUE(tagged);
    EXPECT_EQ(*tagged->find("a"), YamlValue::text("123"));
    EXPECT_EQ(*tagged->find("b"), YamlValue::text("yes"));
    EXPECT_EQ(*tagged->find("c"), YamlValue::floating(2.0));
    EXPECT_EQ(*tagged->find("d"), YamlValue::integer(7));
    // abc resolves to text, which is not the kind the tag demands.
    EXPECT_THROW(loadYamlDocument("a: !!int abc\n"), YamlError);
    EXPECT_THROW(loadYamlDocument("a: !custom x\n"), YamlError);
    EXPECT_THROW(loadYamlDocument("a: !!map [1]\n"), YamlError);
    // several documents, syntax errors
    EXPECT_THROW(loadYamlDocument("a: 1\n---\nb: 2\n"), YamlError);
    EXPECT_THROW(loadYamlDocument("a: [1\n"), YamlError);
    EXPECT_THROW(loadYamlDocument("a: b: c\n"), YamlError);
    // C++ puts the raw control byte 0x01 into the input, a character YAML does not allow
    // unescaped.
    EXPECT_THROW(loadYamlDocument("a: \"\x01\"\n"), YamlError);
}

TEST(LoadDocument, RefusesExpansionBombsAndDeepNesting) {
    // Each level lists the previous one ten times, so its size is 10 times the last plus 1: 11,
    // 111, 1111, 11111, 111111. With keys, a0 to a4 add up to 123460 values. In a5 the key makes
    // 123461, seven aliases bring 901238, and the eighth reaches 1012349, past the limit of
    // 1000000.
    std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 9; ++i) {
        std::string prev = "*a" + std::to_string(i - 1);
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
        // prev already stands once after the bracket, so nine more make ten aliases.
        for (int j = 0; j < 9; ++j) {
            bomb += ", " + prev;
        }
        bomb += "]\n";
    }
    EXPECT_THROW(loadYamlDocument(bomb), YamlError);
    // 1034 nested lists: the 1025th opening bracket finds 1024 frames on the stack and fails.
    std::string deep(kMaxDepth + 10, '[');
    deep += std::string(kMaxDepth + 10, ']');
    EXPECT_THROW(loadYamlDocument(deep), YamlError);
    // 1023 levels stay just under the limit, which shows that deep nesting alone is no error.
    std::string fine(kMaxDepth - 1, '[');
    fine += std::string(kMaxDepth - 1, ']');
    EXPECT_NO_THROW(loadYamlDocument(fine));
}

TEST(LoadDocument, ErrorsNameTheLine) {
    try {
        loadYamlDocument("a: 1\nb: 2\nb: 3\n");
        // Reached only when nothing was thrown; without it a load that wrongly succeeds would pass
        // the test.
        FAIL();
    } catch (const YamlError& error) {
        EXPECT_EQ(error.line(), 2u);
    }
}

}  // namespace
}  // namespace tessaline::platform
