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
}

TEST(UnicodeTest, InvalidUtf8IsLeftAlone) {
    const std::string broken = "ab\xC3";
    EXPECT_FALSE(isValidUtf8(broken));
    EXPECT_EQ(toNFC(broken), broken);
    EXPECT_TRUE(canonicallyEqual(broken, broken));
    EXPECT_TRUE(isValidUtf8("plain"));
    EXPECT_TRUE(isValidUtf8("caf\xC3\xA9"));
}

}  // namespace
}  // namespace tessaline::platform
