#include <gtest/gtest.h>

#include "platform/text/Unicode.h"

namespace tessaline::platform {
namespace {

TEST(UnicodeTest, CanonicalEquivalence) {
    const std::string precomposed = "caf\xC3\xA9";  // é as one code point
    const std::string decomposed = "cafe\xCC\x81";  // e + combining acute
    EXPECT_TRUE(canonicallyEqual(precomposed, decomposed));
    EXPECT_EQ(toNFC(decomposed), precomposed);
    EXPECT_FALSE(canonicallyEqual(precomposed, "cafe"));
    EXPECT_FALSE(canonicallyEqual("A", "a"));
    // Compatibility forms are not canonical: the "fi" ligature stays itself.
    EXPECT_FALSE(canonicallyEqual("\xEF\xAC\x81", "fi"));
    // Combining marks in either canonical order, and Hangul syllables against
    // their jamo, are the same text.
    EXPECT_TRUE(canonicallyEqual("q\xCC\x87\xCC\xA3", "q\xCC\xA3\xCC\x87"));
    EXPECT_TRUE(canonicallyEqual("\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1"));
}

TEST(UnicodeTest, InvalidUtf8IsLeftAlone) {
    const std::string broken = "ab\xC3";
    EXPECT_FALSE(isValidUtf8(broken));
    EXPECT_EQ(toNFC(broken), broken);
    EXPECT_TRUE(canonicallyEqual(broken, broken));
    EXPECT_TRUE(isValidUtf8("plain"));
    EXPECT_TRUE(isValidUtf8("caf\xC3\xA9"));
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"})
        EXPECT_FALSE(isValidUtf8(bad)) << bad;
}

}  // namespace
}  // namespace tessaline::platform
