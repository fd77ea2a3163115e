/*
 * Checks the requests SyncStateAPI sends and the replies it merges, against the test cloud of the
 * APITest fixture. Some tests fill the cloud with spaces and items and let it page by itself;
 * others queue scripted replies, which are used up in order, one for each request. The recorded
 * requests then show how many pages were asked for and with which query. Failure tests count
 * requests too, since a paging loop must stop at a known page and not merely throw in the end.
 */
#include <gtest/gtest.h>

#include "api/SyncStateAPI.h"
#include "testing/support/APITesting.h"

namespace tessaline::api {
namespace {

using platform::Json;
using testsupport::CannedReply;

// The fixture's client exists before api is built from it, because base classes are constructed
// before members. api uses the default page bound; the test of the bound makes its own
// SyncStateAPI.
class SyncStateAPITest : public APITest {
  protected:
    std::string orgUpper() { return cloud.organization().id.upper(); }

    // A page as the service writes it, with two items named by id.
    Json page(std::int64_t latestSeq, bool hasMore, std::vector<std::string> itemIds = {}) {
        Json content = Json::array();
        for (const auto& id : itemIds) {
            content.push_back({{"id", id},
                               {"content_id", "TSK-" + id.substr(0, 4)},
                               {"type_key", "task"},
                               {"title", "T"},
                               {"space_type", "unit"},
                               {"space_id", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
                               {"version", 1}});
        }
        return {{"mode", "full"},
                {"latest_seq", latestSeq},
                {"has_more", hasMore},
                {"needs_full_sync", false},
                {"content", content}};
    }

    // Makes a UUID text that differs only in its first eight digits: id(3) begins with 00000003.
    // The text is 36 characters long, and the array has one more for the terminating zero.
    static std::string id(int n) {
        char text[37];
        std::snprintf(text, sizeof text, "%08d-0000-4000-8000-000000000000", n);
        return text;
    }

    SyncStateAPI api{client};
};

TEST_F(SyncStateAPITest, SnapshotFollowsTheCursorAndMergesPagesInOrder) {
    core::Space unit = cloud.addSpace("unit", "Growth");
    core::Space project = cloud.addSpace("project", "Launch");
    std::vector<platform::Uuid> expected;
    // Items alternate between two spaces, so the order check below also shows that the snapshot is
    // not grouped by space. An attachment goes to items 0, 100 and so on up to 1000, eleven in
    // all.
    for (int i = 0; i < 1100; ++i) {
        auto item = cloud.createItem(i % 2 ? unit : project, "task", "Item " + std::to_string(i));
        expected.push_back(item.id);
        if (i % 100 == 0)
            cloud.addAttachment(item.id, "a.txt", "bytes");
    }
    // An archived item is not part of a snapshot, so it leaves the expected list as well. Item 5
    // has no attachment, so the count of eleven stands. The 1099 items left make pages of 500, 500
    // and 99.
    cloud.archiveItem(expected[5]);
    expected.erase(expected.begin() + 5);

    core::SyncStateResponse merged = api.fetchSnapshot(cloud.organization().id);

    auto requests = cloud.requests("sync-state");
    ASSERT_EQ(requests.size(), 3u);
    // The first request has no page_cursor; the later ones repeat the cursor of the page before.
    EXPECT_EQ(requests[0].rawQuery, "org_id=" + orgUpper() + "&protocol_version=1.0&limit=500");
    EXPECT_EQ(requests[1].rawQuery,
              "org_id=" + orgUpper() + "&protocol_version=1.0&page_cursor=offset-500&limit=500");
    EXPECT_EQ(requests[2].queryValue("page_cursor"), "offset-1000");
    ASSERT_TRUE(merged.content);
    std::vector<platform::Uuid> ids;
    for (const auto& item : *merged.content)
        ids.push_back(item.id);
    // Compares order as well as membership, so pages joined in the wrong order would fail here.
    EXPECT_EQ(ids, expected);
    ASSERT_TRUE(merged.attachments);
    EXPECT_EQ(merged.attachments->size(), 11u);
    EXPECT_FALSE(merged.hasMore);
    EXPECT_FALSE(merged.pageCursor);
    EXPECT_FALSE(merged.changes);
    EXPECT_EQ(merged.org->id, cloud.organization().id);
    EXPECT_EQ(merged.spaces->size(), 2u);
    EXPECT_EQ(merged.latestSeq, cloud.latestSeq());
}

// The two pages disagree on purpose, so each check tells which page a merged field came from.
TEST_F(SyncStateAPITest, SnapshotTakesFirstPageFieldsAndDropsCursorAndChanges) {
    Json first = page(10, true, {id(1), id(2)});
    // An empty list, unlike a missing one, must survive the merge and must not be replaced by the
    // filled spaces of the second page.
    first["spaces"] = Json::array();
    first["registry"] = {{"content_types", Json::array()}};
    first["page_cursor"] = "c-2";
    first["changes"] = Json::array();
    Json second = page(99, false, {id(3)});
    second["spaces"] = Json::array({{{"space_type", "unit"},
                                     {"space_id", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
                                     {"space_name", "Other"},
                                     {"permission", "read"}}});
    // has_more is false on this page, so its cursor must not lead to a third request.
    second["page_cursor"] = "ignored";
    cloud.script("sync-state", CannedReply::json(200, first));
    cloud.script("sync-state", CannedReply::json(200, second));

    // Parsed from lower case, while the query below expects upper case: the request does the
    // conversion.
    auto orgId = *platform::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    core::SyncStateResponse merged = api.fetchSnapshot(orgId);

    auto requests = cloud.requests("sync-state");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].rawQuery,
              "org_id=0F8FAD5B-D9CB-469F-A165-70867728950E&protocol_version=1.0&page_cursor=c-2"
              "&limit=500");
    // latest_seq is 10 on the first page and 99 on the second; the first one wins.
    EXPECT_EQ(merged.latestSeq, 10);
    EXPECT_TRUE(merged.spaces && merged.spaces->empty());
    EXPECT_TRUE(merged.registry);
    EXPECT_EQ(merged.content->size(), 3u);
    // Neither page has an attachments key, yet the merged reply holds an empty list.
    EXPECT_TRUE(merged.attachments && merged.attachments->empty());
    EXPECT_FALSE(merged.pageCursor);
    EXPECT_FALSE(merged.changes);
    EXPECT_FALSE(merged.nextSinceSeq);
}

// A 64-bit count of nanoseconds since 1970 ends in the year 2262, so dates like these need a wider
// range. The three items also cover different spellings: a bare date, a Z suffix, an offset
// without a colon, and a space in place of the T.
TEST_F(SyncStateAPITest, FarDatesInAReplyReadExactlyInsteadOfFailingTheSync) {
    using namespace std::chrono;
    Json reply = page(5, false, {id(1), id(2), id(3)});
    reply["content"][0]["due_date"] = "9999-12-31";
    reply["content"][1]["due_date"] = "2300-01-01T00:00:00Z";
    reply["content"][2]["due_date"] = "2300-01-01T00:00:00+0000";
    reply["content"][2]["created_at"] = "0001-01-01 00:00:00.000001+00:00";
    cloud.script("sync-state", CannedReply::json(200, reply));

    core::SyncStateResponse snapshot = api.fetchSnapshot(cloud.organization().id);

    ASSERT_TRUE(snapshot.content);
    ASSERT_EQ(snapshot.content->size(), 3u);
    const auto& items = *snapshot.content;
    // A date without a time reads as midnight UTC.
    EXPECT_EQ(items[0].dueDate, platform::Instant{sys_days{year{9999} / 12 / 31}});
    EXPECT_EQ(items[1].dueDate, platform::Instant{sys_days{year{2300} / 1 / 1}});
    EXPECT_EQ(items[2].dueDate, items[1].dueDate);
    // One microsecond after the earliest instant: the fraction must not be rounded away at the far
    // end of the range.
    EXPECT_EQ(items[2].createdAt, platform::kEarliestInstant + microseconds{1});
}

// has_more alone cannot continue the paging, as there is nothing to ask the next page with. Both
// fetches then return what they have instead of throwing, after one request each.
TEST_F(SyncStateAPITest, PagingEndsWhenNoContinuationIsGiven) {
    cloud.script("sync-state", CannedReply::json(200, page(1, true)));  // no cursor
    core::SyncStateResponse snapshot = api.fetchSnapshot(cloud.organization().id);
    EXPECT_TRUE(snapshot.content && snapshot.content->empty());

    Json changes = page(1, true);
    changes["changes"] = Json::array();  // no next_since_seq
    cloud.script("sync-state", CannedReply::json(200, changes));
    api.fetchChanges(cloud.organization().id, 0);
    EXPECT_EQ(cloud.requests("sync-state").size(), 2u);
}

TEST_F(SyncStateAPITest, ChangesFollowTheNextSequenceAndDropSnapshotFields) {
    core::Space unit = cloud.addSpace("unit", "Growth");
    auto kept = cloud.createItem(unit, "task", "Kept");
    // Taken after the first item is created, so its creation lies before the range asked for and
    // only its archiving shows up in the changes.
    std::int64_t since = cloud.latestSeq();
    for (int i = 0; i < 600; ++i)
        cloud.createItem(unit, "goal", "G" + std::to_string(i));
    // The 600 creations and this archiving make 601 changes, which take one page of 500 and one of
    // 101.
    cloud.archiveItem(kept.id);
    // Gives the cloud a registry and onboarding data, so that their absence from the merged
    // changes is not just for want of any.
    cloud.setRegistry(core::RegistryData{});
    cloud.setOnboarding(core::OnboardingInfo{"done", std::nullopt, "admin", 3, 3, 0});

    core::SyncStateResponse merged = api.fetchChanges(cloud.organization().id, since);

    auto requests = cloud.requests("sync-state");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rawQuery, "org_id=" + orgUpper() + "&protocol_version=1.0&since_seq=" +
                                        std::to_string(since) + "&limit=500");
    EXPECT_EQ(requests[1].queryValue("since_seq"), std::to_string(since + 500));
    // Change pages continue by sequence alone; a cursor belongs to snapshots.
    EXPECT_FALSE(requests[1].queryValue("page_cursor"));
    ASSERT_TRUE(merged.changes);
    ASSERT_EQ(merged.changes->size(), 601u);
    for (std::size_t i = 0; i < merged.changes->size(); ++i) {
        // The sequences must run from since + 1 without a gap or a repeat, also across the page
        // border at 500.
        EXPECT_EQ((*merged.changes)[i].seq, since + 1 + std::int64_t(i));
    }
    EXPECT_EQ(merged.changes->back().operation, "archive");
    EXPECT_EQ(merged.content->size(), 601u);
    // Unlike a snapshot, the changes do carry the archived item, marked by its archivedAt.
    EXPECT_TRUE(merged.content->back().archivedAt);
    EXPECT_FALSE(merged.org);
    EXPECT_FALSE(merged.member);
    EXPECT_FALSE(merged.registry);
    EXPECT_FALSE(merged.onboarding);
    EXPECT_FALSE(merged.hasMore);
    EXPECT_FALSE(merged.nextSinceSeq);
    EXPECT_EQ(merged.spaces->size(), 1u);
}

TEST_F(SyncStateAPITest, ScriptedChangePagesConcatenate) {
    Json first = page(200, true, {id(1)});
    first["changes"] = Json::array({{{"seq", 101},
                                     {"operation", "update"},
                                     {"item_id", id(1)},
                                     {"space_type", "unit"},
                                     {"space_id", id(9)}}});
    // Differs from the last sequence on the page, 101, to show that the next request follows
    // next_since_seq and not the entries: it asks for changes since 120.
    first["next_since_seq"] = 120;
    // Present in the reply, but fetchChanges leaves org out of the merge.
    first["org"] = cloud.organization().toJson();
    Json second = page(250, false, {id(2)});
    second["changes"] = Json::array({{{"seq", 121},
                                      {"operation", "create"},
                                      {"item_id", id(2)},
                                      {"space_type", "unit"},
                                      {"space_id", id(9)}}});
    cloud.script("sync-state", CannedReply::json(200, first));
    cloud.script("sync-state", CannedReply::json(200, second));

    core::SyncStateResponse merged = api.fetchChanges(cloud.organization().id, 100);
    auto requests = cloud.requests("sync-state");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].queryNames(),
              (std::vector<std::string>{"org_id", "protocol_version", "since_seq", "limit"}));
    EXPECT_EQ(requests[1].queryValue("since_seq"), "120");
    EXPECT_EQ(merged.changes->size(), 2u);
    EXPECT_EQ((*merged.changes)[1].seq, 121);
    EXPECT_EQ(merged.content->size(), 2u);
    EXPECT_EQ(merged.latestSeq, 200);
    EXPECT_FALSE(merged.org);
}

