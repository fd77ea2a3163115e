/*
 * Checks how sync-state replies are read from JSON and written back. Replies are put together as
 * text: a shared head with the four required keys, then the optional keys a test needs, then the
 * closing brackets. Good texts go through a round trip or are decoded and inspected field by
 * field. Bad texts must fail as a whole, with an error kind and a key path that lead to the exact
 * value.
 */
#include <gtest/gtest.h>

#include "core/model/SyncStateResponse.h"
#include "testing/support/ModelTesting.h"

namespace tessaline::core {
namespace {

using platform::DecodingError;
using testsupport::expectDecodingFailure;
using testsupport::expectRoundTrip;
using Kind = DecodingError::Kind;

// Left without its closing brace so that a test can append further keys. Every text built on it
// must add the final "}", as kHead + "}" does for the smallest valid reply.
const std::string kHead =
    R"({"mode":"snapshot","latest_seq":42,"has_more":false,"needs_full_sync":false)";
// Also left open, so optional keys can follow. It holds the five keys an entry needs, and its
// operation is a made-up word because operations are kept as free text.
const std::string kEntry =
    R"({"seq":7,"operation":"teleport","item_id":"0F8FAD5B-D9CB-469F-A165-70867728950E",
    "space_type":"unit","space_id":"0F8FAD5B-D9CB-469F-A165-70867728950E")";

TEST(SyncStateResponseTest, MinimalReplyAndAbsentVersusEmptyLists) {
    expectRoundTrip<SyncStateResponse>(kHead + "}");
    // An explicit null reads the same as a missing key, and the unknown key "x" is ignored rather
    // than refused.
    auto absent =
        SyncStateResponse::fromJson(platform::parseJson(kHead + R"(,"page_cursor":null,"x":1})"));
    EXPECT_FALSE(absent.spaces || absent.content || absent.changes || absent.pageCursor ||
                 absent.org);
    // An empty list must stay present after decoding. Otherwise a reply that says "there are no
    // spaces" could not be told from one that says nothing about spaces.
    auto empty =
        SyncStateResponse::fromJson(platform::parseJson(kHead + R"(,"spaces":[],"changes":[]})"));
    ASSERT_TRUE(empty.spaces && empty.changes);
    EXPECT_TRUE(empty.spaces->empty());
    expectRoundTrip<SyncStateResponse>(kHead + R"(,"spaces":[],"changes":[]})");
}

TEST(SyncStateResponseTest, FullReplyRoundTrips) {
    // Fills the optional parts together, including the optional keys of a change entry, so a key
    // that is read but not written, or the reverse, shows up here.
    expectRoundTrip<SyncStateResponse>(
        kHead + R"(,
        "org":{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"Acme","slug":"acme"},
        "member":{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","role":"admin","username":"a","scope_code":"A"},
        "spaces":[{"space_type":"unit","space_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","space_name":"G","permission":"edit"}],
        "content":[{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","content_id":"TSK-GRO-000001","type_key":"task",
                    "title":"T","space_type":"unit","space_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","version":1}],
        "attachments":[{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","content_item_id":"0F8FAD5B-D9CB-469F-A165-70867728950E",
                        "filename":"f","storage_path":"p"}],
        "permissions":[{"space_type":"unit","space_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","type_key":"task","min_write":"edit"}],
        "registry":{"content_types":[]},
        "pinned_types":[{"type_key":"task","sort_order":0,"is_org_wide":false}],
        "page_cursor":"abc","next_since_seq":43,
        "onboarding":{"status":"in_progress","role":"lead","steps_completed":2,"steps_total":5,"post_onboarding_interactions":0},
        "changes":[)" +
        kEntry +
        R"(,"old_space_type":"project","old_space_id":"0F8FAD5B-D9CB-469F-A165-70867728950E",
                    "changed_at":"2024-01-02T03:04:05.678Z"}]})");
}

TEST(SyncStateResponseTest, OneBadValueAnywhereFailsTheReply) {
    struct Case {
        std::string json;
        Kind kind;
        std::string path;
    };
    // The first three cases tell apart a missing key, a null and a wrong type: "1" in quotes is
    // not accepted as the number 1. The others fail inside nested values, where the path carries
    // the zero-based list index. In "changes[1].space_id" the entry at index 0 is good and the
    // second one lacks its space_id, yet the whole reply is refused.
    const Case cases[] = {
        {R"({"mode":"m","latest_seq":1,"has_more":false})", Kind::keyNotFound, "needs_full_sync"},
        {R"({"mode":"m","latest_seq":1,"has_more":null,"needs_full_sync":false})",
         Kind::valueNotFound, "has_more"},
        {R"({"mode":"m","latest_seq":"1","has_more":false,"needs_full_sync":false})",
         Kind::typeMismatch, "latest_seq"},
        {kHead + R"(,"changes":[)" + kEntry + R"(},{"seq":8,"operation":"update",
            "item_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","space_type":"unit"}]})",
         Kind::keyNotFound, "changes[1].space_id"},
        {kHead + R"(,"changes":[{"seq":8,"operation":"update","item_id":"nope","space_type":"unit",
            "space_id":"0F8FAD5B-D9CB-469F-A165-70867728950E"}]})",
         Kind::dataCorrupted, "changes[0].item_id"},
        {kHead +
             R"(,"onboarding":{"status":"s","role":"r","steps_completed":1,"post_onboarding_interactions":0}})",
         Kind::keyNotFound, "onboarding.steps_total"},
        {kHead +
             R"(,"spaces":[{"space_type":"unit","space_id":"abc","space_name":"G","permission":"e"}]})",
         Kind::dataCorrupted, "spaces[0].space_id"},
        {kHead + R"(,"content":[{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E"}]})",
         Kind::keyNotFound, "content[0].content_id"},
    };
    for (const auto& c : cases)
        expectDecodingFailure<SyncStateResponse>(c.json, c.kind, c.path);
}

TEST(SyncStateResponseTest, ChangeEntryKeepsUnknownOperationsAndOptionalFields) {
    // The operation "teleport" must come through unchanged, while the extra key "junk" is dropped
    // on decoding and so cannot reappear in the written JSON.
    auto reply = SyncStateResponse::fromJson(
        platform::parseJson(kHead + R"(,"changes":[)" + kEntry + R"(,"junk":true}]})"));
    ASSERT_EQ(reply.changes->size(), 1U);
    const auto& entry = reply.changes->front();
    EXPECT_EQ(entry.operation, "teleport");
    EXPECT_FALSE(entry.oldSpaceType || entry.oldSpaceId || entry.changedAt);
    EXPECT_FALSE(reply.toJson()["changes"][0].contains("junk"));
    auto onboarding = OnboardingInfo::fromJson(platform::parseJson(
        R"({"status":"s","role":"r","steps_completed":1,"steps_total":3,"post_onboarding_interactions":0})"));
    EXPECT_FALSE(onboarding.currentStep.has_value());
}

}  // namespace
}  // namespace tessaline::core
