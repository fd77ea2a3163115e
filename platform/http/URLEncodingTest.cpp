/*
 * Checks the URL helpers against literal expected strings, and queries also by a round trip
 * through encodeQuery and decodeQuery. The cases centre on separators inside data, broken escapes
 * and doubled or absent slashes.
 */
#include <gtest/gtest.h>

#include "platform/http/URLEncoding.h"

namespace tessaline::platform {
namespace {

TEST(URLEncoding, QueryItemsKeepOrderAndSurviveAsOneItemEach) {
    std::vector<QueryItem> items = {
        {"org_id", "ABC"},      {"q", "a&b=c+d #e/f?g"}, {"empty", ""},
        {"bare", std::nullopt}, {"na me", "ü~._-"},
    };
    std::string query = encodeQuery(items);
    EXPECT_EQ(query, "org_id=ABC&q=a%26b%3Dc%2Bd%20%23e%2Ff%3Fg&empty=&bare&na%20me=%C3%BC~._-");
    // The round trip also tells "empty", whose value is "", from "bare", which has none.
    EXPECT_EQ(decodeQuery(query), items);
    EXPECT_EQ(encodeQuery({}), "");
    EXPECT_TRUE(decodeQuery("").empty());
}

TEST(URLEncoding, PercentDecodeKeepsMalformedEscapes) {
    EXPECT_EQ(percentDecode("a%2"), "a%2");
    // The first "%" is copied alone and scanning resumes at the next character, so the valid "%41"
    // after it still decodes to "A".
    EXPECT_EQ(percentDecode("%zz%41"), "%zzA");
    EXPECT_EQ(percentDecode("a+b"), "a+b");
}

TEST(URLEncoding, AppendPathJoinsWithOneSlashAndKeepsInnerSlashes) {
    struct Case {
        const char* base;
        const char* path;
        const char* expected;
    } cases[] = {
        {"http://h/functions/v1", "sync-state", "http://h/functions/v1/sync-state"},
        {"http://h/functions/v1/", "sync-state", "http://h/functions/v1/sync-state"},
        {"http://h/functions/v1", "/members", "http://h/functions/v1/members"},
        {"http://h/functions/v1", "attachment-url/AB-12",
         "http://h/functions/v1/attachment-url/AB-12"},
        {"http://h/f", "a b?c#d", "http://h/f/a%20b%3Fc%23d"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(appendPath(c.base, c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace tessaline::platform