// Two good pages come before the failing one, and their items are not returned: the error of the
// third request is what the caller gets.
TEST_F(SyncStateAPITest, AFailingPageFailsTheWholeFetch) {
    Json more = page(1, true);
    more["page_cursor"] = "a";
    cloud.script("sync-state", CannedReply::json(200, more));
    more["page_cursor"] = "b";
    cloud.script("sync-state", CannedReply::json(200, more));
    cloud.script("sync-state", CannedReply::json(500, {{"error", "boom"}}));
    APIError error = expectAPIError([&] { api.fetchSnapshot(cloud.organization().id); });
    EXPECT_EQ(error.errorDescription(), "Server error (500): boom");

    // mode is required. Its absence surfaces as a DecodingError, which fetchSnapshot does not turn
    // into an APIError.
    Json missingMode = page(1, false);
    missingMode.erase("mode");
    cloud.script("sync-state", CannedReply::json(200, missingMode));
    EXPECT_THROW(api.fetchSnapshot(cloud.organization().id), platform::DecodingError);
}

TEST_F(SyncStateAPITest, ServerThatNeverEndsPagingIsAnInvalidResponse) {
    // The same cursor again, after a different one in between.
    for (const char* cursor : {"a", "b", "a"}) {
        Json more = page(1, true);
        more["page_cursor"] = cursor;
        cloud.script("sync-state", CannedReply::json(200, more));
    }
    EXPECT_EQ(expectAPIError([&] { api.fetchSnapshot(cloud.organization().id); }).kind(),
              APIError::Kind::invalidResponse);
    EXPECT_EQ(cloud.requests("sync-state").size(), 3u);

    // A next sequence that does not move past the one asked for.
    for (std::int64_t next : {60, 60}) {
        Json more = page(1, true);
        more["next_since_seq"] = next;
        cloud.script("sync-state", CannedReply::json(200, more));
    }
    // Clears only the recorded requests, so the count starts from zero; the replies scripted above
    // still wait to be used.
    cloud.clearRequests();
    EXPECT_EQ(expectAPIError([&] { api.fetchChanges(cloud.organization().id, 50); }).kind(),
              APIError::Kind::invalidResponse);
    EXPECT_EQ(cloud.requests("sync-state").size(), 2u);

    Json backwards = page(1, true);
    // Lower than the 50 asked for, so the very first page is refused.
    backwards["next_since_seq"] = 40;
    cloud.script("sync-state", CannedReply::json(200, backwards));
    EXPECT_EQ(expectAPIError([&] { api.fetchChanges(cloud.organization().id, 50); }).kind(),
              APIError::Kind::invalidResponse);
}

