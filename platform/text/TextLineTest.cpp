/*
 * Checks line splitting in both carriage return modes, the offsets that lead from one line to the
 * next, and early stopping. The expected lines are views of string literals, which live as long as
 * the program.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/TextLine.h"

namespace tessaline::platform {
namespace {

using Lines = std::vector<std::string_view>;

TEST(TextLineTest, SplitsAtLineFeedsWithOrWithoutTheCarriageReturn) {
    struct Case {
        std::string text;
        Lines endsLine;
        Lines isText;
    };
    // Each text with n line feeds must give n + 1 lines in both columns; only the CR before a line
    // end may differ between them.
    const std::vector<Case> cases{
        {"", {""}, {""}},
        {"a", {"a"}, {"a"}},
        {"a\n", {"a", ""}, {"a", ""}},
        {"\n\n", {"", "", ""}, {"", "", ""}},
        {"a\r\nb\r\n", {"a", "b", ""}, {"a\r", "b\r", ""}},
        {"a\r\nb\nc", {"a", "b", "c"}, {"a\r", "b", "c"}},
        // A CR inside a line is text either way; a CR at the very end is a
        // CR LF cut short.
        {"a\rb\r\n\r", {"a\rb", ""}, {"a\rb\r", "\r"}},
        {"\r\n", {"", ""}, {"\r", ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(splitLines(c.text), c.endsLine) << c.text;
        EXPECT_EQ(splitLines(c.text, CarriageReturn::isText), c.isText) << c.text;
    }
}

TEST(TextLineTest, LineAtGivesTheOffsetOfTheNextLine) {
    const std::string text = "---\r\nkey: v\n---";
    TextLine first = lineAt(text, 0);
    EXPECT_EQ(first.text, "---");
    // Three dashes, CR and LF make 5 bytes; the next line adds 7 more, so the third starts at 12.
    // The CR counts in the offset though it is missing from the line.
    EXPECT_EQ(first.next, 5u);
    EXPECT_FALSE(first.last);
    TextLine second = lineAt(text, first.next);
    EXPECT_EQ(second.text, "key: v");
    EXPECT_EQ(second.next, 12u);
    TextLine third = lineAt(text, second.next);
    EXPECT_EQ(third.text, "---");
    EXPECT_EQ(third.next, text.size());
    EXPECT_TRUE(third.last);
}

TEST(TextLineTest, VisitStopsWhenAsked) {
    Lines seen;
    forEachLine("a\nb\nc", [&](std::string_view line) {
        // The line is stored before the answer is given, so the "b" that stops the walk is still
        // seen.
        seen.push_back(line);
        return line != "b";
    });
    EXPECT_EQ(seen, (Lines{"a", "b"}));
}

}  // namespace
}  // namespace tessaline::platform
