/*
 * Drives ContentAPI against a fake cloud and checks both the exact bytes sent and what comes back.
 * A test either lets the fake cloud act on its own stored items or scripts a canned reply for an
 * endpoint, which then answers in place of that logic. The fixture builds the API on the shared
 * client and adds one space, so tests can create items at once. Together the tests fix the wire
 * format, the version counting and the split between APIError, DecodingError and EncodingError.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "api/ContentAPI.h"
#include "testing/support/APITesting.h"

namespace tessaline::api {
namespace {

using platform::Json;
using testsupport::CannedReply;

// The same id in both cases: tests parse the lower-case form and expect the upper-case one on the
// wire.
const auto kSpaceLower = "0f8fad5b-d9cb-469f-a165-70867728950e";
const auto kSpaceUpper = "0F8FAD5B-D9CB-469F-A165-70867728950E";

class ContentAPITest : public APITest {
  protected:
    // Base class members are built first, so client and cloud already exist when these two
    // initializers use them.
    ContentAPI api{client};
    core::Space space = cloud.addSpace("unit", "Growth");
};

TEST_F(ContentAPITest, UpsertWritesItemsInOrderWithOnlyTheKeysThatHoldValues) {
    using namespace std::chrono;
    auto orgId = *platform::Uuid::parse(kSpaceLower);  // any lower-case id
    auto idempotency = *platform::Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    // Only the required fields are set, so this item shows which keys are sent at the least: four
    // of them.
    ContentUpsertItem bare{std::nullopt, std::nullopt, "unit", *platform::Uuid::parse(kSpaceLower),
                           "task",       "Bare"};
    ContentUpsertItem update = bare;
    update.id = *platform::Uuid::parse("11111111-2222-4333-8444-555555555555");
    update.expectedVersion = 4;
    update.title = "Full";
    update.status = "todo";
    update.priority = "high";
    update.assignedTo = *platform::Uuid::parse("99999999-2222-4333-8444-555555555555");
    update.body = "Body";
    // Covers an integer, a fraction and a nested array. The integer must go out as 3, not 3.0, and
    // the keys are sent sorted, so tags comes before x.
    update.metadata =
        core::Metadata{{"n", 3}, {"x", 1.5}, {"tags", core::AnyCodableValue::Array{"a"}}};
    // The extra 750 milliseconds must vanish: the expected due_date is 2025-03-14T09:00:00Z, in
    // whole seconds.
    update.dueDate = sys_days(year(2025) / 3 / 14) + hours(9) + milliseconds(750);
    update.groupKey = "g";
    ContentUpsertItem create = bare;
    create.title = "New";
    create.idempotencyKey = idempotency;

    cloud.script("upsert-content", CannedReply::json(200, {{"items", Json::array()}}));
    api.upsert(orgId, {bare, update, create});

    // Compared as text, so key order counts: keys are alphabetical at each level, items keep the
    // order of the call, and unset optionals leave no key, not even null.
    EXPECT_EQ(only("upsert-content").body,
              std::string(R"({"items":[)") + R"({"space_id":")" + kSpaceUpper +
                  R"(","space_type":"unit","title":"Bare","type_key":"task"},)" +
                  R"({"assigned_to":"99999999-2222-4333-8444-555555555555","body":"Body",)" +
                  R"("due_date":"2025-03-14T09:00:00Z","expected_version":4,"group_key":"g",)" +
                  R"("id":"11111111-2222-4333-8444-555555555555",)" +
                  R"("metadata":{"n":3,"tags":["a"],"x":1.5},"priority":"high",)" +
                  R"("space_id":")" + kSpaceUpper + R"(","space_type":"unit","status":"todo",)" +
                  R"("title":"Full","type_key":"task"},)" +
                  R"({"idempotency_key":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE",)" +
                  R"("space_id":")" + kSpaceUpper +
                  R"(","space_type":"unit","title":"New","type_key":"task"}],)" + R"("org_id":")" +
                  kSpaceUpper + R"("})");
}

TEST_F(ContentAPITest, UpsertAgainstTheCloudCreatesUpdatesAndReportsRefusals) {
    ContentUpsertItem create{std::nullopt,  std::nullopt, space.spaceType,
                             space.spaceId, "task",       "Write the plan"};
    create.idempotencyKey = platform::Uuid::random();
    // A random space id is unknown to the cloud, and a fresh idempotency key keeps this item from
    // passing for a repeat of the first one.
    ContentUpsertItem nowhere = create;
    nowhere.spaceId = platform::Uuid::random();
    nowhere.idempotencyKey = platform::Uuid::random();

    ContentUpsertResponse created = api.upsert(cloud.organization().id, {create, nowhere});
    ASSERT_EQ(created.items.size(), 1u);
    EXPECT_EQ(created.items[0].contentId, "TAS-000001");
    EXPECT_EQ(created.items[0].slug, "write-the-plan");
    EXPECT_EQ(created.items[0].version, 1);
    // One good and one bad item: the good one is still created, and the call returns normally with
    // the refusal listed.
    ASSERT_TRUE(created.errors);
    ASSERT_EQ(created.errors->size(), 1u);
    // The index is the zero-based place in the request, so the second item reports 1.
    EXPECT_EQ((*created.errors)[0].index, 1);
    EXPECT_EQ((*created.errors)[0].error, "invalid_space");

    ContentUpsertItem update = create;
    // The copy becomes an update by dropping the idempotency key and taking the id and version of
    // the created item.
    update.idempotencyKey.reset();
    update.id = created.items[0].id;
    update.expectedVersion = 1;
    update.status = "done";
    ContentUpsertResponse updated = api.upsert(cloud.organization().id, {update});
    EXPECT_EQ(updated.items[0].version, 2);
    EXPECT_EQ(updated.items[0].status, "done");
    // With nothing refused, errors is absent rather than an empty list.
    EXPECT_FALSE(updated.errors);
    EXPECT_EQ(cloud.item(update.id.value())->status, "done");

    // The same stale version again: a conflict carrying the server's version.
    APIError conflict = expectAPIError([&] { api.upsert(cloud.organization().id, {update}); });
    EXPECT_EQ(conflict.kind(), APIError::Kind::versionConflict);
    EXPECT_EQ(conflict.currentVersion(), 2);
    EXPECT_EQ(conflict.errorDescription(), "Version conflict on TAS-000001");
}

// The items key is required, and one malformed entry in items or errors fails the whole reply. In
// an error entry only the error key is needed, so {"error":"bad"} decodes without an index.
TEST_F(ContentAPITest, UpsertRepliesDecodeStrictly) {
    struct Case {
        const char* body;
        bool decodes;
        // Expected length of errors, where nullopt means the list itself is absent and 0 means it
        // is present but empty.
        std::optional<std::size_t> errors;
    } cases[] = {
        {R"({"items":[]})", true, std::nullopt},
        {R"({"items":[],"errors":null})", true, std::nullopt},
        {R"({"items":[],"errors":[]})", true, 0},
        {R"({"items":[],"errors":[{"error":"bad"},{"index":2,"content_id":"X","error":"e","message":"m"}]})",
         true, 2},
        {R"({"items":[{"id":"11111111-2222-4333-8444-555555555555","content_id":"A","version":1}]})",
         false, std::nullopt},
        {R"({"items":[{"id":"nope","content_id":"A","status":"s","version":1}]})", false,
         std::nullopt},
        {R"({"items":[],"errors":[{"message":"no error key"}]})", false, std::nullopt},
        {R"({"errors":[]})", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const Case& c : cases) {
        cloud.script("upsert-content", CannedReply::text(200, c.body, "application/json"));
        // Both paths check the decodes flag, so an unexpected success fails as surely as an
        // unexpected DecodingError. Another kind of exception would escape and fail the test.
        try {
            ContentUpsertResponse reply = api.upsert(cloud.organization().id, {});
            EXPECT_TRUE(c.decodes) << c.body;
            EXPECT_EQ(reply.errors ? std::optional(reply.errors->size()) : std::nullopt, c.errors)
                << c.body;
        } catch (const platform::DecodingError&) {
            EXPECT_FALSE(c.decodes) << c.body;
        }
    }
    // An empty batch is still sent, with an empty items array, rather than being skipped on the
    // client.
    EXPECT_EQ(cloud.requests("upsert-content").back().body,
              R"({"items":[],"org_id":")" + cloud.organization().id.upper() + R"("})");
}

TEST_F(ContentAPITest, ArchiveRestoreAndMoveSendTheirBodiesAndJudgeOnlyTheStatus) {
    core::Space other = cloud.addSpace("project", "Launch");
    core::ContentItem item = cloud.createItem(space, "task", "T");

    // Each call raises the item's version by one, so the calls must run in this order with 1, 2
    // and 3, which leaves the item at 4.
    api.archive(item.id, 1);
    EXPECT_TRUE(cloud.item(item.id)->archivedAt);
    api.restore(item.id, 2);
    EXPECT_FALSE(cloud.item(item.id)->archivedAt);
    api.move(item.id, 3, "project", other.spaceId);
    EXPECT_EQ(cloud.item(item.id)->spaceId, other.spaceId);

    std::string id = item.id.upper();
    EXPECT_EQ(only("archive-content").body, R"({"expected_version":1,"id":")" + id + R"("})");
    EXPECT_EQ(only("restore-content").body, R"({"expected_version":2,"id":")" + id + R"("})");
    EXPECT_EQ(only("move-content").body, R"({"expected_version":3,"id":")" + id +
                                             R"(","target_space_id":")" + other.spaceId.upper() +
                                             R"(","target_space_type":"project"})");
    // Four entries for three calls: the one at index 0 comes from before them, so the checks start
    // at 1.
    auto log = cloud.changeLog();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].operation, "archive");
    EXPECT_EQ(log[2].operation, "restore");
    EXPECT_EQ(log[3].operation, "move");
    EXPECT_EQ(log[3].oldSpaceId, space.spaceId);

    // 204 with no body is success for these three, but not for upsert.
    for (const char* endpoint : {"archive-content", "restore-content", "move-content"}) {
        cloud.script(endpoint, CannedReply::text(204, ""));
    }
    // Version 9 does not match the item, yet the calls succeed because the scripted 204 answers
    // instead of the cloud's own check. The item stays at version 4.
    api.archive(item.id, 9);
    api.restore(item.id, 9);
    api.move(item.id, 9, "unit", space.spaceId);
    cloud.script("upsert-content", CannedReply::text(204, ""));
    EXPECT_THROW(api.upsert(cloud.organization().id, {}), platform::DecodingError);

    // The scripted reply is used up, so this call reaches the cloud's version check, where 1 is
    // behind 4.
    APIError stale = expectAPIError([&] { api.archive(item.id, 1); });
    EXPECT_EQ(stale.kind(), APIError::Kind::versionConflict);
    EXPECT_EQ(stale.currentVersion(), 4);
    // Version 4 would be accepted, so the status alone causes the failure. Redirect codes count as
    // errors too and are reported as they came.
    for (int status : {302, 304, 404}) {
        cloud.script("restore-content", CannedReply::text(status, ""));
        EXPECT_EQ(expectAPIError([&] { api.restore(item.id, 4); }).statusCode(), status);
    }
}

// JSON has no form for NaN, so encoding throws before a request goes out and the log stays empty.
TEST_F(ContentAPITest, NonFiniteMetadataSendsNothing) {
    ContentUpsertItem item{std::nullopt, std::nullopt, "unit", space.spaceId, "task", "T"};
    item.metadata = core::Metadata{{"x", std::numeric_limits<double>::quiet_NaN()}};
    EXPECT_THROW(api.upsert(cloud.organization().id, {item}), platform::EncodingError);
    EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace tessaline::api
