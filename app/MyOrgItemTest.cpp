/*
 * Feeds literal JSON to the decoder to fix what it tolerates, such as a bad id, an unknown key or
 * a null optional, and what must throw.
 */
#include <gtest/gtest.h>

#include "app/MyOrgItem.h"

namespace tessaline::app {
namespace {

TEST(MyOrgs, KeepsReplyOrderAndAINameAndDropsItemsWithoutAUUID) {
    auto reply = platform::Json::parse(R"({"orgs": [
        {"org_id": "not-a-uuid", "name": "Bad", "slug": "bad", "role": "owner"},
        {"org_id": "11111111-1111-4111-8111-111111111111", "name": "Acme", "slug": "acme",
         "role": "member", "ai_name": "Ada", "onboarding_complete": true, "extra": 1},
        {"org_id": "22222222-2222-4222-8222-222222222222", "name": "Beta", "slug": "",
         "role": "owner", "ai_name": null}
    ]})");
    auto organizations = decodeMyOrgs(reply);
    // Fatal, because the lines below index both elements. Three items go in and the first is
    // dropped, so Acme is at index 0.
    ASSERT_EQ(organizations.size(), 2u);
    EXPECT_EQ(organizations[0].id.upper(), "11111111-1111-4111-8111-111111111111");
    EXPECT_EQ(organizations[0].name, "Acme");
    EXPECT_EQ(organizations[0].aiName, "Ada");
    EXPECT_EQ(organizations[0].onboardingComplete, true);
    EXPECT_EQ(organizations[1].slug, "");
    // An explicit null counts as no value, not as a wrong type.
    EXPECT_EQ(organizations[1].aiName, std::nullopt);
    EXPECT_EQ(organizations[1].createdAt, std::nullopt);
}

// The texts in turn lack "orgs", "slug" and "role", then give a number as name and a string as the
// optional flag: an optional key may be absent but not mistyped.
TEST(MyOrgs, AMissingOrMistypedRequiredKeyFailsTheWholeReply) {
    for (
        const char* text : {
            R"({})",
            R"({"orgs": [{"org_id": "11111111-1111-4111-8111-111111111111", "name": "A", "role": "r"}]})",
            R"({"orgs": [{"org_id": "11111111-1111-4111-8111-111111111111", "name": "A", "slug": "a"}]})",
            R"({"orgs": [{"org_id": "11111111-1111-4111-8111-111111111111", "name": 1, "slug": "a", "role": "r"}]})",
            R"({"orgs": [{"org_id": "11111111-1111-4111-8111-111111111111", "name": "A", "slug": "a", "role": "r", "onboarding_complete": "yes"}]})",
        }) {
        EXPECT_THROW(decodeMyOrgs(platform::Json::parse(text)), platform::DecodingError) << text;
    }
    // An empty list is a valid reply, unlike a missing one.
    EXPECT_TRUE(decodeMyOrgs(platform::Json::parse(R"({"orgs": []})")).empty());
}

}  // namespace
}  // namespace tessaline::app
