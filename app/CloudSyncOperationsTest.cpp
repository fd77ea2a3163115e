/*
 * Runs the cloud operations through a real API client against a fake cloud and checks both sides:
 * the requests that the cloud recorded and the values or exceptions that come back. Most replies
 * come from the fake's own stored items; where a particular refusal is needed, a canned reply is
 * scripted just before the call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/CloudSyncOperations.h"
#include "core/sync/SyncErrors.h"
#include "testing/FakeCloud.h"

namespace tessaline::app {
namespace {

using platform::Json;
using ::testing::ElementsAre;
using testsupport::CannedReply;

// Each test gets its own cloud with one space and one stored item. The members depend on each
// other in declaration order: the client takes its URL from the cloud, and the operations take the
// client. All of them are ready before the constructor body runs.
class CloudSyncOperationsTest : public ::testing::Test {
  protected:
    CloudSyncOperationsTest() {
        client->setAccessToken("token");
        space = cloud.addSpace("unit", "Core");
        item = cloud.createItem(space, "task", "First", "open", "Body");
    }

    // Each call draws a new random key, so two items never share one. The local path is set so
    // that a test can prove it stays out of the request.
    core::NewContentCreateItem newItem(const std::string& title) {
        return core::NewContentCreateItem{
            .spaceType = "unit",
            .spaceId = space.spaceId,
            .typeKey = "task",
            .title = title,
            .status = "open",
            .idempotencyKey = platform::Uuid::random(),
            .localPath = "/home/member/Tessaline/acme/x.md",
        };
    }
    // The latest recorded upsert, so it has to be read before another one is sent; at least one
    // must have been made.
    Json lastUpsert() { return cloud.requests("upsert-content").back().json(); }

    testsupport::FakeCloud cloud;
    std::shared_ptr<api::APIClient> client = std::make_shared<api::APIClient>(
        cloud.functionsURL(), api::APIClient::Options{.log = platform::Logger()});
    CloudSyncOperations operations{client};
    core::Space space;
    core::ContentItem item;
};

TEST_F(CloudSyncOperationsTest, FetchSyncStateAsksForTheSnapshotWithoutASequenceAndTheLogWithOne) {
    // The two answers fill different members: a snapshot arrives in `content`, the log in
    // `changes`. Each holds one entry, for the item the fixture created.
    EXPECT_EQ(operations.fetchSyncState(cloud.organization().id, std::nullopt).content->size(), 1u);
    EXPECT_EQ(operations.fetchSyncState(cloud.organization().id, 0).changes->size(), 1u);
    const auto requests = cloud.requests("sync-state");
    ASSERT_EQ(requests.size(), 2u);
    // The parameter must be missing altogether for a snapshot, while sequence 0 must be sent as
    // "0" and not be mistaken for no sequence.
    EXPECT_EQ(requests[0].queryValue("since_seq"), std::nullopt);
    EXPECT_EQ(requests[1].queryValue("since_seq"), "0");
}

TEST_F(CloudSyncOperationsTest, AnUpdateCarriesItsVersionAndACreationItsKeyAlone) {
    core::ContentItem edited = item;
    edited.body = "Edited";
    edited.contentHash = "abc";
    const auto updated = operations.uploadContent(cloud.organization().id, {edited});
    // The cloud raises the version by one when it takes the edit, so the result is one above the
    // version checked in the request below.
    EXPECT_THAT(updated,
                ElementsAre(core::ContentUpdateResult{.id = item.id, .version = item.version + 1}));
    const Json update = lastUpsert().at("items").at(0);
    // Ids are compared in upper case, the form in which they travel in the JSON.
    EXPECT_EQ(update.at("id"), item.id.upper());
    EXPECT_EQ(update.at("expected_version"), item.version);
    EXPECT_FALSE(update.contains("idempotency_key"));
    EXPECT_EQ(cloud.item(item.id)->body, "Edited");

    // Kept in a variable because its random key is compared with the request afterwards.
    core::NewContentCreateItem fresh = newItem("Second");
    const auto results =
        operations.createContent(cloud.organization().id, {fresh, newItem("Third")});
    const Json creation = lastUpsert().at("items").at(0);
    EXPECT_FALSE(creation.contains("id"));
    EXPECT_FALSE(creation.contains("expected_version"));
    EXPECT_EQ(creation.at("idempotency_key"), fresh.idempotencyKey.upper());
    // Searches the whole serialized entry, so the path would be found under whatever field name it
    // was sent.
    EXPECT_EQ(creation.dump().find("/home/member"), std::string::npos);
    ASSERT_EQ(results.size(), 2u);
    // Looks the new item up by the returned id, which shows that the first result belongs to the
    // first item sent.
    const auto made = cloud.item(results[0].id);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->title, "Second");
    EXPECT_EQ(results[0].contentId, made->contentId);
    EXPECT_EQ(results[0].slug, "second");
    EXPECT_EQ(results[0].version, 1);
}

TEST_F(CloudSyncOperationsTest, RefusalsBecomeTheErrorsTheEngineTellsApart) {
    const platform::Uuid org = cloud.organization().id;

    // Item errors of an update: the content ids that came back, a count, and
    // the versions of the items the cloud took.
    cloud.script(
        "upsert-content",
        CannedReply::json(
            200,
            Json{{"items", Json::array({Json{{"id", item.id.upper()},
                                             {"content_id", "TAS-2"},
                                             {"status", "open"},
                                             {"version", 9}}})},
                 {"errors",
                  Json::array({Json{{"index", 0}, {"content_id", "TAS-1"}, {"error", "invalid"}},
                               Json{{"index", 1}, {"error", "invalid"}}})}}));
    // Written as try and catch because the exception's fields are checked too. ADD_FAILURE records
    // a call that returned normally and lets the remaining cases run.
    try {
        operations.uploadContent(org, {item, item});
        ADD_FAILURE() << "no error";
    } catch (const core::SyncPartialUploadError& error) {
        // The second scripted error has no content id: it is missing from this list but counted in
        // the message, hence one id and "2 item(s)".
        EXPECT_THAT(error.failedContentIds, ElementsAre("TAS-1"));
        EXPECT_THAT(error.results,
                    ElementsAre(core::ContentUpdateResult{.id = item.id, .version = 9}));
        EXPECT_EQ(error.message, "2 item(s) failed to upsert");
    }

    // A stale version.
    core::ContentItem stale = item;
    // No reply is scripted for this case; the fake's own version check refuses the 0. The version
    // it reports is still the fixture's, so the canned reply above changed nothing stored.
    stale.version = 0;
    try {
        operations.uploadContent(org, {stale});
        ADD_FAILURE() << "no error";
    } catch (const core::SyncConflictError& error) {
        EXPECT_EQ(error.currentVersion, item.version);
        EXPECT_EQ(error.message, "Version conflict on " + item.contentId);
        EXPECT_FALSE(error.conflictItemIds);
    }

    // Anything else passes as it came.
    cloud.script("upsert-content", CannedReply::json(503, Json{{"error", "unavailable"}}));
    try {
        operations.uploadContent(org, {item});
        ADD_FAILURE() << "no error";
    } catch (const api::APIError& error) {
        // Kind and status are the scripted ones, which shows that an error other than a conflict
        // is not rewrapped.
        EXPECT_EQ(error.kind(), api::APIError::Kind::httpError);
        EXPECT_EQ(error.statusCode(), 503);
    }

    // Item errors of a creation fail the whole batch as a 422, even beside
    // created items.
    cloud.script(
        "upsert-content",
        CannedReply::json(200, Json{{"items", Json::array({Json{{"id", item.id.upper()},
                                                                {"content_id", "TAS-9"},
                                                                {"status", "open"},
                                                                {"version", 1}}})},
                                    {"errors", Json::array({Json{{"error", "validation"},
                                                                 {"message", "Title is required"}},
                                                            Json{{"error", "x"}}})}}));
    try {
        operations.createContent(org, {newItem("A"), newItem("")});
        ADD_FAILURE() << "no error";
    } catch (const api::APIError& error) {
        EXPECT_EQ(error.kind(), api::APIError::Kind::httpError);
        // The scripted reply itself had status 200; the 422 is made by createContent from the item
        // errors.
        EXPECT_EQ(error.statusCode(), 422);
        // The first error supplies its message. The second has only an error code, which is not
        // used, and so reads "unknown".
        EXPECT_EQ(error.message(), "Title is required, unknown");
        EXPECT_EQ(error.body(), std::nullopt);
    }
}

TEST_F(CloudSyncOperationsTest, TheSignedURLProviderHandsOutTheCloudsRecord) {
    core::ContentAttachment attachment =
        cloud.addAttachment(item.id, "plan.pdf", "12345", "application/pdf");
    core::SignedDownload download = operations.signedURLProvider()(attachment.id);
    EXPECT_TRUE(download.url.starts_with(cloud.baseURL()));
    EXPECT_EQ(download.filename, "plan.pdf");
    EXPECT_EQ(download.mimeType, "application/pdf");
    // The length of the stored content "12345".
    EXPECT_EQ(download.sizeBytes, 5);
    // No attachment has this random id, and the refusal comes through the provider as the API's
    // own error.
    EXPECT_THROW(operations.signedURLProvider()(platform::Uuid::random()), api::APIError);
}

}  // namespace
}  // namespace tessaline::app
