/*
 * Checks the UTF-8 layer from single sequences up to whole clusters, then lower-casing and code
 * point classes. The cases sit at the edges: broken sequences, the word-sized ASCII steps, and the
 * first or last members of a range. The small helper `characters` gathers what forEachCharacter
 * visits so that results can be compared as lists.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/Utf8.h"

namespace tessaline::platform {
namespace {

TEST(Utf8Test, DecodesEachSequenceAndTakesABrokenByteAlone) {
    struct Case {
        std::string text;
        char32_t codepoint;
        std::size_t length;
        bool broken;
    };
    // Every broken case expects length 1, even where more bytes follow, because only the first
    // byte is given up.
    const std::vector<Case> cases{
        {"a", U'a', 1, false},
        {"\xC3\xA9x", 0xE9, 2, false},
        {"\xE2\x82\xAC", 0x20AC, 3, false},
        {"\xF0\x9D\x84\x9E", 0x1D11E, 4, false},
        {"\xFF", 0xFFFD, 1, true},
        {"\xC3", 0xFFFD, 1, true},              // cut short
        {"\xC0\xAF", 0xFFFD, 1, true},          // overlong "/"
        {"\xED\xA0\x80", 0xFFFD, 1, true},      // surrogate
        {"\xF4\x90\x80\x80", 0xFFFD, 1, true},  // above U+10FFFF
        {"\x80", 0xFFFD, 1, true},              // lone continuation byte
    };
    for (const auto& c : cases) {
        Utf8Char decoded = decodeUtf8(c.text);
        EXPECT_EQ(decoded.codepoint, c.codepoint) << c.text;
        EXPECT_EQ(decoded.length, c.length) << c.text;
        EXPECT_EQ(decoded.broken, c.broken) << c.text;
    }
    std::string out;
    appendUtf8(out, 0x1D11E);
    appendUtf8(out, U'a');
    // The literal is split because 'a' is a hex digit and would otherwise be read as part of the
    // \x9E escape.
    EXPECT_EQ(out,
              "\xF0\x9D\x84\x9E"
              "a");
}

TEST(Utf8Test, AsciiPrefixStopsAtTheFirstOtherByte) {
    EXPECT_EQ(asciiPrefixLength(""), 0u);
    // Sixteen bytes are two full words, leaving nothing for the byte loop.
    EXPECT_EQ(asciiPrefixLength("abcdefghijklmnop"), 16u);
    // The first word passes whole; the remaining seven bytes are too few for another, so the byte
    // loop finds the stop at 10.
    EXPECT_EQ(asciiPrefixLength("abcdefghij\xC3\xA9klm"), 10u);
    EXPECT_EQ(asciiPrefixLength("abc\xFF"), 3u);
    EXPECT_TRUE(isAscii("plain text, long enough for a word at a time"));
    EXPECT_FALSE(isAscii("plain text, long enough for a word at a time\xC3\xA9"));
}

std::vector<std::string> characters(std::string_view text, BrokenBytes broken) {
    std::vector<std::string> out;
    forEachCharacter(text, broken, [&](std::string_view character) {
        // Each view is copied into a string of its own, so the list stays valid after the text is
        // gone.
        out.emplace_back(character);
        return true;
    });
    return out;
}

TEST(Utf8Test, SplitsIntoUserPerceivedCharacters) {
    using V = std::vector<std::string>;
    const BrokenBytes either[] = {BrokenBytes::asReplacement, BrokenBytes::alone};
    // These texts hold no broken byte, so both modes must split them alike.
    for (BrokenBytes broken : either) {
        EXPECT_EQ(characters("", broken), V{});
        EXPECT_EQ(characters("ab", broken), (V{"a", "b"}));
        // A letter with its combining mark, a flag, a family joined by ZWJ.
        EXPECT_EQ(characters("e\u0301\U0001F1E9\U0001F1EA\U0001F468\u200D\U0001F469x", broken),
                  (V{"e\u0301", "\U0001F1E9\U0001F1EA", "\U0001F468\u200D\U0001F469", "x"}));
        // Three regional indicators: a pair, then one alone.
        EXPECT_EQ(characters("\U0001F1E9\U0001F1EA\U0001F1EB", broken),
                  (V{"\U0001F1E9\U0001F1EA", "\U0001F1EB"}));
        // CR LF is one character, but the second line feed starts another.
        EXPECT_EQ(characters("\r\n\n", broken), (V{"\r\n", "\n"}));
    }
    // A broken byte followed by a combining mark: joined as U+FFFD would be,
    // or a character of its own.
    EXPECT_EQ(characters("a\xFF\u0301\xFF", BrokenBytes::asReplacement),
              (V{"a", "\xFF\u0301", "\xFF"}));
    // The break is forced on both sides of the broken byte, which leaves the combining mark as a
    // character without a base.
    EXPECT_EQ(characters("a\xFF\u0301\xFF", BrokenBytes::alone),
              (V{"a", "\xFF", "\u0301", "\xFF"}));

    std::vector<std::string> seen;
    forEachCharacter("abc", BrokenBytes::alone, [&](std::string_view character) {
        seen.emplace_back(character);
        // The second visit stores "b" and then returns false, so "c" is never visited.
        return seen.size() < 2;
    });
    EXPECT_EQ(seen, (V{"a", "b"}));
}

TEST(Utf8Test, LowerCasesCodePointByCodePoint) {
    // The closing symbols are the direct neighbours of A to Z and a to z in ASCII, where a range
    // test off by one would show.
    const std::string ascii = "MiXeD Case Text Longer Than A Word, 0-9 @[`{";
    EXPECT_EQ(toLowerSimple(ascii), "mixed case text longer than a word, 0-9 @[`{");
    // The titlecase ǅ and the capital Ǆ share one lower-case form.
    EXPECT_EQ(toLowerSimple("MiXeD ÀÉÎ ΣΑΣ Ǆ ǅ"), "mixed àéî σασ ǆ ǆ");
    EXPECT_EQ(toLowerFull("MiXeD ÀÉÎ ΣΑΣ Ǆ ǅ"), "mixed àéî σασ ǆ ǆ");
    // The one place the full mapping writes more than one code point.
    EXPECT_EQ(toLowerSimple("\u0130STANBUL"), "istanbul");
    // The dot survives as a combining mark here, while the simple mapping above loses it.
    EXPECT_EQ(toLowerFull("\u0130STANBUL"), "i\u0307stanbul");
    EXPECT_EQ(toLowerSimple("A\xFF"
                            "B"),
              "a\uFFFD"
              "b");
    EXPECT_EQ(toLowerFull("A\xC3"), "a\uFFFD");
}

TEST(Utf8Test, ClassifiesLettersAndNumbers) {
    for (char32_t yes : {U'a', U'Z', U'7', U'é', U'ǅ', U'ʰ', U'中', U'٣', U'Ⅻ', U'½'})
        EXPECT_TRUE(isLetterOrNumber(yes)) << static_cast<unsigned>(yes);
    // The accent is a mark and the circled and squared letters are symbols, so none counts as a
    // letter by category.
    for (char32_t no : {U' ', U'-', U'_', U'\u0301', U'€', U'Ⓐ', U'\U0001F170', U'\uFFFD'})
        EXPECT_FALSE(isLetterOrNumber(no)) << static_cast<unsigned>(no);
    for (char32_t yes : {U'Ⓐ', U'ⓩ', U'\U0001F130', U'\U0001F150', U'\U0001F189'})
        EXPECT_TRUE(isLatinLetterSymbol(yes)) << static_cast<unsigned>(yes);
    // U+24B5, U+24EA and U+1F18A lie just outside the accepted ranges.
    for (char32_t no : {U'a', U'①', U'\U0001F18A', U'\u24B5', U'\u24EA'})
        EXPECT_FALSE(isLatinLetterSymbol(no)) << static_cast<unsigned>(no);
}

}  // namespace
}  // namespace tessaline::platform
