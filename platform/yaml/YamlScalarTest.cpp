/*
 * Pins down the scalar rules with tables of inputs and expected results. The quoting tests compare
 * exact output bytes under the different quoting choices, the escape test probes both sides of
 * each range boundary, and the typing test sets texts that some reader would type against near
 * misses that must stay text. A change to an accepted shape or an escape spelling should therefore
 * show up as a failing row, which prints its input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/yaml/YamlScalar.h"

namespace tessaline::platform {
namespace {

// Every row is quoted three times, once with the defaults and once with each flag switched on
// alone, so a row also shows which characters a flag must leave unaffected.
TEST(YamlScalarTest, DoubleQuotesInEitherStyle) {
    struct Case {
        std::string text;
        std::string plain;  // default choices
        std::string shortEscapes;
        std::string keepBroken;
    };
    // The text with an embedded NUL passes its length explicitly, because construction from a bare
    // literal would stop at the NUL. The last row splits its literals after \xFF, since a hex
    // escape takes in every hex digit that follows and would swallow the "b". Its two bad bytes
    // are one that can't start a sequence and a lead byte cut off by the end of the text.
    const std::vector<Case> cases{
        {"", "\"\"", "\"\"", "\"\""},
        {"say \"hi\" \\ ok", "\"say \\\"hi\\\" \\\\ ok\"", "\"say \\\"hi\\\" \\\\ ok\"",
         "\"say \\\"hi\\\" \\\\ ok\""},
        {std::string("a\0b\t\n\r", 6), "\"a\\0b\\t\\n\\r\"", "\"a\\0b\\t\\n\\r\"",
         "\"a\\0b\\t\\n\\r\""},
        {"\a\b\v\f\x1B", "\"\\x07\\x08\\x0B\\x0C\\x1B\"", "\"\\a\\b\\v\\f\\e\"",
         "\"\\x07\\x08\\x0B\\x0C\\x1B\""},
        {"\x01\x1F\x7F", "\"\\x01\\x1F\\x7F\"", "\"\\x01\\x1F\\x7F\"", "\"\\x01\\x1F\\x7F\""},
        {"\u0085\u009F\u2028\u2029", "\"\\N\\x9F\\L\\P\"", "\"\\N\\x9F\\L\\P\"",
         "\"\\N\\x9F\\L\\P\""},
        {"\uFEFF\uFFFE\uFFFF", "\"\\uFEFF\\uFFFE\\uFFFF\"", "\"\\uFEFF\\uFFFE\\uFFFF\"",
         "\"\\uFEFF\\uFFFE\\uFFFF\""},
        {"caf\u00E9 \u20AC \U0001D11E", "\"caf\u00E9 \u20AC \U0001D11E\"",
         "\"caf\u00E9 \u20AC \U0001D11E\"", "\"caf\u00E9 \u20AC \U0001D11E\""},
        {"a\xFF"
         "b\xC3",
         "\"a\uFFFD"
         "b\uFFFD\"",
         "\"a\uFFFD"
         "b\uFFFD\"",
         "\"a\xFF"
         "b\xC3\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(yamlDoubleQuoted(c.text, {}), c.plain) << c.text;
        EXPECT_EQ(yamlDoubleQuoted(c.text, {.shortControlEscapes = true}), c.shortEscapes)
            << c.text;
        // Only the row with broken bytes differs from the default column here; valid text must not
        // change with this flag.
        EXPECT_EQ(yamlDoubleQuoted(c.text, {.keepBrokenBytes = true}), c.keepBroken) << c.text;
    }
}

TEST(YamlScalarTest, KnowsWhatMustBeEscaped) {
    // Takes the edges of the escaped ranges, such as 0x1F, 0x7F and 0x9F, along with the single
    // code points.
    for (char32_t yes : {U'\0', U'\n', U'\x1F', U'\x7F', U'\u0085', U'\u009F', U'\u2028', U'\u2029',
                         U'\uFEFF', U'\uFFFE', U'\uFFFF'})
        EXPECT_TRUE(yamlNeedsEscape(yes)) << static_cast<unsigned>(yes);
    // Mostly direct neighbours of those edges: space follows 0x1F, '~' precedes 0x7F, U+00A0
    // follows 0x9F and U+FFFD precedes U+FFFE. The last one shows that characters beyond 0xFFFF
    // are copied, which the four-digit escape relies on. The casts are needed because C++20
    // deletes stream output of char32_t to narrow streams.
    for (char32_t no : {U'\t', U' ', U'~', U'\u00A0', U'\u00E9', U'\uFFFD', U'\U0001D11E'})
        EXPECT_FALSE(yamlNeedsEscape(no)) << static_cast<unsigned>(no);
}

// The shapes YAML 1.1 and YAML 1.2 core readers type, judged without regard to
// size or calendar, and near misses that every reader takes as text.
TEST(YamlScalarTest, KnowsWhatOtherReadersMayType) {
    // Several rows guard deliberate leniency: "0b_" and "0x_" have no real digit, "0999" is no
    // octal number, "-_" counts only thanks to its sign, and "2025-02-30T25:61:61Z" has the right
    // shape but impossible values.
    const std::vector<std::string> typed = {"",
                                            "~",
                                            "null",
                                            "NULL",
                                            "y",
                                            "N",
                                            "yes",
                                            "Off",
                                            "TRUE",
                                            "=",
                                            "<<",
                                            ".nan",
                                            ".Inf",
                                            "-.inf",
                                            "0",
                                            "-0",
                                            "+7",
                                            "007",
                                            "0999",
                                            "1_000",
                                            "99999999999999999999999",
                                            "0b_",
                                            "0b101",
                                            "0x_",
                                            "-0xFF",
                                            "0o17",
                                            "1:30",
                                            "-190:20:30",
                                            "190:20:30.15",
                                            "0:30.5",
                                            "1.",
                                            ".5",
                                            "-1.5",
                                            "1_0.0_1",
                                            "1e5",
                                            "1.0e-05",
                                            "1E+300",
                                            "-_",
                                            "2025-02-30",
                                            "0000-00-00",
                                            "1000-01-01",
                                            "9999-12-31",
                                            "2025-1-5 1:02:03",
                                            "2025-02-30T25:61:61Z",
                                            "2025-03-01t10:20:30.",
                                            "2025-03-01 10:20:30.5 -5",
                                            "2025-03-01\t10:20:30+01:00"};
    // Many rows are one step from a typed one and each must fail at its own check: "_1" lacks the
    // sign that "-_" has, "0:30" lacks the fraction of "0:30.5", "1:3:" ends on a colon without
    // digits, and "2025-03-01 10:20" stops before the seconds. "2025-3-1" would need a time after
    // it to be a timestamp.
    const std::vector<std::string> text = {"x",
                                           "yep",
                                           "nil",
                                           "==",
                                           "<",
                                           "_1",
                                           ".",
                                           "-",
                                           "+",
                                           "0x",
                                           "0b",
                                           "0b2",
                                           "0xG",
                                           "1.2.3",
                                           "1e",
                                           "1e+",
                                           "e5",
                                           "1.5x",
                                           "0:30",
                                           "1:60",
                                           "1:3:",
                                           "2025-03",
                                           "2025-3-1",
                                           "2025-03-01x",
                                           "2025-03-01T",
                                           "2025-03-01 10:20",
                                           "2025-03-01T10:20:30Z+1",
                                           "2025-03-01 10:20:30 ",
                                           "in-progress",
                                           "T-42"};
    for (const auto& t : typed) {
        EXPECT_TRUE(plainScalarMayBeTyped(t)) << t;
    }
    for (const auto& t : text) {
        EXPECT_FALSE(plainScalarMayBeTyped(t)) << t;
    }
}

// The agent tools' front-matter lines use the short escapes.
TEST(YamlScalarTest, ShortEscapesQuoteWhatYamlRequires) {
    // Raw strings show the expected output as it would stand in a document. "\x01" stays a hex
    // escape even in this style, as it has no short form, and hex digits come out in upper case
    // whatever the source used. The last row holds a colon, a hash and single quotes, which need
    // no escape between double quotes.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
        {"a\nb\tc\r", R"("a\nb\tc\r")"},
        {std::string("nul\0x", 5), R"("nul\0x")"},
        {"\x01\x7f", R"("\x01\x7F")"},
        {"\u0085\u2028\u2029\uFEFF", R"("\N\L\P\uFEFF")"},
        {"ünïcödé: # 'ok'", "\"ünïcödé: # 'ok'\""},
    };
    for (const auto& [in, quoted] : cases)
        EXPECT_EQ(yamlDoubleQuoted(in, {.shortControlEscapes = true}), quoted) << in;
}

}  // namespace
}  // namespace tessaline::platform
