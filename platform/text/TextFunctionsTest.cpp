/*
 * Checks repair, lower-casing, prefixes and slugs against literal expectations, mostly in tables
 * of input and result. The inputs favour the places where bytes, code points and user-perceived
 * characters differ in number.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/TextFunctions.h"
#include "platform/text/Unicode.h"
#include "platform/text/Utf8.h"

namespace tessaline::platform {
namespace {

TEST(Utf8Test, ReplacesEachBadByteAndKeepsGoodText) {
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain", "plain"},
        {"ünï €𝄞", "ünï €𝄞"},
        {"\xff", r},
        {"a\xc3", "a" + r},
        {"\xc0\xaf", r + r},                  // overlong "/"
        {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
    };
    for (const auto& [in, expected] : cases) {
        EXPECT_EQ(replaceInvalidUtf8(in), expected);
        // Repair changes a text exactly when it has a broken byte, so the same table also settles
        // what isValidUtf8 must answer.
        EXPECT_EQ(platform::isValidUtf8(in), in == expected);
    }
}

TEST(TextFunctionsTest, LowerCasesBeyondAscii) {
    // The last sigma of the word becomes σ, not the final form ς, because the mapping ignores the
    // neighbouring letters.
    EXPECT_EQ(platform::toLowerSimple("MiXeD ÀÉÎ ΣΑΣ Ǆ"), "mixed àéî σασ ǆ");
}

TEST(TextFunctionsTest, PrefixCountsUserPerceivedCharacters) {
    // "e" + combining acute is one character; a flag is one character.
    const std::string text = "e\u0301\U0001F1E9\U0001F1EAabc";
    EXPECT_EQ(prefixCharacters(text, 1), "e\u0301");
    EXPECT_EQ(prefixCharacters(text, 2), "e\u0301\U0001F1E9\U0001F1EA");
    EXPECT_EQ(prefixCharacters(text, 3), "e\u0301\U0001F1E9\U0001F1EAa");
    // A count beyond the end gives the whole text.
    EXPECT_EQ(prefixCharacters(text, 100), text);
    EXPECT_EQ(prefixCharacters(text, 0), "");
    EXPECT_EQ(prefixCharacters("", 5), "");
}

TEST(TextFunctionsTest, TitleSlugKeepsLettersNumbersAndHyphens) {
    // Hyphens are not merged: in "a - b" the blank, the hyphen and the blank each give one. A tab
    // is dropped, as only U+0020 becomes a hyphen.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Plan Q3 review", "plan-q3-review"},
        {"Hello, World!", "hello-world"},
        {"!!!", ""},
        {"Café Zürich ½", "café-zürich-½"},
        {"a - b", "a---b"},
        {"../etc/passwd", "etcpasswd"},
        {"tab\there", "tabhere"},
    };
    for (const auto& [title, slug] : cases)
        EXPECT_EQ(titleSlug(title), slug) << title;
}
}  // namespace
}  // namespace tessaline::platform
