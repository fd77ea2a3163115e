// Spaces, permissions and the content-type registry.
#include <gtest/gtest.h>

#include "core/model/ContentTypePermission.h"
#include "core/model/PinnedContentType.h"
#include "core/model/RegistryData.h"
#include "core/model/Space.h"
#include "core/model/SpaceMember.h"
#include "testing/support/ModelTesting.h"

namespace tessaline::core {
namespace {

using platform::DecodingError;
using testsupport::expectDecodingFailure;
using testsupport::expectRoundTrip;
using Kind = DecodingError::Kind;

// An open object, closed by each case after its extra keys. Its lower-case id is deliberate input
// for the upper-case check below and makes it unfit for a plain round trip.
const std::string kSpace =
    R"({"space_type":"unit","space_id":"0f8fad5b-d9cb-469f-a165-70867728950e",
    "space_name":"Growth","permission":"edit")";

TEST(SpaceTest, MinimalSpaceWritesUpperCaseIdAndFourKeys) {
    // Adds a key Space does not know and a null slug. Neither may cause a failure, and neither may
    // appear in the output.
    Space space = Space::fromJson(platform::parseJson(kSpace + R"(,"org_id":"x","slug":null})"));
    EXPECT_EQ(space.id().lower(), "0f8fad5b-d9cb-469f-a165-70867728950e");
    // Compares against the exact object, so a stray "slug":null or a leftover org_id would fail
    // the test, as would an id still in lower case.
    EXPECT_EQ(space.toJson(), platform::parseJson(R"({"space_type":"unit",
        "space_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","space_name":"Growth","permission":"edit"})"));
    // All optional keys are present here, and "weird-word" shows that permission is carried
    // through as text without being checked against known values.
    expectRoundTrip<Space>(
        R"({"space_type":"project","space_id":"0F8FAD5B-D9CB-469F-A165-70867728950E",
        "space_name":"X","permission":"weird-word","slug":"x","scope_code":"X","is_root":false})");
}

TEST(SpaceTest, MalformedValuesFail) {
    struct Case {
        std::string json;
        Kind kind;
        std::string path;
    };
    // One case for each kind of failure: a number where a boolean belongs, a string that is not a
    // UUID, and a missing key. The path names the key at fault.
    const Case cases[] = {
        {kSpace + R"(,"is_root":1})", Kind::typeMismatch, "is_root"},
        {R"({"space_type":"unit","space_id":"abc","space_name":"G","permission":"edit"})",
         Kind::dataCorrupted, "space_id"},
        {R"({"space_type":"unit","space_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","space_name":"G"})",
         Kind::keyNotFound, "permission"},
    };
    // A failure is also expected to report its kind and path, so a case cannot pass by failing for
    // some other reason.
    for (const auto& c : cases)
        expectDecodingFailure<Space>(c.json, c.kind, c.path);
    expectRoundTrip<ContentTypePermission>(R"({"space_type":"unit",
        "space_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","type_key":"task","min_write":"edit"})");
    // The same object as the round trip above without min_write, which shows that this key alone
    // causes the failure.
    expectDecodingFailure<ContentTypePermission>(R"({"space_type":"unit",
        "space_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","type_key":"task"})",
                                                 Kind::keyNotFound, "min_write");
    expectRoundTrip<SpaceMember>(
        R"({"user_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","space_type":"unit",
        "space_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","permission":"view"})");
}

TEST(SpaceTest, Registry) {
    // With no keys at all both lists are absent; the next case has both present and empty. Each
    // has to come back as it was, so neither may turn into the other.
    expectRoundTrip<RegistryData>("{}");
    expectRoundTrip<RegistryData>(R"({"content_types":[],"capabilities":[]})");
    // The first type has only its required keys, the second adds the optional ones. Free JSON
    // keeps its inner shape, including 2.5 and the null inside field_definitions, and a
    // capability's space_id is plain text, so "not-a-uuid" is accepted.
    expectRoundTrip<RegistryData>(R"({"content_types":[
        {"type_key":"task","type_code":"TSK","display_name":"Task"},
        {"type_key":"okr","type_code":"OKR","display_name":"OKR","icon":"target","statuses":[],
         "groups":["a","b"],"schema":{"type":"object","n":[1,2.5]},"field_definitions":[{"k":null}]}],
      "capabilities":[{"cap_type":"agent","slug":"s","display_name":"S","space_id":"not-a-uuid",
         "space_type":"unit","is_active":true,"sort_order":3,"description":"d","definition":"def"}]})");
    // JSON null under a free value makes the field absent, not a null value.
    auto type = ContentTypeDefinition::fromJson(platform::parseJson(
        R"({"type_key":"t","type_code":"T","display_name":"T","schema":null,"statuses":null})"));
    EXPECT_FALSE(type.schema.has_value());
    EXPECT_FALSE(type.statuses.has_value());
    expectDecodingFailure<ContentTypeDefinition>(R"({"type_key":"t","display_name":"T"})",
                                                 Kind::keyNotFound, "type_code");
    // The path joins the list key, the zero-based index and the inner key, which leads straight to
    // the faulty element.
    expectDecodingFailure<RegistryData>(R"({"capabilities":[{"cap_type":"a","display_name":"A"}]})",
                                        Kind::keyNotFound, "capabilities[0].slug");
    // 1.5 is a number, so the type matches, but it is not whole: the result is dataCorrupted
    // instead of a value rounded to 1 or 2.
    expectDecodingFailure<RegistryData>(
        R"({"capabilities":[{"cap_type":"a","slug":"s","display_name":"A","sort_order":1.5}]})",
        Kind::dataCorrupted, "capabilities[0].sort_order");
    expectRoundTrip<PinnedContentType>(R"({"type_key":"task","sort_order":1,"is_org_wide":true})");
    expectDecodingFailure<PinnedContentType>(R"({"type_key":"task","sort_order":1})",
                                             Kind::keyNotFound, "is_org_wide");
}

}  // namespace
}  // namespace tessaline::core
