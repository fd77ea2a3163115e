// Organisation, members and profiles.
#include <gtest/gtest.h>

#include "core/model/OrgMember.h"
#include "core/model/Organization.h"
#include "core/model/Profile.h"
#include "core/model/TeamMember.h"
#include "testing/support/ModelTesting.h"

namespace tessaline::core {
namespace {

using platform::DecodingError;
using testsupport::expectDecodingFailure;
using testsupport::expectRoundTrip;
using Kind = DecodingError::Kind;

// Upper case matters: ids are written in upper case, so a lower-case one would not come back as
// the same text in a round trip.
const char* kUuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";

TEST(OrganizationTest, OptionalFlagsHaveThreeStates) {
    // Left without its closing brace so that each case can append its own keys and then close the
    // object. The std::string wrapper is needed because two character pointers cannot be joined
    // with +.
    const std::string base = std::string(R"({"id":")") + kUuid + R"(","name":"Acme","slug":"acme")";
    expectRoundTrip<Organization>(base + "}");
    expectRoundTrip<Organization>(
        base +
        R"(,"ai_name":"Ada","onboarding_complete":false,"created_at":"2024-01-02T03:04:05.678Z"})");
    // null under an optional key reads the same as a missing key.
    EXPECT_FALSE(
        Organization::fromJson(platform::parseJson(base + R"(,"onboarding_complete":null})"))
            .onboardingComplete.has_value());
    // Comparing the optional with false also proves that it holds a value, since an empty optional
    // is not equal to false.
    EXPECT_EQ(Organization::fromJson(platform::parseJson(base + R"(,"onboarding_complete":false})"))
                  .onboardingComplete,
              false);
    // The number 0 is not taken as false; flags accept JSON booleans alone.
    expectDecodingFailure<Organization>(base + R"(,"onboarding_complete":0})", Kind::typeMismatch,
                                        "onboarding_complete");
}

TEST(OrganizationTest, OrgMember) {
    const std::string base = std::string(R"({"id":")") + kUuid +
                             R"(","role":"admin","username":"ada","scope_code":"ADA")";
    expectRoundTrip<OrgMember>(base + "}");
    expectRoundTrip<OrgMember>(
        base + R"(,"user_id":")" + kUuid + R"(","org_id":")" + kUuid +
        R"(","display_name":"Ada L","title":"CTO","joined_at":"2024-01-02T03:04:05.678Z","is_active":true})");
    // Built from scratch rather than from base, because base already carries the scope_code that
    // has to be missing here.
    expectDecodingFailure<OrgMember>(
        std::string(R"({"id":")") + kUuid + R"(","role":"admin","username":"ada"})",
        Kind::keyNotFound, "scope_code");
    // Both values are strings, so the JSON type is right and the content is at fault: that gives
    // dataCorrupted, where a wrong JSON type gives typeMismatch.
    expectDecodingFailure<OrgMember>(base + R"(,"user_id":"abc"})", Kind::dataCorrupted, "user_id");
    expectDecodingFailure<OrgMember>(base + R"(,"joined_at":"last week"})", Kind::dataCorrupted,
                                     "joined_at");
}

TEST(OrganizationTest, TeamMemberKeepsServiceTextUnparsed) {
    // The same "abc" and "last week" that OrgMember rejects pass here, because TeamMember keeps
    // user_id and joined_at as plain text. The role is free text too, so an unknown word survives
    // unchanged.
    const std::string member =
        std::string(R"({"id":")") + kUuid +
        R"(","user_id":"abc","username":"bo","role":"owner-ish","joined_at":"last week",
        "is_active":true,"spaces":[{"space_type":"unit","space_name":"Growth","permission":"edit"}]})";
    expectRoundTrip<TeamMember>(member);
    expectRoundTrip<TeamMember>(
        std::string(R"({"id":")") + kUuid +
        R"(","user_id":"u","username":"bo","role":"r","is_active":false,"spaces":[]})");
    // is_active is required for a team member, although it is optional in OrgMember.
    const std::string noActive = std::string(R"({"id":")") + kUuid +
                                 R"(","user_id":"u","username":"bo","role":"r","spaces":[]})";
    expectDecodingFailure<TeamMember>(noActive, Kind::keyNotFound, "is_active");
    // An empty spaces list is accepted above, but leaving the key out is an error.
    const std::string noSpaces = std::string(R"({"id":")") + kUuid +
                                 R"(","user_id":"u","username":"bo","role":"r","is_active":true})";
    expectDecodingFailure<TeamMember>(noSpaces, Kind::keyNotFound, "spaces");
    // The first space is complete and the second lacks permission. Indexes in the error path count
    // from zero, hence spaces[1], and one bad element fails the whole member.
    const std::string badSpace = std::string(R"({"id":")") + kUuid +
                                 R"(","user_id":"u","username":"bo","role":"r","is_active":true,
        "spaces":[{"space_type":"unit","space_name":"G","permission":"edit"},{"space_type":"unit","space_name":"G"}]})";
    expectDecodingFailure<TeamMember>(badSpace, Kind::keyNotFound, "spaces[1].permission");
}

TEST(OrganizationTest, Profile) {
    expectRoundTrip<Profile>(std::string(R"({"id":")") + kUuid + R"("})");
    expectRoundTrip<Profile>(std::string(R"({"id":")") + kUuid +
                             R"(","display_name":"A","avatar_url":"x"})");
    // Only the id is required in a profile, so this fails even though display_name is given.
    expectDecodingFailure<Profile>(R"({"display_name":"A"})", Kind::keyNotFound, "id");
}

}  // namespace
}  // namespace tessaline::core
