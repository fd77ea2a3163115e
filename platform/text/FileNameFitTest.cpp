/*
 * Checks name fitting at and around the byte limit, with characters of one to four bytes and a
 * combining sequence. A table of cases uses the default limit of 255, one further check passes its
 * own limit, and a second test covers tails that are too long.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/text/FileNameFit.h"

namespace tessaline::platform {
namespace {

// Repeats a piece count times, so lengths in bytes are count times the size of the piece.
std::string times(std::size_t count, std::string_view piece) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

TEST(FitFileName, CutsTheStemOnAWholeCharacterAndKeepsTheTail) {
    struct Case {
        std::string stem;
        std::string tail;
        std::string expected;
    };
    const std::string e = "\xC3\xA9";             // é, two bytes
    const std::string cjk = "\xE6\x97\xA5";       // 日, three bytes
    const std::string face = "\xF0\x9F\x98\x80";  // 😀, four bytes
    const std::string accent = "e\xCC\x81";       // e + combining acute: one character
    // The tail _conflict.md takes 12 bytes, leaving 243 for the stem: 243 letters stay whole,
    // while 244 lose one.
    const std::vector<Case> cases = {
        {"notes", "_conflict.md", "notes_conflict.md"},
        {times(243, "a"), "_conflict.md", times(243, "a") + "_conflict.md"},
        {times(244, "a"), "_conflict.md", times(243, "a") + "_conflict.md"},
        {times(255, "a"), "", times(255, "a")},
        {times(256, "a"), "", times(255, "a")},
        {"", times(255, "t"), times(255, "t")},
        {times(5, "a"), times(255, "t"), times(255, "t")},
        // 244 bytes of room: the multi-byte character that would be split goes.
        {"a" + times(122, e), "_conflict.md", "a" + times(121, e) + "_conflict.md"},
        {times(122, e), "_conflict.md", times(121, e) + "_conflict.md"},
        {times(81, cjk), "_conflict.md", times(81, cjk) + "_conflict.md"},
        {"a" + times(81, cjk), "_conflict.md", "a" + times(80, cjk) + "_conflict.md"},
        {"ab" + times(81, cjk), "_conflict.md", "ab" + times(80, cjk) + "_conflict.md"},
        {times(61, face), "_conflict.md", times(60, face) + "_conflict.md"},
        {times(81, accent), "_conflict.md", times(81, accent) + "_conflict.md"},
        {"a" + times(81, accent), "_conflict.md", "a" + times(80, accent) + "_conflict.md"},
    };
    // The sizes are printed on failure because the long names are hard to tell apart.
    for (const Case& test : cases) {
        const std::string fitted = fitFileName(test.stem, test.tail);
        EXPECT_EQ(fitted, test.expected) << test.stem.size() << " + " << test.tail.size();
        EXPECT_LE(fitted.size(), kMaxFileNameBytes);
    }
    // The tail has 14 bytes, so a limit of 16 leaves two for the stem, "re".
    EXPECT_EQ(fitFileName("report", ".quarantine.md", 16), "re.quarantine.md");
}

TEST(FitFileName, RefusesATailThatAloneIsTooLong) {
    // One byte over the limit is enough to throw, even if the stem is empty, as in the second
    // check.
    EXPECT_THROW(fitFileName("a", times(256, "t")), std::length_error);
    EXPECT_THROW(fitFileName("", "tail", 3), std::length_error);
}

}  // namespace
}  // namespace tessaline::platform