TEST_F(SyncStateAPITest, PagingStopsAtThePageBoundEvenWhenEveryContinuationIsNew) {
    // Five pages that all ask for more: the sixth is never requested.
    SyncStateAPI bounded(client, 5);
    // The cursors all differ, which leaves the page bound as the only thing that can stop the
    // loop. The fifth page still asks for more while the count stands at 5, and so the fetch
    // throws.
    for (int n = 0; n < 5; ++n) {
        Json more = page(1, true, {id(n)});
        more["page_cursor"] = "c-" + std::to_string(n);
        cloud.script("sync-state", CannedReply::json(200, more));
    }
    EXPECT_EQ(expectAPIError([&] { bounded.fetchSnapshot(cloud.organization().id); }).kind(),
              APIError::Kind::invalidResponse);
    EXPECT_EQ(cloud.requests("sync-state").size(), 5u);

    cloud.clearRequests();
    // The same for changes: 101 to 105 each move past the one before, starting from 100.
    for (int n = 1; n <= 5; ++n) {
        Json more = page(1, true);
        more["next_since_seq"] = 100 + n;
        cloud.script("sync-state", CannedReply::json(200, more));
    }
    EXPECT_EQ(expectAPIError([&] { bounded.fetchChanges(cloud.organization().id, 100); }).kind(),
              APIError::Kind::invalidResponse);
    EXPECT_EQ(cloud.requests("sync-state").size(), 5u);

    // Exactly at the bound is still a whole fetch.
    cloud.clearRequests();
    // Only the fifth page has has_more false. It ends the loop before the bound is looked at, and
    // its cursor is ignored.
    for (int n = 0; n < 5; ++n) {
        Json last = page(1, n < 4, {id(n)});
        last["page_cursor"] = "d-" + std::to_string(n);
        cloud.script("sync-state", CannedReply::json(200, last));
    }
    EXPECT_EQ(bounded.fetchSnapshot(cloud.organization().id).content->size(), 5u);
    // The five scripted replies are used up by now, so this fetch sees the cloud's own state,
    // which has no items.
    EXPECT_EQ(SyncStateAPI(client).fetchSnapshot(cloud.organization().id).content->size(), 0u);
}

