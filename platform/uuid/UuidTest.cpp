/*
 * Tests parsing, printing, random creation and name-based creation of identifiers. Text is parsed
 * and printed back to check both directions, and the name-based cases compare with fixed expected
 * identifiers, so a change to the hashing or the bit masks shows up.
 */
#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "platform/uuid/Uuid.h"

namespace tessaline::platform {
namespace {

TEST(UuidTest, ParsesEitherCaseAndPrintsBoth) {
    auto lower = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    auto upper = Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
    auto mixed = Uuid::parse("0F8fAd5B-d9cb-469F-a165-70867728950e");
    ASSERT_TRUE(lower && upper && mixed);
    EXPECT_EQ(*lower, *upper);
    EXPECT_EQ(*lower, *mixed);
    EXPECT_EQ(lower->upper(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(upper->lower(), "0f8fad5b-d9cb-469f-a165-70867728950e");
}

TEST(UuidTest, RefusesEverythingButTheHyphenatedForm) {
    for (const char* text : {
             "",
             "0f8fad5b-d9cb-469f-a165-70867728950",     // one digit short
             "0f8fad5b-d9cb-469f-a165-70867728950e0",   // one digit long
             "0f8fad5bd9cb469fa16570867728950e",        // no hyphens
             "{0f8fad5b-d9cb-469f-a165-70867728950e}",  // braces
             "0f8fad5b-d9cb-469f-a165_70867728950e",    // wrong separator
             "0f8fad5b-d9cb-469f-a165-70867728950g",    // not hex
             " 0f8fad5b-d9cb-469f-a165-70867728950e",   // blank
             "0f8fad5b-d9cb-469fa-165-70867728950e",    // hyphen moved
         }) {
        // The wrong separator, the non-hex digit and the moved hyphen have the right length of 36,
        // so they exercise the per-character checks; the others fail on length alone.
        EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
    }
}

TEST(UuidTest, RandomIsVersionFourAndDistinct) {
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 200; ++i) {
        Uuid uuid = Uuid::random();
        std::string text = uuid.lower();
        // Index 14 is the first digit of byte 6, which holds the version.
        EXPECT_EQ(text[14], '4') << text;
        // The first digit of byte 8 has top bits 10, leaving 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(Uuid::parse(text), uuid);
        // insert() reports false for a duplicate, and the set also exercises the hash.
        EXPECT_TRUE(seen.insert(uuid).second);
    }
}

TEST(UuidTest, NameBasedMatchesTheVersionFiveAlgorithm) {
    Uuid dns = *Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    Uuid url = *Uuid::parse("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
    EXPECT_EQ(Uuid::nameBased(dns, "python.org").lower(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
    EXPECT_EQ(Uuid::nameBased(url, "").lower(), "1b4db7eb-4057-5ddf-91e0-36dec72071f5");
    // The two namespaces differ in a single byte, yet the same name must give different
    // identifiers.
    EXPECT_NE(Uuid::nameBased(dns, "python.org"), Uuid::nameBased(url, "python.org"));
}

}  // namespace
}  // namespace tessaline::platform