TEST_F(SyncStateAPITest, SinglePagesSendExactlyTheirQuery) {
    cloud.addSpace("unit", "Growth");
    api.fetchPage(cloud.organization().id, std::nullopt, 25);
    // A sequence of 0 must still appear in the query, because 0 is a value and not a missing one.
    api.fetchChangesPage(cloud.organization().id, 0, 7);
    auto requests = cloud.requests("sync-state");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rawQuery, "org_id=" + orgUpper() + "&protocol_version=1.0&limit=25");
    EXPECT_EQ(requests[1].rawQuery,
              "org_id=" + orgUpper() + "&protocol_version=1.0&since_seq=0&limit=7");

    cloud.setNeedsFullSync(true);
    // The flag is passed on to the caller; fetchChanges does not start a snapshot because of it.
    EXPECT_TRUE(api.fetchChanges(cloud.organization().id, 3).needsFullSync);
}

TEST(SyncStateRequest, QueryItemsInOrder) {
    auto org = *platform::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    SyncStateRequest all{org, 42, "1.0", "cur", 500};
    EXPECT_EQ(platform::encodeQuery(all.queryItems()),
              "org_id=0F8FAD5B-D9CB-469F-A165-70867728950E&protocol_version=1.0&since_seq=42"
              "&page_cursor=cur&limit=500");
    // Without the optional values only org_id and protocol_version remain.
    SyncStateRequest bare{org, std::nullopt, "1.0", std::nullopt, std::nullopt};
    EXPECT_EQ(bare.queryItems().size(), 2u);
}

}  // namespace
}  // namespace tessaline::api
