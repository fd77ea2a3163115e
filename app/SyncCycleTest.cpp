#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "core/agents/ConcreteMCPServer.h"
#include "core/store/SQLiteLocalStore.h"
#include "core/sync/LocalDiscovery.h"
#include "core/sync/SyncErrors.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/fs/FolderMerge.h"
#include "platform/http/HttpSession.h"
#include "testing/support/SessionBusTesting.h"
#include "testing/support/SyncHarness.h"

namespace tessaline::app::cycletest {
namespace {

using namespace ::tessaline::testsupport;

using core::ContentItem;
using core::Space;
using platform::Json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::CannedReply;
using testsupport::readFile;

std::string newFileText(const std::string& title, const std::string& extra = "") {
    return "---\ntype: task\ntitle: " + title + "\n" + extra + "---\n\nBody of " + title + "\n";
}

// Full-sync lines in the order the full sync writes them; true when `lines`
// holds each in turn.
bool inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& prefixes) {
    std::size_t next = 0;
    for (const std::string& line : lines) {
        if (next < prefixes.size() && line.starts_with(prefixes[next]))
            ++next;
    }
    return next == prefixes.size();
}

std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines,
                                           const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& line : lines)
        if (line.starts_with(prefix))
            found.push_back(line);
    return found;
}

// A workspace with two spaces and a few items, synced once.
class SyncCycleTest : public ::testing::Test {
  protected:
    explicit SyncCycleTest(SyncHarness::Options options = overFakeCloud()) : h(std::move(options)) {
        core = h.cloud->addSpace("unit", "Core");
        apollo = h.cloud->addSpace("project", "Apollo");
    }

    void seed(int count) {
        for (int i = 0; i < count; ++i) {
            items.push_back(
                h.cloud->createItem(i % 3 == 2 ? apollo : core, "task", "Item " + std::to_string(i),
                                    i % 2 ? "open" : "in-progress", "Body " + std::to_string(i)));
        }
        ASSERT_TRUE(h.cycle().isSuccess());
        ASSERT_THAT(h.differencesFromCloud(), IsEmpty());
    }
    ContentItem cloudItem(const ContentItem& item) { return *h.cloud->item(item.id); }
    fs::path newFilePath(const std::string& name) {
        return h.root / "units/core/content/tasks/open" / name;
    }
    std::vector<ContentItem> cloudItemsTitled(const std::string& title) {
        std::vector<ContentItem> found;
        for (const auto& item : h.cloud->items())
            if (item.title == title)
                found.push_back(item);
        return found;
    }
    // The idempotency keys of the creation items of each upsert request.
    std::vector<std::vector<std::string>> creationKeysByRequest() {
        std::vector<std::vector<std::string>> calls;
        for (const auto& request : h.cloud->requests("upsert-content")) {
            std::vector<std::string> keys;
            const Json body = request.json();
            for (const auto& item : body.at("items"))
                if (item.contains("idempotency_key"))
                    keys.push_back(item.at("idempotency_key"));
            if (!keys.empty())
                calls.push_back(keys);
        }
        return calls;
    }

    // The entry of a quarantined edit stays for one more cycle, which sends
    // nothing: the file now holds the cloud's version.
    void expectConflictSettles() {
        h.cloud->clearRequests();
        EXPECT_TRUE(h.cycle().isSuccess());
        for (const auto& request : h.cloud->requests("upsert-content"))
            ADD_FAILURE() << "sent again after the conflict: " << request.body;
        EXPECT_THAT(h.dirtyPaths(), IsEmpty());
        EXPECT_THAT(h.differencesFromCloud(), IsEmpty());
    }

    SyncHarness h;
    Space core;
    Space apollo;
    std::vector<ContentItem> items;
};

TEST_F(SyncCycleTest, FullSyncOfTwelveHundredItemsThenAChangeLogOfSevenHundredEntries) {
    for (int i = 0; i < 1200; ++i) {
        ContentItem item = h.cloud->createItem(
            i % 4 == 0 ? apollo : core, i % 5 == 0 ? "goal" : "task", "Item " + std::to_string(i),
            "open", std::string(100 + i % 900, 'x'));
        if (i % 7 == 0) {
            item.metadata = core::Metadata{{"estimate", core::AnyCodableValue(std::int64_t{i})},
                                           {"label", core::AnyCodableValue(std::string("l"))}};
            item.priority = "high";
            item = h.cloud->putItem(item);
        }
        items.push_back(item);
    }

    core::SyncResult full = h.cycle();

    ASSERT_TRUE(full.isSuccess()) << full.debugText();
    EXPECT_EQ(full.asSuccess().itemsDownloaded, 1200);
    EXPECT_THAT(h.differencesFromCloud(), IsEmpty());
    EXPECT_EQ(h.itemFiles().size(), 1200u);
    EXPECT_TRUE(inOrder(
        h.lines(),
        {"performFullSync: fetching from cloud for org " + h.orgId.upper(),
         "performFullSync: got response mode=full latestSeq=" +
             std::to_string(h.cloud->latestSeq()) + " spaces=2 content=1200",
         "performFullSync: stored in DB", "performFullSync: created 2 space directories",
         "performFullSync: wrote 1200 files, skipped 0", "performFullSync: processed 0 attachments",
         "performFullSync: DONE — 1200 items written, cursor=" +
             std::to_string(h.cloud->latestSeq())}))
        << SyncHarness::join(h.lines());
    EXPECT_THAT(linesStartingWith(h.lines(), "performFullSync: ERROR"), IsEmpty());
    // Snapshot pages of 500: three requests.
    EXPECT_EQ(h.cloud->requests("sync-state").size(), 3u);

    // 700 entries: every kind of change the cloud logs.
    const std::int64_t before = h.cloud->latestSeq();
    for (int i = 0; i < 700; ++i) {
        ContentItem item = cloudItem(items[static_cast<std::size_t>(i) % items.size()]);
        switch (i % 6) {
            case 0:
                item.body = "Updated " + std::to_string(i);
                h.cloud->putItem(item);
                break;
            case 1:
                item.status = item.status == "open" ? "done" : "blocked";
                h.cloud->putItem(item);
                break;
            case 2:
                item.title = "Renamed " + std::to_string(i);
                item.slug = "renamed-" + std::to_string(i);
                h.cloud->putItem(item);
                break;
            case 3:
                h.cloud->archiveItem(item.id);
                break;
            case 4:  // the item archived just before
                h.cloud->restoreItem(items[static_cast<std::size_t>(i - 1) % items.size()].id);
                break;
            case 5: {
                const Space& to = item.spaceId == core.spaceId ? apollo : core;
                item.spaceId = to.spaceId;
                item.spaceType = to.spaceType;
                h.cloud->putItem(item);
                break;
            }
        }
    }
    ASSERT_EQ(h.cloud->latestSeq() - before, 700);
    h.cloud->clearRequests();

    core::SyncResult incremental = h.cycle();

    ASSERT_TRUE(incremental.isSuccess()) << incremental.debugText();
    EXPECT_THAT(h.differencesFromCloud(), IsEmpty());
    EXPECT_THAT(h.dirtyPaths(), IsEmpty());
    EXPECT_THAT(h.quarantined(), IsEmpty());
    // Change pages of 500: two requests, each since the cursor it reached.
    const auto requests = h.cloud->requests("sync-state");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].queryValue("since_seq"), std::to_string(before));
}

TEST_F(SyncCycleTest, AnEditIsUploadedAndTheCloudsVersionWrittenBack) {
    seed(3);
    h.userEdit(items[0], "Body 0", "Edited body");

    core::SyncResult result = h.cycle();

    ASSERT_TRUE(result.isSuccess()) << result.debugText();
    EXPECT_EQ(result.asSuccess().itemsUploaded, 1);
    EXPECT_EQ(cloudItem(items[0]).body, "Edited body");
    EXPECT_EQ(cloudItem(items[0]).version, items[0].version + 1);
    const auto upserts = h.cloud->requests("upsert-content");
    ASSERT_EQ(upserts.size(), 1u);
    const Json sent = upserts[0].json().at("items").at(0);
    EXPECT_EQ(sent.at("id"), items[0].id.upper());
    EXPECT_EQ(sent.at("expected_version"), items[0].version);
    EXPECT_FALSE(sent.contains("idempotency_key"));
    EXPECT_THAT(h.dirtyPaths(), IsEmpty());
    EXPECT_THAT(h.differencesFromCloud(), IsEmpty());
}

TEST_F(SyncCycleTest, AnEditAfterAnUploadWhoseDownloadFailedIsNoConflict) {
    seed(2);
    h.userEdit(items[0], "Body 0", "First edit");
    h.cloud->script("sync-state", CannedReply::json(503, Json{{"error", "unavailable"}}));
    EXPECT_TRUE(h.cycle().isFailure());
    ASSERT_EQ(cloudItem(items[0]).body, "First edit");

    // The member edits again before a download has brought the new version.
    h.userEdit(items[0], "First edit", "Second edit");
    EXPECT_TRUE(h.cycle().isSuccess());

    EXPECT_EQ(cloudItem(items[0]).body, "Second edit");
    EXPECT_THAT(h.quarantined(), IsEmpty());
    EXPECT_THAT(h.announcedCounts(), IsEmpty());
}

TEST_F(SyncCycleTest, TwentyThreeNewFilesAreCreatedInBatchesOfTenTenAndThree) {
    seed(2);
    std::vector<fs::path> files;
    for (int i = 0; i < 23; ++i) {
        files.push_back(newFilePath("new-" + std::to_string(i) + ".md"));
        h.userWrite(files.back(), newFileText("New " + std::to_string(i)), "created");
    }

    core::SyncResult result = h.cycle();

    ASSERT_TRUE(result.isSuccess()) << result.debugText();
    EXPECT_EQ(result.asSuccess().itemsUploaded, 23);
    const auto calls = creationKeysByRequest();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].size(), 10u);
    EXPECT_EQ(calls[1].size(), 10u);
    EXPECT_EQ(calls[2].size(), 3u);
    for (int i = 0; i < 23; ++i)
        EXPECT_EQ(cloudItemsTitled("New " + std::to_string(i)).size(), 1u);
    // The local files gave way to the items' own files.
    for (const auto& file : files)
        EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_THAT(h.differencesFromCloud(), IsEmpty());
    EXPECT_THAT(h.dirtyPaths(), IsEmpty());
}

TEST_F(SyncCycleTest, ARefusedBatchIsRetriedItemByItemWithTheSameKeys) {
    seed(1);
    for (int i = 0; i < 12; ++i)
        h.userWrite(newFilePath("n" + std::to_string(i) + ".md"),
                    newFileText("N" + std::to_string(i)), "created");
    h.cloud->script("upsert-content",
                    CannedReply::json(400, Json{{"error", "invalid_request"}, {"message", "No"}}));

    core::SyncResult result = h.cycle();

    ASSERT_TRUE(result.isSuccess()) << result.debugText();
    const auto calls = creationKeysByRequest();
    // The refused 10, each of them alone, then the last 2.
    ASSERT_EQ(calls.size(), 12u);
    std::vector<std::string> singles;
    for (std::size_t i = 1; i <= 10; ++i) {
        ASSERT_EQ(calls[i].size(), 1u);
        singles.push_back(calls[i][0]);
    }
    EXPECT_EQ(singles, calls[0]);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(cloudItemsTitled("N" + std::to_string(i)).size(), 1u);
    EXPECT_THAT(h.differencesFromCloud(), IsEmpty());
}

TEST_F(SyncCycleTest, ADeletedFileArchivesItsItem) {
    seed(3);
    h.userDelete(*h.row(items[1].id));

    core::SyncResult result = h.cycle();

    ASSERT_TRUE(result.isSuccess()) << result.debugText();
    EXPECT_TRUE(cloudItem(items[1]).archivedAt.has_value());
    const auto archives = h.cloud->requests("archive-content");
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(archives[0].json().at("expected_version"), items[1].version);
    EXPECT_THAT(h.dirtyPaths(), IsEmpty());
    EXPECT_THAT(h.differencesFromCloud(), IsEmpty());
}

TEST_F(SyncCycleTest, AFileDraggedToAnotherStatusFolderTakesThatStatus) {
    seed(2);
    const fs::path from = h.fileOf(items[1]);  // status "open"
    const fs::path to = h.root / "units/core/content/tasks/done" / from.filename();
    fs::create_directories(to.parent_path());
    fs::rename(from, to);
    h.store->markDirty(to.string(), "created");

    core::SyncResult result = h.cycle();

    ASSERT_TRUE(result.isSuccess()) << result.debugText();
    EXPECT_EQ(cloudItem(items[1]).status, "done");
    EXPECT_TRUE(fs::exists(to));
    EXPECT_FALSE(fs::exists(from));
    EXPECT_THAT(h.differencesFromCloud(), IsEmpty());
}

// A save the watcher has not reported yet (it reports a second or so after
// the save) meets a cycle at once: its space revoked, or, after a drag to
// another status folder, a cloud change of the item. The bytes are kept as a
// conflict copy; nothing is sent for them and the next cycle settles.
TEST_F(SyncCycleTest, ASaveTheWatcherHasNotReportedYetOutlivesTheCycleThatComesAtOnce) {
    seed(4);
    const std::string saved = readFile(h.fileOf(items[2])) + "\nsaved a moment ago\n";
    testsupport::writeFile(h.fileOf(items[2]), saved);
    h.cloud->removeSpace(apollo.spaceId);
    ContentItem touched = cloudItem(items[0]);
    touched.body = "A change to carry the space list";
    h.cloud->putItem(touched);
    EXPECT_TRUE(h.cycle().isSuccess());
    EXPECT_FALSE(fs::exists(h.fileOf(items[2], apollo)));
    ASSERT_EQ(h.quarantined().size(), 1u);
    EXPECT_EQ(readFile(h.quarantined()[0]), saved);

    const fs::path from = h.fileOf(items[1]);  // status "open"
    const fs::path to = h.root / "units/core/content/tasks/done" / from.filename();
    const std::string dragged = readFile(from) + "\nedited after the drag\n";
    fs::create_directories(to.parent_path());
    fs::rename(from, to);
    testsupport::writeFile(to, dragged);
    ContentItem changed = cloudItem(items[1]);
    changed.body = "Edited in the cloud";
    h.cloud->putItem(changed);
    EXPECT_TRUE(h.cycle().isSuccess());
    EXPECT_EQ(cloudItem(items[1]).body, "Edited in the cloud");
    EXPECT_FALSE(fs::exists(to));
    std::vector<std::string> copies;
    for (const fs::path& copy : h.quarantined())
        copies.push_back(readFile(copy));
    EXPECT_THAT(copies, ::testing::UnorderedElementsAre(saved, dragged));
    EXPECT_THAT(h.differencesFromCloud(), IsEmpty());
    expectConflictSettles();
}

TEST_F(SyncCycleTest, OneStaleItemAmongSixtyIsQuarantinedAndTheOthersSaved) {
    seed(60);
    for (const auto& item : items)
        h.userEdit(item, "Body " + item.title.substr(5), "Local edit");
    ContentItem stale = cloudItem(items[17]);
    stale.body = "Edited in the cloud";
    h.cloud->putItem(stale);

    core::SyncResult result = h.cycle();

    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i == 17)
            continue;
        EXPECT_EQ(cloudItem(items[i]).body, "Local edit") << items[i].contentId;
    }
    EXPECT_EQ(cloudItem(items[17]).body, "Edited in the cloud");
    const auto copies = h.quarantined();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_THAT(copies[0].filename().string(), HasSubstr(items[17].contentId + "_conflict_"));
    EXPECT_THAT(readFile(copies[0]), HasSubstr("Local edit"));
    EXPECT_THAT(h.announcedCounts(), Contains(1));
    EXPECT_THAT(h.differencesFromCloud(), IsEmpty()) << result.debugText();
    expectConflictSettles();
}

TEST_F(SyncCycleTest, AnOldCopySavedOverANewerVersionIsSetAsideAndTheNewerWrittenBack) {
    seed(2);
    const fs::path path = h.fileOf(items[0]);
    const std::string before = readFile(path);
    ContentItem changed = cloudItem(items[0]);
    changed.body = "Edited in the cloud";
    h.cloud->putItem(changed);
    ASSERT_TRUE(h.cycle().isSuccess());

    // An editor that still held the older text saves it, edited, over the
    // version the download wrote.
    std::string stale = before;
    stale.replace(stale.find("Body 0"), 6, "Edited in an old copy");
    h.userWrite(path, stale, "modified");
    EXPECT_TRUE(h.cycle().isSuccess());

    EXPECT_EQ(cloudItem(items[0]).body, "Edited in the cloud");
    const auto copies = h.quarantined();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_THAT(readFile(copies[0]), HasSubstr("Edited in an old copy"));
    EXPECT_THAT(h.differencesFromCloud(), IsEmpty());
    expectConflictSettles();
}

// ---- a conflict announced on a session bus of the test's own ----

class SessionBusConflictTest : public SyncCycleTest {
  protected:
    SessionBusConflictTest() : SyncCycleTest(overFakeCloud({.sessionBus = true})) {}
};

TEST_F(SessionBusConflictTest, AConflictKeepsTheLocalEditAsideWritesTheCloudsAndIsAnnounced) {
    namespace bus = platform::testing;
    if (!bus::onPrivateBus()) {
        if (!bus::haveDbusRunSession())
            GTEST_SKIP() << "dbus-run-session is not installed";
        EXPECT_TRUE(bus::passesOnAPrivateBus(
            "SessionBusConflictTest.AConflictKeepsTheLocalEditAsideWritesTheCloudsAndIsAnnounced"));
        return;
    }
    seed(2);
    bus::SignalListener listener("/com/tessaline", "com.tessaline", "syncConflictDetected");
    h.userEdit(items[0], "Body 0", "My local edit");
    ContentItem remote = cloudItem(items[0]);
    remote.body = "Their cloud edit";
    h.cloud->putItem(remote);

    core::SyncResult result = h.cycle();

    EXPECT_EQ(listener.next(), 1);
    const auto copies = h.quarantined();
    ASSERT_EQ(copies.size(), 1u) << result.debugText();
    EXPECT_THAT(readFile(copies[0]), HasSubstr("My local edit"));
    EXPECT_THAT(readFile(h.fileOf(items[0])), HasSubstr("Their cloud edit"));
    EXPECT_THAT(h.differencesFromCloud(), IsEmpty());
    expectConflictSettles();
}

TEST_F(SyncCycleTest, ARefusalWithQuotesBackslashAndCarriageReturnReadsBack) {
    seed(1);
    const fs::path file = newFilePath("refused.md");
    h.userWrite(file, newFileText("Refused"), "created");
    const std::string reason = "Title \"Refused\" is taken \\ try\r\nanother";
    // The batch, then the file alone.
    for (int i = 0; i < 2; ++i) {
        h.cloud->script(
            "upsert-content",
            CannedReply::json(200, Json{{"items", Json::array()},
                                        {"errors", Json::array({Json{{"index", 0},
                                                                     {"error", "validation"},
                                                                     {"message", reason}}})}}));
    }

    core::SyncResult result = h.cycle();

    ASSERT_TRUE(fs::exists(file));
    const auto parsed = h.workspace->readFrontMatter(file);
    ASSERT_TRUE(parsed.has_value()) << readFile(file);
    const auto error = parsed->frontMatter.find("_sync_error");
    ASSERT_NE(error, parsed->frontMatter.end()) << readFile(file);
    ASSERT_TRUE(error->second.isText()) << readFile(file);
    const std::string text = error->second.asText();
    EXPECT_THAT(text, HasSubstr("Refused"));
    EXPECT_THAT(text, HasSubstr("\\"));
    EXPECT_THAT(text, Not(HasSubstr("\r")));
    EXPECT_TRUE(parsed->frontMatter.contains("_rejected_at"));
    EXPECT_EQ(parsed->frontMatter.at("title").asText(), "Refused");
    EXPECT_THAT(h.dirtyPaths(), IsEmpty());
    EXPECT_THAT(cloudItemsTitled("Refused"), IsEmpty());

    // The marked file waits for the member; it is not sent again.
    h.store->markDirty(file.string(), "modified");
    h.cloud->clearRequests();
    EXPECT_TRUE(h.cycle().isSuccess());
    EXPECT_THAT(h.cloud->requests("upsert-content"), IsEmpty());
    (void)result;
}

// ---- spaces granted and revoked ----

TEST_F(SyncCycleTest, GrantRevokeAndBothAtOnce) {
    seed(6);
    // A grant: the change log cannot backfill the new space, a full sync does.
    // When that fails, nothing of the grant is stored, so the next cycle
    // tries again.
    Space granted = h.cloud->addSpace("unit", "Research");
    ContentItem research = h.cloud->createItem(granted, "task", "Research item", "open", "R");
    const auto cursor = h.store->latestSeq(h.orgId);
    h.cloud->script(
        "sync-state",
        CannedReply::json(
            200, Json{{"mode", "incremental"},
                      {"latest_seq", h.cloud->latestSeq()},
                      {"has_more", false},
                      {"needs_full_sync", false},
                      {"spaces", Json::array({core.toJson(), apollo.toJson(), granted.toJson()})},
                      {"content", Json::array()},
                      {"changes", Json::array()}}));
    h.cloud->script("sync-state", CannedReply::json(503, Json{{"error", "unavailable"}}));
    EXPECT_TRUE(h.cycle().isFailure());
    EXPECT_TRUE(
        h.logged("performIncrementalSync: detected 1 new space grant(s) — triggering full sync for "
                 "backfill"));
    EXPECT_FALSE(h.storedSpace(granted.spaceId));
    EXPECT_EQ(h.store->latestSeq(h.orgId), cursor);
    EXPECT_FALSE(fs::exists(h.fileOf(research)));

    EXPECT_TRUE(h.cycle().isSuccess());
    EXPECT_TRUE(h.storedSpace(granted.spaceId));
    EXPECT_TRUE(fs::exists(h.fileOf(research)));
    EXPECT_THAT(h.differencesFromCloud(), IsEmpty());

    // A revocation: the space's items and files go.
    const fs::path apolloFile = h.fileOf(items[2]);
    h.cloud->removeSpace(apollo.spaceId);
    ContentItem touched = cloudItem(items[0]);
    touched.body = "A change to carry the space list";
    h.cloud->putItem(touched);
    EXPECT_TRUE(h.cycle().isSuccess());
    EXPECT_FALSE(fs::exists(apolloFile));
    EXPECT_FALSE(h.storedSpace(apollo.spaceId));
    EXPECT_THAT(h.differencesFromCloud(), IsEmpty());

    // Both at once.
    const fs::path researchFile = h.fileOf(research);
    h.cloud->removeSpace(granted.spaceId);
    Space second = h.cloud->addSpace("project", "Zephyr");
    ContentItem zephyr = h.cloud->createItem(second, "task", "Zephyr item", "open", "Z");
    EXPECT_TRUE(h.cycle().isSuccess());
    EXPECT_FALSE(fs::exists(researchFile));
    EXPECT_TRUE(fs::exists(h.fileOf(zephyr)));
    EXPECT_TRUE(h.storedSpace(second.spaceId));
    EXPECT_FALSE(h.storedSpace(granted.spaceId));
    EXPECT_THAT(h.differencesFromCloud(), IsEmpty());
}

// ---- attachments ----

TEST_F(SyncCycleTest, AttachmentsFromStubToDownloadEvictionAndRemoval) {
    seed(2);
    const std::string bytes(4000, 'a');
    core::ContentAttachment attachment = h.cloud->addAttachment(items[0].id, "plan.pdf", bytes);
    ContentItem touched = cloudItem(items[0]);
    touched.body = "Now with a plan";
    h.cloud->putItem(touched);  // the change log names the item, and its attachments with it

    ASSERT_TRUE(h.cycle().isSuccess());
    const fs::path folder = h.attachmentManager->attachmentsDirectory(
        items[0].contentId, "task", core::WorkspaceFileNaming::spaceFolder(core));
    EXPECT_TRUE(fs::exists(folder / "plan.pdf.stub"));
    EXPECT_FALSE(fs::exists(folder / "plan.pdf"));

    core::SpacesById spaces{{core.spaceId, core}, {apollo.spaceId, apollo}};
    auto rows = h.store->fetchContentItems(h.orgId);
    auto download = [&] {
        h.engine->deps().attachmentSyncEngine->processDownloadQueue(
            *h.store, *h.attachmentManager, h.operations->signedURLProvider(), rows, spaces,
            1'000'000, 10);
    };
    download();
    EXPECT_EQ(readFile(folder / "plan.pdf"), bytes);
    EXPECT_FALSE(fs::exists(folder / "plan.pdf.stub"));
    EXPECT_EQ(h.store->totalDownloadedBytes(), 4000);

    // A full sync keeps what was downloaded.
    ASSERT_TRUE(h.engine->performFullSync(h.orgId).isSuccess());
    EXPECT_EQ(readFile(folder / "plan.pdf"), bytes);
    EXPECT_EQ(h.store->totalDownloadedBytes(), 4000);

    // Over budget: back to a placeholder.
    EXPECT_EQ(h.engine->deps().attachmentSyncEngine->evictDownloads(*h.store, *h.attachmentManager,
                                                                    rows, spaces, 1000),
              1);
    EXPECT_FALSE(fs::exists(folder / "plan.pdf"));
    EXPECT_TRUE(fs::exists(folder / "plan.pdf.stub"));
    download();
    EXPECT_EQ(readFile(folder / "plan.pdf"), bytes);

    // Removed in the cloud: file, placeholder and row go.
    h.cloud->removeAttachment(attachment.id);
    touched = cloudItem(items[0]);
    touched.body = "The plan is gone";
    h.cloud->putItem(touched);
    ASSERT_TRUE(h.cycle().isSuccess());
    EXPECT_FALSE(fs::exists(folder / "plan.pdf"));
    EXPECT_FALSE(fs::exists(folder / "plan.pdf.stub"));
    EXPECT_THAT(h.store->fetchAllAttachments(), IsEmpty());
    EXPECT_THAT(h.differencesFromCloud(), IsEmpty());
}

// ---- failures of the cloud in each phase ----

struct Fault {
    const char* name;
    const char* endpoint;
    std::function<CannedReply()> reply;
    // Requests answered so: the upload's own incremental sync and the
    // download both ask for sync-state; creations and edits both upsert.
    int times;
    // Whether the cycle must end in failure; a failed creation or archive
    // alone leaves the rest of the cycle to succeed.
    bool cycleFails;
};

class CloudFaultTest : public SyncCycleTest, public ::testing::WithParamInterface<Fault> {
  protected:
    // Short time-outs, so a stalled reply ends the request quickly.
    CloudFaultTest()
        : SyncCycleTest(overFakeCloud(
              {.timeouts = {std::chrono::milliseconds(300), std::chrono::milliseconds(300),
                            std::chrono::seconds(5)}})) {}
};

TEST_P(CloudFaultTest, EditsStayDirtyAndUnmarkedAndACleanCycleCompletesEverything) {
    const Fault& fault = GetParam();
    seed(4);
    h.userEdit(items[0], "Body 0", "Edited locally");
    h.userWrite(newFilePath("fresh.md"), newFileText("Fresh"), "created");
    h.userDelete(*h.row(items[1].id));
    ContentItem remote = cloudItem(items[2]);
    remote.body = "Edited in the cloud";
    h.cloud->putItem(remote);
    const auto cursor = h.store->latestSeq(h.orgId);
    for (int i = 0; i < fault.times; ++i)
        h.cloud->script(fault.endpoint, fault.reply());

    core::SyncResult faulty = h.cycle();

    EXPECT_EQ(h.cloud->pendingScripts(fault.endpoint), 0u);
    if (fault.cycleFails) {
        EXPECT_TRUE(faulty.isFailure()) << faulty.debugText();
    }
    if (std::string(fault.endpoint) == "sync-state") {
        EXPECT_EQ(h.store->latestSeq(h.orgId), cursor);
    }
    for (const auto& file : h.itemFiles())
        EXPECT_THAT(readFile(file), Not(HasSubstr("_sync_error"))) << file;
    // The edit is in the cloud, or still on disk and dirty.
    if (cloudItem(items[0]).body != "Edited locally") {
        EXPECT_THAT(readFile(h.fileOf(items[0])), HasSubstr("Edited locally"));
        EXPECT_THAT(h.dirtyPaths(), Contains(h.fileOf(items[0]).string()));
    }
    if (cloudItemsTitled("Fresh").empty()) {
        EXPECT_TRUE(fs::exists(newFilePath("fresh.md")));
        EXPECT_THAT(h.dirtyPaths(), Contains(newFilePath("fresh.md").string()));
    }

    if (std::string(fault.endpoint) == "upsert-content") {
        // The cloud may have committed the creation before its reply was
        // lost: the retry must find it by its key instead of making another.
        for (const auto& request : h.cloud->requests("upsert-content")) {
            if (request.body.find("idempotency_key") == std::string::npos)
                continue;
            h.client->post("upsert-content", request.json());
            break;
        }
        ASSERT_EQ(cloudItemsTitled("Fresh").size(), 1u);
    }

    core::SyncResult clean = h.cycle();
    if (!h.differencesFromCloud().empty() || !h.dirtyPaths().empty())
        clean = h.cycle();

    EXPECT_TRUE(clean.isSuccess()) << clean.debugText();
    EXPECT_EQ(cloudItem(items[0]).body, "Edited locally");
    EXPECT_EQ(cloudItemsTitled("Fresh").size(), 1u);
    EXPECT_TRUE(cloudItem(items[1]).archivedAt.has_value());
    EXPECT_EQ(readFile(h.fileOf(items[2])).find("Edited in the cloud") != std::string::npos, true);
    EXPECT_THAT(h.dirtyPaths(), IsEmpty());
    EXPECT_THAT(h.quarantined(), IsEmpty());
    EXPECT_THAT(h.differencesFromCloud(), IsEmpty());
}

CannedReply stalled() {
    return CannedReply::delayed(std::chrono::seconds(3));
}
CannedReply serverError() {
    return CannedReply::json(500, Json{{"error", "internal"}, {"message", "Boom"}});
}
CannedReply dropped() {
    return CannedReply::dropped();
}
CannedReply cut() {
    return CannedReply::truncated(
        200, R"({"mode":"incremental","latest_seq":99999,"has_more":false})", 20);
}

INSTANTIATE_TEST_SUITE_P(
    EachPhase, CloudFaultTest,
    ::testing::Values(Fault{"DownloadTimeOut", "sync-state", stalled, 2, true},
                      Fault{"Download500", "sync-state", serverError, 2, true},
                      Fault{"DownloadDropped", "sync-state", dropped, 2, true},
                      Fault{"DownloadCut", "sync-state", cut, 2, true},
                      Fault{"UpsertTimeOut", "upsert-content", stalled, 2, true},
                      Fault{"Upsert500", "upsert-content", serverError, 2, true},
                      Fault{"UpsertDropped", "upsert-content", dropped, 2, true},
                      Fault{"UpsertCut", "upsert-content", cut, 2, true},
                      Fault{"ArchiveTimeOut", "archive-content", stalled, 1, false},
                      Fault{"Archive500", "archive-content", serverError, 1, false},
                      Fault{"ArchiveDropped", "archive-content", dropped, 1, false},
                      Fault{"ArchiveCut", "archive-content", cut, 1, false}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

// ---- hostile names from the cloud ----

TEST_F(SyncCycleTest, HostileNamesNeverReachOutsideTheRootAndTheRestSyncs) {
    const fs::path outside = h.top / "evil.md";
    const fs::path farOutside = h.home / "evil.md";
    testsupport::writeFile(outside, "sentinel");
    testsupport::writeFile(farOutside, "sentinel");
    auto hostile = [&](auto change) {
        ContentItem item = h.cloud->createItem(core, "task", "Hostile", "open", "H");
        change(item);
        return h.cloud->putItem(item);
    };
    hostile([](ContentItem& item) { item.contentId = "../../evil"; });
    hostile([](ContentItem& item) { item.contentId = "../../../evil"; });
    hostile([](ContentItem& item) { item.slug = "/../../../evil"; });
    hostile([](ContentItem& item) { item.typeKey = "../../../x/"; });
    hostile([](ContentItem& item) { item.status = "../../../../.."; });
    Space badType{.spaceType = "../../../..",
                  .spaceId = platform::Uuid::random(),
                  .spaceName = "Bad type",
                  .permission = "write"};
    h.cloud->addSpace(badType);
    h.cloud->createItem(badType, "task", "In a bad space", "open", "B");
    Space badName = h.cloud->addSpace("unit", "../../..");
    h.cloud->createItem(badName, "task", "In a dotted space", "open", "D");
    ContentItem fine = h.cloud->createItem(core, "task", "Fine", "open", "F");
    h.cloud->addAttachment(fine.id, "../../../../../../evil.md", "attachment");
    ContentItem alsoFine = h.cloud->createItem(apollo, "task", "Also fine", "open", "A");

    h.cycle();
    ContentItem later = cloudItem(fine);
    later.body = "Changed";
    h.cloud->putItem(later);
    h.cycle();

    EXPECT_EQ(readFile(outside), "sentinel");
    EXPECT_EQ(readFile(farOutside), "sentinel");
    std::set<std::string> outsideRoot;
    for (auto it = fs::recursive_directory_iterator(h.home);
         it != fs::recursive_directory_iterator(); ++it) {
        const auto relative = it->path().lexically_relative(h.root);
        const std::string name = it->path().lexically_relative(h.home).string();
        if (it->is_regular_file() && (relative.empty() || *relative.begin() == "..") &&
            !name.starts_with("state.db"))
            outsideRoot.insert(name);
    }
    EXPECT_THAT(outsideRoot, ElementsAre("Tessaline/evil.md", "evil.md"));
    EXPECT_THAT(readFile(h.fileOf(later)), HasSubstr("Changed"));
    EXPECT_TRUE(fs::exists(h.fileOf(alsoFine)));
    EXPECT_EQ(h.store->latestSeq(h.orgId), h.cloud->latestSeq());
}

// ---- renamed spaces ----

// A space's folder as the naming rule gives it when another space holds its
// name: the first eight digits of its id after the name.
std::string suffixedFolder(const std::string& name, const Space& space) {
    std::string digits = space.spaceId.lower();
    std::erase(digits, '-');
    return name + "-" + digits.substr(0, 8);
}

// The member's files that are no items yet, in each space's folder.
std::map<std::string, std::string> memberFiles(const std::string& spaceName) {
    return {{"notes.txt", "Notes on " + spaceName},
            {"files/brief.txt", "Brief of " + spaceName},
            {"AGENTS.md", "# Agents of " + spaceName + "\n"}};
}

// Spaces the cloud renames while the member works: each space's whole folder
// follows its name, with the items and the member's other files, through the
// change log and the full sync, swaps, rotations, clashes and a stop halfway.
// Every item ends with one file, in its space's current folder; the member's
// new file is created once, in its own space; nothing else reaches the cloud.
TEST(RenamedSpaceTest, ASpacesWholeFolderFollowsItsName) {
    enum class Kind { rename, changeItem, fullSync, stopAfterMove, leftover };
    struct Step {
        Kind kind;
        int space = 0;
        std::string name;
    };
    struct Case {
        const char* what;
        std::vector<std::vector<Step>> cycles;
        // The folder each space ends in ("units/<folder>"); "*" + name: that
        // name with the space's id suffix.
        std::vector<std::string> folders;
        // Files the folder of no space held, kept beside the moved ones.
        std::map<std::string, std::string> kept = {};
    };
    const std::vector<Case> cases = {
        {"a rename without changed items",
         {{{Kind::rename, 0, "Discovery"}}},
         {"discovery", "design", "product"}},
        {"a rename with changed items",
         {{{Kind::rename, 0, "Discovery"}, {Kind::changeItem, 0}}},
         {"discovery", "design", "product"}},
        {"a rename through a full sync",
         {{{Kind::rename, 0, "Discovery"}, {Kind::changeItem, 0}, {Kind::fullSync}}},
         {"discovery", "design", "product"}},
        {"two renames in a row",
         {{{Kind::rename, 0, "Discovery"}, {Kind::changeItem, 0}},
          {{Kind::rename, 0, "Insight"}, {Kind::fullSync}}},
         {"insight", "design", "product"}},
        {"a swap",
         {{{Kind::rename, 0, "Design"}, {Kind::rename, 1, "Research"}, {Kind::changeItem, 1}}},
         {"design", "research", "product"}},
        {"a rotation of three",
         {{{Kind::rename, 0, "Design"},
           {Kind::rename, 1, "Product"},
           {Kind::rename, 2, "Research"}}},
         {"design", "product", "research"}},
        {"onto a name another space holds",
         {{{Kind::rename, 0, "Design"}, {Kind::changeItem, 0}}},
         {"*design", "design", "product"}},
        {"onto a folder of no space",
         {{{Kind::leftover}, {Kind::rename, 0, "Discovery"}}},
         {"discovery", "design", "product"},
         {{"leftover.txt", "The member's"},
          {"files/brief.txt", "An older brief"},
          {"files/brief_conflict.txt", "Brief of Research"}}},
        {"a stop between the move and the record",
         {{{Kind::rename, 0, "Discovery"}, {Kind::stopAfterMove}}, {}},
         {"discovery", "design", "product"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SyncHarness h{overFakeCloud()};
        std::vector<Space> spaces = {h.cloud->addSpace("unit", "Research"),
                                     h.cloud->addSpace("unit", "Design"),
                                     h.cloud->addSpace("unit", "Product")};
        for (const Space& space : spaces) {
            for (int i = 0; i < 2; ++i)
                h.cloud->createItem(space, "task", space.spaceName + " " + std::to_string(i),
                                    i == 0 ? "open" : "done", "Body");
        }
        ASSERT_TRUE(h.cycle().isSuccess());
        for (const Space& space : spaces) {
            const fs::path folder =
                h.root / "units" / core::WorkspaceFileNaming::slug(space.spaceName);
            for (const auto& [name, text] : memberFiles(space.spaceName))
                writeFile(folder / name, text);
            h.userWrite(folder / "content/tasks/open/idea.md",
                        newFileText("Idea of " + space.spaceName), "created");
        }
        h.cloud->clearRequests();

        for (std::size_t n = 0; n < c.cycles.size(); ++n) {
            SCOPED_TRACE("cycle " + std::to_string(n + 1));
            bool stop = false;
            for (const Step& step : c.cycles[n]) {
                switch (step.kind) {
                    case Kind::rename: {
                        Space renamed = spaces[step.space];
                        renamed.spaceName = step.name;
                        h.cloud->removeSpace(renamed.spaceId);
                        h.cloud->addSpace(renamed);
                        spaces[step.space] = renamed;
                        break;
                    }
                    case Kind::changeItem:
                        for (ContentItem item : h.cloud->items()) {
                            if (item.spaceId == spaces[step.space].spaceId) {
                                item.body = "Changed in the cloud";
                                h.cloud->putItem(item);
                                break;
                            }
                        }
                        break;
                    case Kind::fullSync:
                        h.cloud->setNeedsFullSync(true);
                        break;
                    case Kind::stopAfterMove:
                        h.store->failing = {"moveFilePaths"};
                        stop = true;
                        break;
                    case Kind::leftover:
                        for (const auto& [name, text] : c.kept) {
                            if (!name.ends_with("_conflict.txt"))
                                writeFile(h.root / "units/discovery" / name, text);
                        }
                        break;
                }
            }
            if (!stop && n > 0 && c.cycles[n - 1].size() > 0 &&
                c.cycles[n - 1].back().kind == Kind::stopAfterMove) {
                // The next start finishes what the stopped one left, then
                // looks for offline edits, as the program's start does.
                h.store->failing.clear();
                h.engine->folderMover().finishMoves(*h.store, h.orgId, h.root);
                core::LocalDiscovery(*h.store, platform::Logger(h.clock).to(h.logSink), nullptr)
                    .markOfflineEdits(h.orgId, h.root);
            }
            EXPECT_TRUE(h.cycle().isSuccess());
            h.cloud->setNeedsFullSync(false);
        }
        h.store->failing.clear();
        // A last cycle sends what the others left to send.
        EXPECT_TRUE(h.cycle().isSuccess());

        std::set<std::string> expected;
        for (std::size_t i = 0; i < spaces.size(); ++i) {
            Space named = spaces[i];
            const std::string& folder = c.folders[i];
            named.folder =
                folder.starts_with("*") ? suffixedFolder(folder.substr(1), named) : folder;
            for (const ContentItem& item : h.cloud->items()) {
                if (item.spaceId == named.spaceId)
                    expected.insert(core::WorkspaceFileNaming::relativePath(item, named));
            }
        }
        // The member's files went with the first name each space had.
        const std::vector<std::string> firstNames = {"Research", "Design", "Product"};
        for (std::size_t i = 0; i < spaces.size(); ++i) {
            Space named = spaces[i];
            const std::string& folder = c.folders[i];
            const std::string base =
                "units/" +
                (folder.starts_with("*") ? suffixedFolder(folder.substr(1), named) : folder) + "/";
            for (const auto& [name, text] : memberFiles(firstNames[i])) {
                if (c.kept.contains(name) && i == 0)
                    continue;
                expected.insert(base + name);
                EXPECT_EQ(readFile(h.root / (base + name)), text) << base + name;
            }
            if (i == 0) {
                for (const auto& [name, text] : c.kept) {
                    expected.insert(base + name);
                    EXPECT_EQ(readFile(h.root / (base + name)), text) << base + name;
                }
            }
            const auto ideas = [&] {
                std::vector<ContentItem> found;
                for (const ContentItem& item : h.cloud->items())
                    if (item.title == "Idea of " + firstNames[i])
                        found.push_back(item);
                return found;
            }();
            ASSERT_EQ(ideas.size(), 1u) << firstNames[i];
            EXPECT_EQ(ideas[0].spaceId, named.spaceId) << firstNames[i];
        }
        std::set<std::string> found;
        for (const std::string& file : h.files())
            if (file.starts_with("units/"))
                found.insert(file);
        EXPECT_EQ(found, expected);
        for (const auto& request : h.cloud->requests("upsert-content")) {
            const Json body = request.json();
            for (const auto& item : body.at("items"))
                EXPECT_TRUE(item.contains("idempotency_key")) << "sent an edit: " << item.dump();
        }
        EXPECT_THAT(h.cloud->requests("archive-content"), IsEmpty());
        EXPECT_THAT(h.cloud->requests("move-content"), IsEmpty());
    }
}

// A space renamed onto a folder of no space that holds a file at one of its
// items' places (a copy left there by an earlier name, say): the item's own
// file takes its place and the stranger is kept whole as a conflict copy, so
// the item has one file and nothing reaches the cloud as its edit.
TEST(RenamedSpaceTest, AFileOfNoSpaceAtAnItemsPlaceIsKeptAsAConflictCopy) {
    SyncHarness h{overFakeCloud()};
    Space research = h.cloud->addSpace("unit", "Research");
    const ContentItem item = h.cloud->createItem(research, "task", "Plan", "open", "Body");
    ASSERT_TRUE(h.cycle().isSuccess());
    const std::string synced = readFile(h.fileOf(item));
    const std::string relative = fs::relative(h.fileOf(item), h.root / "units/research").string();
    std::string stale = synced;
    stale.replace(stale.find("Body"), 4, "An older copy");
    writeFile(h.root / "units/discovery" / relative, stale);
    h.cloud->clearRequests();

    Space renamed = research;
    renamed.spaceName = "Discovery";
    h.cloud->removeSpace(research.spaceId);
    h.cloud->addSpace(renamed);
    ASSERT_TRUE(h.cycle().isSuccess());
    ASSERT_TRUE(h.cycle().isSuccess());

    EXPECT_EQ(h.files(), (std::set<std::string>{"units/discovery/" + relative}));
    EXPECT_EQ(readFile(h.root / "units/discovery" / relative), synced);
    const std::vector<fs::path> copies = h.quarantined();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readFile(copies[0]), stale);
    EXPECT_EQ(h.cloud->items().at(0).body, "Body");
    EXPECT_THAT(h.cloud->requests("upsert-content"), IsEmpty());
    EXPECT_THAT(h.cloud->requests("archive-content"), IsEmpty());
}

// An MCP server started before a space is renamed writes its next item into
// the folder the space's files moved to, and never makes the old one again.
TEST(RenamedSpaceTest, AnMCPServerStartedBeforeTheRenameWritesIntoTheNewFolder) {
    SyncHarness h{overFakeCloud()};
    Space research = h.cloud->addSpace("unit", "Research");
    h.cloud->createItem(research, "task", "Synced", "open", "Body");
    ASSERT_TRUE(h.cycle().isSuccess());
    core::ConcreteMCPServer server(
        h.root, std::make_shared<core::SQLiteLocalStore>((h.home / "state.db").string()));
    auto create = [&](const std::string& title) {
        return server.handleToolCall("create_content", Json{{"space_id", research.spaceId.lower()},
                                                            {"type_key", "task"},
                                                            {"title", title},
                                                            {"status", "open"}});
    };
    core::ToolResult before = create("Before");
    ASSERT_FALSE(before.isError) << before.text;
    EXPECT_THAT(before.text, HasSubstr(" at " + (h.root / "units/research/content/").string()));

    Space renamed = research;
    renamed.spaceName = "Discovery";
    h.cloud->removeSpace(research.spaceId);
    h.cloud->addSpace(renamed);
    ASSERT_TRUE(h.cycle().isSuccess());
    core::ToolResult after = create("After");

    ASSERT_FALSE(after.isError) << after.text;
    EXPECT_THAT(after.text, HasSubstr(" at " + (h.root / "units/discovery/content/").string()));
    EXPECT_FALSE(fs::exists(h.root / "units/research"));
    for (const std::string& file : h.files())
        EXPECT_TRUE(file.starts_with("units/discovery/content/tasks/open/")) << file;
    EXPECT_EQ(h.files().size(), 3u);
}

// A space's move left unfinished with an item's older file still in the old
// folder, after which the download wrote the item's newer version into the new
// folder: the next cycle finishes the move with the newer file at the item's
// place and the older kept whole in the quarantine, and sends nothing.
TEST(RenamedSpaceTest, ARetriedMoveKeepsTheNewerFileTheProgramWrote) {
    SyncHarness h{overFakeCloud()};
    Space research = h.cloud->addSpace("unit", "Research");
    ContentItem item = h.cloud->createItem(research, "task", "Plan", "open", "Version 1");
    ASSERT_TRUE(h.cycle().isSuccess());
    const std::string older = readFile(h.fileOf(item));
    const std::string relative = fs::relative(h.fileOf(item), h.root / "units/research").string();

    Space renamed = research;
    renamed.spaceName = "Discovery";
    h.cloud->removeSpace(research.spaceId);
    h.cloud->addSpace(renamed);
    item = *h.cloud->item(item.id);
    item.body = "Version 2";
    h.cloud->putItem(item);
    // The move stops before the store says it is done, and the download
    // writes the newer version into the new folder.
    h.store->failing = {"moveFilePaths"};
    h.cycle();
    h.store->failing.clear();
    const std::string newer = readFile(h.root / "units/discovery" / relative);
    ASSERT_THAT(newer, HasSubstr("Version 2"));
    // What a move stopped halfway leaves in the old folder.
    writeFile(h.root / "units/research" / relative, older);
    h.cloud->clearRequests();

    ASSERT_TRUE(h.cycle().isSuccess());
    ASSERT_TRUE(h.cycle().isSuccess());

    EXPECT_EQ(h.files(), (std::set<std::string>{"units/discovery/" + relative}));
    EXPECT_EQ(readFile(h.root / "units/discovery" / relative), newer);
    std::vector<std::string> copies;
    for (const fs::path& copy : h.quarantined())
        copies.push_back(readFile(copy));
    EXPECT_EQ(copies, std::vector<std::string>{older});
    EXPECT_EQ(h.cloud->item(item.id)->body, "Version 2");
    EXPECT_THAT(h.cloud->requests("upsert-content"), IsEmpty());
    EXPECT_THAT(h.cloud->requests("archive-content"), IsEmpty());
}

// After an edit raced the upload: the item has one file, as the cloud holds
// it, and nothing was kept aside, announced or left marked.
void expectOneFileNothingAside(SyncHarness& h) {
    EXPECT_THAT(h.quarantined(), IsEmpty());
    EXPECT_THAT(h.announcedCounts(), IsEmpty());
    EXPECT_EQ(h.itemFiles().size(), 1u);
    EXPECT_THAT(h.differencesFromCloud(), IsEmpty());
    EXPECT_THAT(h.dirtyPaths(), IsEmpty());
}

// An agent edits an item after this program uploaded its earlier edit and
// before the download brings the cloud's answer to that upload back, in a
// cycle that moves the space's folder too or not. Every version the cloud
// made since is this program's own: the later edit stays in its one file and
// goes out on the newest version, with no conflict copy.
TEST(OwnVersionEchoTest, AnEditMadeBeforeTheEchoOfTheUploadBeforeItIsSentOnTheEcho) {
    struct Case {
        const char* what;
        bool statusSent;  // the upload sent a status, which moves the file
        bool renamed;     // the same change batch renames the space
    };
    const std::vector<Case> cases = {
        {"a body edit sent", false, false},
        {"a body edit sent, the space renamed", false, true},
        {"a status edit sent", true, false},
        {"a status edit sent, the space renamed", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::function<void()> beforeDownload;
        SyncHarness h{overFakeCloud({.wrap = [&beforeDownload](core::SyncEngineDependencies& deps) {
            deps.fetchSyncState = [fetch = deps.fetchSyncState, &beforeDownload](
                                      const platform::Uuid& org,
                                      std::optional<std::int64_t> since) {
                if (beforeDownload)
                    std::exchange(beforeDownload, nullptr)();
                return fetch(org, since);
            };
        }})};
        Space space = h.cloud->addSpace("unit", "Research");
        const ContentItem item = h.cloud->createItem(space, "task", "Task", "open", "Body");
        ASSERT_TRUE(h.cycle().isSuccess());
        const fs::path file = h.fileOf(item);
        auto replaced = [](std::string text, const std::string& from, const std::string& to) {
            const auto at = text.rfind(from);
            EXPECT_NE(at, std::string::npos) << from << " not in " << text;
            return at == std::string::npos ? text : text.replace(at, from.size(), to);
        };
        h.userWrite(file,
                    c.statusSent ? replaced(readFile(file), "status: open", "status: done")
                                 : replaced(readFile(file), "Body", "First edit"),
                    "modified");
        if (c.renamed) {
            Space renamed = space;
            renamed.spaceName = "Discovery";
            h.cloud->removeSpace(space.spaceId);
            h.cloud->addSpace(renamed);
        }
        beforeDownload = [&] {
            const std::string now = readFile(file);
            h.userWrite(file, replaced(now, c.statusSent ? "Body" : "First edit", "Later edit"),
                        "modified");
        };
        EXPECT_TRUE(h.cycle().isSuccess());
        EXPECT_TRUE(h.cycle().isSuccess());

        const ContentItem inCloud = *h.cloud->item(item.id);
        EXPECT_EQ(inCloud.body, "Later edit");
        EXPECT_EQ(inCloud.status, c.statusSent ? "done" : "open");
        expectOneFileNothingAside(h);
    }
}

// A new file saved again (an agent's update a moment after its creation, or
// a member's second save) between the creation's request and its reply: the
// created version is this program's own, so the later save is sent as its
// edit. The cloud ends with the later text, in one item with one file.
TEST(CreationRaceTest, ASaveWhileTheCreationIsOnItsWayIsSentAsTheCreatedItemsEdit) {
    struct Case {
        const char* what;
        std::string saved;
        std::string body;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"a body change", newFileText("Draft"), "Later body", "open"},
        {"a status change", newFileText("Draft", "status: in-progress\n"), "Body of Draft",
         "in-progress"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::function<void()> whileOnItsWay;
        SyncHarness h{overFakeCloud({.wrap = [&whileOnItsWay](core::SyncEngineDependencies& deps) {
            deps.createContent = [create = deps.createContent, &whileOnItsWay](
                                     const platform::Uuid& org,
                                     const std::vector<core::NewContentCreateItem>& items) {
                auto results = create(org, items);
                if (whileOnItsWay)
                    std::exchange(whileOnItsWay, nullptr)();
                return results;
            };
        }})};
        h.cloud->addSpace("unit", "Core");
        ASSERT_TRUE(h.cycle().isSuccess());
        const fs::path file = h.root / "units/core/content/tasks/open/draft.md";
        h.userWrite(file, newFileText("Draft"), "created");
        std::string later = c.saved;
        later.replace(later.find("Body of Draft"), 13, c.body);
        whileOnItsWay = [&] { h.userWrite(file, later, "modified"); };

        EXPECT_TRUE(h.cycle().isSuccess());
        EXPECT_TRUE(h.cycle().isSuccess());

        const std::vector<ContentItem> items = h.cloud->items();
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].body, c.body);
        EXPECT_EQ(items[0].status, c.status);
        EXPECT_EQ(items[0].version, 2);
        expectOneFileNothingAside(h);
    }
}

// Hooks into the cloud's side of a cycle, each run once: `afterCreation` once
// the cloud has made the new items and before their reply is read (throwing
// there loses the reply), `beforeDownload` before the next download asks.
struct CloudHooks {
    std::function<void()> afterCreation;
    std::function<void()> beforeDownload;
};

SyncHarness::Options hookedCloud(CloudHooks& hooks) {
    return overFakeCloud({.wrap = [&hooks](core::SyncEngineDependencies& deps) {
        deps.createContent = [create = deps.createContent, &hooks](
                                 const platform::Uuid& org,
                                 const std::vector<core::NewContentCreateItem>& items) {
            auto results = create(org, items);
            if (hooks.afterCreation)
                std::exchange(hooks.afterCreation, nullptr)();
            return results;
        };
        deps.fetchSyncState = [fetch = deps.fetchSyncState, &hooks](
                                  const platform::Uuid& org, std::optional<std::int64_t> since) {
            if (hooks.beforeDownload)
                std::exchange(hooks.beforeDownload, nullptr)();
            return fetch(org, since);
        };
    }});
}

// The program started again over the same store and workspace.
void restart(SyncHarness& h) {
    h.engine = h.makeEngine();
    h.orchestrator = std::make_shared<core::SyncOrchestrator>(h.engine, h.store, h.scheduler);
}

// The member's new file and the text an editor still holding it saves later.
const std::string kDraft = newFileText("Draft");
const std::string kLater = "---\ntype: task\ntitle: Draft\n---\n\nLater body\n";

// After the tray made the new file an item and named its file, an editor
// still holding the old path saves its buffer there, however it saves: that
// is the created item's edit, sent on the version made, and the old path is
// left empty, the item with its one file. A save there of another title, or
// once the creation's record has ended, is a new item as before; a save of
// an item the cloud changed meanwhile is kept as a conflict copy.
TEST(CreationRecordTest, ASaveAtTheOldPathOfACreatedFileIsTheCreatedItemsEdit) {
    struct Case {
        const char* what;
        bool atOnce = false;           // in the creation's cycle, right after the reply
        std::chrono::seconds later{};  // the save comes this long after the creation
        bool twice = false;
        bool throughRename = false;  // written to a temporary file, renamed over the path
        bool cloudEdit = false;      // the cloud changed the item first
        std::string title = "Draft";
        std::size_t items = 1;
    };
    const std::vector<Case> cases = {
        {.what = "at once", .atOnce = true},
        {.what = "after a second", .later = std::chrono::seconds(1)},
        {.what = "twice", .twice = true},
        {.what = "through a temporary file", .throughRename = true},
        {.what = "after a cloud edit", .cloudEdit = true},
        {.what = "of another title", .title = "Other", .items = 2},
        {.what = "after the record ended", .later = std::chrono::hours(25), .items = 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CloudHooks hooks;
        SyncHarness h{hookedCloud(hooks)};
        h.cloud->addSpace("unit", "Core");
        ASSERT_TRUE(h.cycle().isSuccess());
        const fs::path file = h.root / "units/core/content/tasks/open/draft.md";
        auto save = [&](const std::string& body) {
            std::string text = kLater;
            text.replace(text.find("Draft"), 5, c.title);
            text.replace(text.find("Later body"), 10, body);
            if (c.throughRename) {
                const fs::path temporary = file.parent_path() / ".draft.md.tmp";
                writeFile(temporary, text);
                fs::rename(temporary, file);
                h.store->markDirty(file.string(), "created");
            } else {
                h.userWrite(file, text, "created");
            }
        };
        h.userWrite(file, kDraft, "created");
        if (c.atOnce)
            hooks.beforeDownload = [&] { save("Later body"); };
        ASSERT_TRUE(h.cycle({file.string()}).isSuccess());
        ASSERT_EQ(h.cloud->items().size(), 1u);
        const ContentItem created = h.cloud->items()[0];
        if (c.cloudEdit) {
            ContentItem theirs = created;
            theirs.priority = "high";
            h.cloud->putItem(theirs);
            ASSERT_TRUE(h.cycle().isSuccess());
        }
        h.clock->advance(c.later);
        if (!c.atOnce)
            save("Later body");
        ASSERT_TRUE(h.cycle().isSuccess());
        if (c.twice) {
            save("Last body");
            ASSERT_TRUE(h.cycle().isSuccess());
        }
        ASSERT_TRUE(h.cycle().isSuccess());

        EXPECT_EQ(h.cloud->items().size(), c.items);
        EXPECT_EQ(h.itemFiles().size(), c.items);
        EXPECT_THAT(h.differencesFromCloud(), IsEmpty());
        EXPECT_THAT(h.dirtyPaths(), IsEmpty());
        if (c.items != 1)
            continue;
        EXPECT_FALSE(fs::exists(file));
        const ContentItem inCloud = *h.cloud->item(created.id);
        if (c.cloudEdit) {
            EXPECT_EQ(inCloud.priority, "high");
            ASSERT_EQ(h.quarantined().size(), 1u);
            EXPECT_THAT(readFile(h.quarantined()[0]), HasSubstr("Later body"));
        } else {
            EXPECT_EQ(inCloud.body, c.twice ? "Last body" : "Later body");
            EXPECT_THAT(h.quarantined(), IsEmpty());
        }
    }
}

// The member renames the new file, or drags it to another status folder,
// after saving it once more, while its creation is on its way: the moved
// file is the created item's, its text sent as that item's edit and its
// folder as its status.
TEST(CreationRecordTest, ANewFileMovedWhileItsCreationIsOnItsWayStaysOneItem) {
    struct Case {
        const char* what;
        std::string movedTo;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"renamed", "open/plan.md", "open"},
        {"dragged to done", "done/draft.md", "done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CloudHooks hooks;
        SyncHarness h{hookedCloud(hooks)};
        h.cloud->addSpace("unit", "Core");
        ASSERT_TRUE(h.cycle().isSuccess());
        const fs::path tasks = h.root / "units/core/content/tasks";
        const fs::path file = tasks / "open/draft.md";
        const fs::path moved = tasks / c.movedTo;
        h.userWrite(file, kDraft, "created");
        hooks.afterCreation = [&] {
            writeFile(file, kLater);
            fs::create_directories(moved.parent_path());
            fs::rename(file, moved);
            h.store->markDirty(moved.string(), "created");
            h.store->markDirty(file.string(), "deleted");
        };
        EXPECT_TRUE(h.cycle({file.string(), moved.string()}).isSuccess());
        EXPECT_TRUE(h.cycle().isSuccess());

        ASSERT_EQ(h.cloud->items().size(), 1u);
        EXPECT_EQ(h.cloud->items()[0].body, "Later body");
        EXPECT_EQ(h.cloud->items()[0].status, c.status);
        expectOneFileNothingAside(h);
    }
}

// The program is stopped while a creation is on its way, after the cloud
// made the item (here: its reply is lost), and the member saves, renames or
// drags the file before it starts again, or saved it during the flight. The
// next start sends the creation's key again wherever the file is and
// whatever it holds; the cloud answers with the item it made, and the file's
// text and folder are sent as that item's edit.
TEST(CreationRecordTest, ANewFileChangedWhileItsCreationWasCutOffStaysOneItem) {
    struct Case {
        const char* what;
        std::string movedTo;  // empty: saved where it was
        bool duringTheFlight = false;
        std::string status = "open";
    };
    const std::vector<Case> cases = {
        {.what = "saved while stopped", .movedTo = ""},
        {.what = "renamed while stopped", .movedTo = "open/plan.md"},
        {.what = "dragged to done while stopped", .movedTo = "done/draft.md", .status = "done"},
        {.what = "saved during the flight", .movedTo = "", .duringTheFlight = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CloudHooks hooks;
        SyncHarness h{hookedCloud(hooks)};
        h.cloud->addSpace("unit", "Core");
        ASSERT_TRUE(h.cycle().isSuccess());
        const fs::path tasks = h.root / "units/core/content/tasks";
        const fs::path file = tasks / "open/draft.md";
        const fs::path moved = c.movedTo.empty() ? file : tasks / c.movedTo;
        h.userWrite(file, kDraft, "created");
        hooks.afterCreation = [&] {
            if (c.duringTheFlight)
                h.userWrite(file, kLater, "modified");
            throw std::runtime_error("the reply was lost");
        };
        h.cycle({file.string()});
        ASSERT_EQ(h.cloud->items().size(), 1u);

        if (!c.duringTheFlight) {
            h.userWrite(file, kLater, "modified");
            if (moved != file) {
                fs::create_directories(moved.parent_path());
                fs::rename(file, moved);
                h.store->markDirty(moved.string(), "created");
                h.store->markDirty(file.string(), "deleted");
            }
        }
        restart(h);
        EXPECT_TRUE(h.cycle().isSuccess());
        EXPECT_TRUE(h.cycle().isSuccess());

        ASSERT_EQ(h.cloud->items().size(), 1u);
        EXPECT_EQ(h.cloud->items()[0].body, "Later body");
        EXPECT_EQ(h.cloud->items()[0].status, c.status);
        expectOneFileNothingAside(h);
    }
}

// A creation goes out only once it is on record: a store that cannot record
// it sends nothing, and the file waits, marked, for the next cycle.
TEST(CreationRecordTest, ACreationThatCannotBeRecordedIsNotSent) {
    SyncHarness h{overFakeCloud()};
    h.cloud->addSpace("unit", "Core");
    ASSERT_TRUE(h.cycle().isSuccess());
    const fs::path file = h.root / "units/core/content/tasks/open/draft.md";
    h.userWrite(file, kDraft, "created");
    h.store->failing.insert("recordCreations");
    h.cycle();
    EXPECT_THAT(h.cloud->requests("upsert-content"), IsEmpty());
    EXPECT_THAT(h.dirtyPaths(), ElementsAre(file.string()));

    h.store->failing.clear();
    ASSERT_TRUE(h.cycle().isSuccess());
    ASSERT_EQ(h.cloud->items().size(), 1u);
    EXPECT_EQ(h.store->fetchCreations(h.orgId).size(), 1u);
    EXPECT_THAT(h.differencesFromCloud(), IsEmpty());
}

// A new file saved again while its creation was on its way becomes the
// created item's file in steps: the store, a rename to the item's place, the
// item's identity written in. The program stopped right after the rename
// leaves the member's text at the item's place without that identity; the
// next start sends it as the item's edit, not as one more item.
TEST(CreationRecordTest, AStopRightAfterTheRenameToTheItemsPlaceLeavesNoNewItem) {
    struct Case {
        const char* what;
        bool renamedByTheTest;  // the stop falls between the rename and anything after
    };
    const std::vector<Case> cases = {
        {"stopped as the rename is done", true},
        {"stopped before the identity is written", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CloudHooks hooks;
        SyncHarness h{hookedCloud(hooks)};
        h.cloud->addSpace("unit", "Core");
        ASSERT_TRUE(h.cycle().isSuccess());
        const fs::path file = h.root / "units/core/content/tasks/open/draft.md";
        h.userWrite(file, kDraft, "created");
        fs::path place;
        hooks.afterCreation = [&] {
            h.userWrite(file, kLater, "modified");
            place = h.fileOf(h.cloud->items()[0]);
        };
        h.beforeFileChange = [&](const fs::path& changed) {
            if (c.renamedByTheTest && changed == file) {
                fs::rename(file, place);
                throw std::runtime_error("stopped");
            }
            if (!c.renamedByTheTest && changed == place)
                throw std::runtime_error("stopped");
        };
        h.cycle({file.string(), place.string()});
        h.beforeFileChange = nullptr;
        ASSERT_TRUE(fs::exists(place));
        EXPECT_THAT(readFile(place), Not(HasSubstr("content_id")));

        restart(h);
        EXPECT_TRUE(h.cycle().isSuccess());
        EXPECT_TRUE(h.cycle().isSuccess());

        ASSERT_EQ(h.cloud->items().size(), 1u);
        EXPECT_EQ(h.cloud->items()[0].body, "Later body");
        expectOneFileNothingAside(h);
    }
}

// The files below a folder whose names end so, relative to it.
std::vector<std::string> filesEndingIn(const fs::path& folder, std::string_view ending) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().filename().string().ends_with(ending))
            found.push_back(fs::relative(entry.path(), folder).string());
    return found;
}

void renameSpace(SyncHarness& h, Space& space, const std::string& name) {
    h.cloud->removeSpace(space.spaceId);
    space.spaceName = name;
    h.cloud->addSpace(space);
}

// A space renamed onto a folder of no space that holds, at the same places,
// files with names as long as the program gives (an item's file of 244
// bytes, an attachment's placeholder of 255) or a member's file can have:
// the stranger at the item's place is quarantined and the others kept
// apart, each under a copy's name cut to fit, and the move is done in the
// cycle that found it.
TEST(RenamedSpaceTest, TheLongestNamesMoveOntoAFolderOfNoSpace) {
    SyncHarness h{overFakeCloud()};
    Space research = h.cloud->addSpace("unit", "Research");
    const ContentItem item =
        h.cloud->createItem(research, "task", std::string(300, 'l'), "open", "Body");
    h.cloud->addAttachment(item.id, std::string(246, 'a') + ".pdf", "attached");
    ASSERT_TRUE(h.cycle().isSuccess());
    const fs::path before = h.root / "units/research";
    const fs::path after = h.root / "units/discovery";
    const std::string itemFile = fs::relative(h.fileOf(item), before).string();
    ASSERT_EQ(fs::path(itemFile).filename().string().size(), 244u);
    const std::vector<std::string> stubs = filesEndingIn(before, ".pdf.stub");
    ASSERT_EQ(stubs.size(), 1u);
    const fs::path stub = stubs[0];
    ASSERT_EQ(stub.filename().string().size(), 255u);
    const std::string stubBytes = readFile(before / stub);
    const std::string longest(255, 'n');
    const std::string synced = readFile(before / itemFile);
    writeFile(before / longest, "the member's");
    writeFile(after / itemFile, "An older copy");
    writeFile(after / stub, "an older placeholder");
    writeFile(after / longest, "an older one");
    h.cloud->clearRequests();

    renameSpace(h, research, "Discovery");
    ASSERT_TRUE(h.cycle().isSuccess());

    EXPECT_FALSE(fs::exists(before));
    EXPECT_EQ(readFile(after / itemFile), synced);
    const std::vector<fs::path> copies = h.quarantined();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readFile(copies[0]), "An older copy");
    const fs::path keptStub =
        stub.parent_path() / platform::conflictCopyName(stub.filename().string(), 1);
    EXPECT_EQ(readFile(after / keptStub), stubBytes);
    EXPECT_EQ(readFile(after / platform::conflictCopyName(longest, 1)), "the member's");
    EXPECT_EQ(readFile(after / longest), "an older one");
    ASSERT_TRUE(h.cycle().isSuccess());
    EXPECT_EQ(readFile(after / itemFile), synced);
    EXPECT_EQ(h.cloud->items().at(0).body, "Body");
    EXPECT_THAT(h.cloud->requests("upsert-content"), IsEmpty());
    EXPECT_THAT(h.cloud->requests("archive-content"), IsEmpty());
}

// A member's file that cannot move with its space (every copy's name is
// taken in the folder it goes to) stays where it was and is logged; the rest
// of the folder moves, the move is over, and the member's new item is sent.
TEST(RenamedSpaceTest, AFileThatCannotMoveStaysAndTheRestOfTheFolderMoves) {
    SyncHarness h{overFakeCloud()};
    Space research = h.cloud->addSpace("unit", "Research");
    const ContentItem item = h.cloud->createItem(research, "task", "Plan", "open", "Body");
    ASSERT_TRUE(h.cycle().isSuccess());
    const fs::path before = h.root / "units/research";
    const fs::path after = h.root / "units/discovery";
    const std::string synced = readFile(h.fileOf(item));
    writeFile(before / "notes.txt", "the member's notes");
    h.userWrite(before / "content/tasks/open/idea.md", newFileText("Idea"), "created");
    writeFile(after / "notes.txt", "older notes");
    for (int attempt = 1; attempt <= 999; ++attempt)
        writeFile(after / platform::conflictCopyName("notes.txt", attempt), "taken");
    h.cloud->clearRequests();

    renameSpace(h, research, "Discovery");
    ASSERT_TRUE(h.cycle().isSuccess());
    EXPECT_THAT(h.lines(),
                Contains(HasSubstr("left " + (before / "notes.txt").string() + " where it was")));
    ASSERT_TRUE(h.cycle().isSuccess());

    EXPECT_THAT(h.lines(), Not(Contains(HasSubstr("moveSpaceFolders"))));
    EXPECT_EQ(readFile(before / "notes.txt"), "the member's notes");
    EXPECT_EQ(filesEndingIn(before, ""), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(readFile(after / "notes.txt"), "older notes");
    EXPECT_EQ(h.fileOf(item).parent_path(), after / "content/tasks/open");
    EXPECT_EQ(readFile(h.fileOf(item)), synced);
    std::size_t ideas = 0;
    for (const ContentItem& sent : h.cloud->items())
        ideas += sent.title == "Idea" && sent.spaceId == research.spaceId;
    EXPECT_EQ(ideas, 1u);
    EXPECT_THAT(h.cloud->requests("archive-content"), IsEmpty());
    EXPECT_THAT(h.dirtyPaths(), IsEmpty());
}

// The cloud renames the space "Research" to "Discovery".
Space renameResearch(SyncHarness& h, const Space& research) {
    Space renamed = research;
    renamed.spaceName = "Discovery";
    h.cloud->removeSpace(research.spaceId);
    h.cloud->addSpace(renamed);
    return renamed;
}

// A save the watcher has not reported yet (it reports a second or so after
// the save) when the next cycle moves its space's folder: the report, under
// the old path, is lost with the move, and the file's signature was taken
// after the save. The edit is still sent within the next cycles, as one made
// after the move is.
TEST(RenamedSpaceTest, ASaveJustBeforeItsFolderMovesIsSent) {
    struct Case {
        const char* what;
        std::function<void(SyncHarness&, const ContentItem& plan)> save;
        // Whether the cloud holds what was saved.
        std::function<bool(SyncHarness&, const ContentItem& plan, const Space& space)> sent;
    };
    auto replaceInFile = [](const fs::path& path, const std::string& from, const std::string& to) {
        std::string text = readFile(path);
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from << " not in " << path;
        text.replace(at, from.size(), to);
        writeFile(path, text);
    };
    const std::vector<Case> cases = {
        {"a body edit",
         [&](SyncHarness& h, const ContentItem& plan) {
             replaceInFile(h.fileOf(plan), "Body of the plan", "Saved just before the move");
         },
         [](SyncHarness& h, const ContentItem& plan, const Space&) {
             return h.cloud->item(plan.id)->body.value_or("").find("Saved just before the move") !=
                    std::string::npos;
         }},
        {"a title change",
         [&](SyncHarness& h, const ContentItem& plan) {
             replaceInFile(h.fileOf(plan), "title: Plan\n", "title: Plan renamed just before\n");
         },
         [](SyncHarness& h, const ContentItem& plan, const Space&) {
             return h.cloud->item(plan.id)->title == "Plan renamed just before";
         }},
        {"a drag to done/",
         [](SyncHarness& h, const ContentItem& plan) {
             const fs::path from = h.fileOf(plan);
             const fs::path to = from.parent_path().parent_path() / "done" / from.filename();
             fs::create_directories(to.parent_path());
             fs::rename(from, to);
         },
         [](SyncHarness& h, const ContentItem& plan, const Space&) {
             return h.cloud->item(plan.id)->status == "done";
         }},
        {"a new file",
         [](SyncHarness& h, const ContentItem&) {
             writeFile(h.root / "units/research/content/tasks/open/fresh.md", newFileText("Fresh"));
         },
         [](SyncHarness& h, const ContentItem&, const Space& space) {
             for (const ContentItem& item : h.cloud->items())
                 if (item.title == "Fresh")
                     return item.spaceId == space.spaceId;
             return false;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SyncHarness h{overFakeCloud()};
        Space research = h.cloud->addSpace("unit", "Research");
        const ContentItem plan =
            h.cloud->createItem(research, "task", "Plan", "open", "Body of the plan");
        h.cloud->createItem(research, "task", "Review", "done", "Body of the review");
        ASSERT_TRUE(h.cycle().isSuccess());
        c.save(h, plan);
        const Space renamed = renameResearch(h, research);

        ASSERT_TRUE(h.cycle().isSuccess());
        ASSERT_FALSE(fs::exists(h.root / "units/research"));
        for (int n = 0; n < 2 && !c.sent(h, plan, renamed); ++n)
            ASSERT_TRUE(h.cycle().isSuccess());

        EXPECT_TRUE(c.sent(h, plan, renamed));
        EXPECT_THAT(h.dirtyPaths(), IsEmpty());
        EXPECT_THAT(h.differencesFromCloud(), IsEmpty());
        EXPECT_THAT(h.quarantined(), IsEmpty());
    }
}

// A space renamed onto a folder no space holds: its files are merged into
// that folder one by one, which every file's status change time shows but
// nothing of the files does. None of them is marked as the member's edit.
TEST(RenamedSpaceTest, AMergeIntoAFolderOfNoSpaceMarksNoFile) {
    SyncHarness h{overFakeCloud()};
    Space research = h.cloud->addSpace("unit", "Research");
    h.cloud->createItem(research, "task", "Plan", "open", "Body");
    h.cloud->createItem(research, "task", "Review", "done", "Body");
    ASSERT_TRUE(h.cycle().isSuccess());
    writeFile(h.root / "units/research/notes.md", "# Notes\n");
    // Folders on both sides are merged, not renamed whole.
    writeFile(h.root / "units/discovery/content/tasks/open/leftover.txt", "The member's");
    writeFile(h.root / "units/discovery/content/tasks/done/leftover.txt", "The member's");
    h.cloud->clearRequests();
    renameResearch(h, research);

    ASSERT_TRUE(h.cycle().isSuccess());

    ASSERT_FALSE(fs::exists(h.root / "units/research"));
    EXPECT_EQ(readFile(h.root / "units/discovery/notes.md"), "# Notes\n");
    EXPECT_THAT(h.dirtyPaths(), IsEmpty());
    EXPECT_THAT(h.cloud->requests("upsert-content"), IsEmpty());
}

// An editor that keeps a file's path writes the item back into the folder its
// space left. The save is sent and the item keeps one file, in its space's
// current folder. A second save there, on a version the cloud has moved past,
// is a conflict: kept aside and never sent again. A save there beside an edit
// at the item's place: the place's is sent, the other kept aside.
TEST(RenamedSpaceTest, ASaveIntoTheFolderTheSpaceLeftIsSentAndTheItemKeepsOneFile) {
    SyncHarness h{overFakeCloud()};
    const Space research = h.cloud->addSpace("unit", "Research");
    const ContentItem item = h.cloud->createItem(research, "task", "Plan", "open", "Body");
    ASSERT_TRUE(h.cycle().isSuccess());
    const fs::path oldPath = h.fileOf(item);
    const std::string synced = readFile(oldPath);
    Space renamed = research;
    renamed.spaceName = "Discovery";
    h.cloud->removeSpace(research.spaceId);
    h.cloud->addSpace(renamed);
    ASSERT_TRUE(h.cycle().isSuccess());
    const fs::path place = h.fileOf(item);
    ASSERT_NE(place, oldPath);
    ASSERT_FALSE(fs::exists(oldPath));
    auto with = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    auto expectOneFileAtItsPlace = [&] {
        EXPECT_EQ(h.itemFiles(), (std::set<std::string>{place.string()}));
        EXPECT_THAT(h.differencesFromCloud(), IsEmpty());
    };
    // A conflict's entry stays for one more cycle, which sends nothing.
    auto expectSettled = [&] {
        h.cloud->clearRequests();
        ASSERT_TRUE(h.cycle().isSuccess());
        EXPECT_THAT(h.cloud->requests("upsert-content"), IsEmpty());
        EXPECT_THAT(h.dirtyPaths(), IsEmpty());
        expectOneFileAtItsPlace();
    };
    auto quarantinedBytes = [&] {
        std::set<std::string> kept;
        for (const fs::path& copy : h.quarantined())
            kept.insert(readFile(copy));
        return kept;
    };

    h.userWrite(oldPath, with(synced, "Body", "First edit"), "modified");
    ASSERT_TRUE(h.cycle().isSuccess());
    EXPECT_EQ(h.cloud->item(item.id)->body, "First edit");
    expectOneFileAtItsPlace();
    EXPECT_THAT(h.dirtyPaths(), IsEmpty());
    EXPECT_THAT(h.quarantined(), IsEmpty());

    ContentItem theirs = *h.cloud->item(item.id);
    theirs.body = "Cloud edit";
    h.cloud->putItem(theirs);
    const std::string second = with(synced, "Body", "Second edit");
    h.userWrite(oldPath, second, "modified");
    ASSERT_TRUE(h.cycle().isSuccess());
    EXPECT_EQ(h.cloud->item(item.id)->body, "Cloud edit");
    expectOneFileAtItsPlace();
    EXPECT_EQ(quarantinedBytes(), (std::set<std::string>{second}));
    expectSettled();

    const std::string current = readFile(place);
    const std::string third = with(current, "Cloud edit", "Edit at the old path");
    h.userWrite(oldPath, third, "modified");
    h.userWrite(place, with(current, "Cloud edit", "Edit at its place"), "modified");
    h.cloud->clearRequests();
    ASSERT_TRUE(h.cycle().isSuccess());
    EXPECT_EQ(h.cloud->item(item.id)->body, "Edit at its place");
    EXPECT_EQ(h.cloud->requests("upsert-content").size(), 1u);
    expectOneFileAtItsPlace();
    EXPECT_THAT(h.dirtyPaths(), IsEmpty());
    EXPECT_EQ(quarantinedBytes(), (std::set<std::string>{second, third}));
    expectSettled();
}

// A space whose type the cloud changed: an edit of its items names the type
// the space has now, though their rows and files still name the old one.
TEST(RenamedSpaceTest, AnEditNamesTheTypeItsSpaceHasNow) {
    SyncHarness h{overFakeCloud()};
    const Space research = h.cloud->addSpace("unit", "Research");
    const ContentItem item = h.cloud->createItem(research, "task", "Plan", "open", "Body");
    ASSERT_TRUE(h.cycle().isSuccess());
    Space retyped = research;
    retyped.spaceType = "project";
    h.cloud->removeSpace(research.spaceId);
    h.cloud->addSpace(retyped);
    ASSERT_TRUE(h.cycle().isSuccess());
    ASSERT_EQ(h.storedSpace(research.spaceId)->spaceType, "project");
    ASSERT_THAT(readFile(h.fileOf(item)), HasSubstr("space_type: unit\n"));

    h.cloud->clearRequests();
    h.userEdit(item, "Body", "Edited");
    ASSERT_TRUE(h.cycle().isSuccess());
    const auto sent = h.cloud->requests("upsert-content");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json().at("items").at(0).at("space_type"), "project");
    EXPECT_EQ(h.cloud->item(item.id)->body, "Edited");
    EXPECT_EQ(h.cloud->item(item.id)->spaceType, "project");
    EXPECT_THAT(h.dirtyPaths(), IsEmpty());
}

// ---- spaces whose type changes ----

// A space whose type the cloud changes, back again or on to a third type,
// takes its whole folder along every time, from the one folder its files are
// in: every item keeps one file, in the folder of the type the space has now,
// with the member's notes beside it and the member's edit sent once.
TEST(RetypedSpaceTest, ASpacesWholeFolderFollowsEveryChangeOfType) {
    const struct {
        const char* what;
        std::vector<std::string> types;
    } cases[] = {
        {"to another type", {"unit", "project"}},
        {"and back", {"unit", "project", "unit"}},
        {"on to a third type", {"unit", "project", "team"}},
        {"back, and on to a third type", {"project", "unit", "project", "team"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SyncHarness h{overFakeCloud()};
        Space space = h.cloud->addSpace(c.types[0], "Research");
        const ContentItem plan = h.cloud->createItem(space, "task", "Plan", "open", "Body");
        h.cloud->createItem(space, "task", "Other", "done", "Body");
        ASSERT_TRUE(h.cycle().isSuccess());
        std::map<std::string, std::string> notes;
        for (std::size_t n = 1; n < c.types.size(); ++n) {
            SCOPED_TRACE("change " + std::to_string(n) + " to " + c.types[n]);
            const std::string note = "note-" + std::to_string(n) + ".txt";
            writeFile(h.root / (c.types[n - 1] + "s/research") / note, "Note " + note);
            notes[note] = "Note " + note;
            if (n == 1)
                h.userEdit(plan, "Body", "Edited before the change");
            h.cloud->removeSpace(space.spaceId);
            space.spaceType = c.types[n];
            h.cloud->addSpace(space);
            EXPECT_TRUE(h.cycle().isSuccess());
        }
        EXPECT_TRUE(h.cycle().isSuccess());

        const std::string folder = c.types.back() + "s/research/";
        std::set<std::string> expected;
        for (const ContentItem& item : h.cloud->items())
            expected.insert(core::WorkspaceFileNaming::relativePath(item, space));
        for (const auto& [note, text] : notes) {
            expected.insert(folder + note);
            EXPECT_EQ(readFile(h.root / (folder + note)), text) << note;
        }
        EXPECT_EQ(h.files(), expected);
        EXPECT_THAT(h.quarantined(), IsEmpty());
        ASSERT_EQ(h.cloud->items().size(), 2u);
        EXPECT_THAT(h.cloud->item(plan.id)->body.value_or(""),
                    HasSubstr("Edited before the change"));
        EXPECT_THAT(readFile(h.fileOf(plan)), HasSubstr("Edited before the change"));
        EXPECT_THAT(h.cloud->requests("archive-content"), IsEmpty());
    }
}

// An agent's update a moment after its creation, while the creation is on its
// way: the file the agent made names an id of its own, which the created item
// replaces. The update is sent as the created item's edit, never set aside.
TEST(CreationRaceTest, AnAgentsUpdateWhileItsCreationIsOnItsWayIsSentAsTheCreatedItemsEdit) {
    std::function<void()> whileOnItsWay;
    SyncHarness h{overFakeCloud({.wrap = [&whileOnItsWay](core::SyncEngineDependencies& deps) {
        deps.createContent = [create = deps.createContent, &whileOnItsWay](
                                 const platform::Uuid& org,
                                 const std::vector<core::NewContentCreateItem>& items) {
            auto results = create(org, items);
            if (whileOnItsWay)
                std::exchange(whileOnItsWay, nullptr)();
            return results;
        };
    }})};
    const Space core = h.cloud->addSpace("unit", "Core");
    ASSERT_TRUE(h.cycle().isSuccess());
    core::ConcreteMCPServer server(
        h.root, std::make_shared<core::SQLiteLocalStore>((h.home / "state.db").string()));
    const core::ToolResult created =
        server.handleToolCall("create_content", Json{{"space_id", core.spaceId.lower()},
                                                     {"type_key", "task"},
                                                     {"title", "Draft"},
                                                     {"status", "open"},
                                                     {"body", "First body"}});
    ASSERT_FALSE(created.isError) << created.text;
    const std::string localId = created.text.substr(created.text.rfind("Content ID: ") + 12, 36);
    whileOnItsWay = [&] {
        const core::ToolResult updated = server.handleToolCall(
            "update_content", Json{{"content_id", localId}, {"body", "Later body"}});
        EXPECT_FALSE(updated.isError) << updated.text;
    };

    EXPECT_TRUE(h.cycle().isSuccess());
    EXPECT_TRUE(h.cycle().isSuccess());

    const std::vector<ContentItem> items = h.cloud->items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].body, "Later body");
    EXPECT_EQ(items[0].version, 2);
    expectOneFileNothingAside(h);
}

// As above, when the download after the upload is a full sync (a space
// granted meanwhile): the file the upload sent, saved again before the echo,
// follows the status it sent into that status's folder and is sent on the
// echo; no status goes back and the item keeps one file.
TEST(OwnVersionEchoTest, AnEditMadeBeforeAFullSyncsEchoOfTheUploadBeforeItIsSentOnTheEcho) {
    for (const bool statusSent : {false, true}) {
        SCOPED_TRACE(statusSent ? "a status edit sent" : "a body edit sent");
        std::function<void()> beforeDownload;
        SyncHarness h{overFakeCloud({.wrap = [&beforeDownload](core::SyncEngineDependencies& deps) {
            deps.fetchSyncState = [fetch = deps.fetchSyncState, &beforeDownload](
                                      const platform::Uuid& org,
                                      std::optional<std::int64_t> since) {
                if (beforeDownload)
                    std::exchange(beforeDownload, nullptr)();
                return fetch(org, since);
            };
        }})};
        const Space space = h.cloud->addSpace("unit", "Research");
        const ContentItem item = h.cloud->createItem(space, "task", "Task", "open", "Body");
        ASSERT_TRUE(h.cycle().isSuccess());
        const fs::path file = h.fileOf(item);
        auto replaced = [](std::string text, const std::string& from, const std::string& to) {
            const auto at = text.rfind(from);
            EXPECT_NE(at, std::string::npos) << from << " not in " << text;
            return at == std::string::npos ? text : text.replace(at, from.size(), to);
        };
        h.userWrite(file,
                    statusSent ? replaced(readFile(file), "status: open", "status: done")
                               : replaced(readFile(file), "Body", "First edit"),
                    "modified");
        h.cloud->addSpace("project", "Granted");
        beforeDownload = [&] {
            const std::string now = readFile(file);
            h.userWrite(file, replaced(now, statusSent ? "Body" : "First edit", "Later edit"),
                        "modified");
        };
        EXPECT_TRUE(h.cycle().isSuccess());
        ASSERT_TRUE(h.logged(
            "performIncrementalSync: detected 1 new space grant(s) — triggering full sync for "
            "backfill"));
        EXPECT_TRUE(h.cycle().isSuccess());

        const ContentItem inCloud = *h.cloud->item(item.id);
        EXPECT_EQ(inCloud.body, "Later edit");
        EXPECT_EQ(inCloud.status, statusSent ? "done" : "open");
        expectOneFileNothingAside(h);
    }
}

// A space's move left unfinished, after which the download wrote the item's
// newer version into the new folder and the member edited it there before
// the next cycle: that edit keeps the item's place and is sent, and the older
// copy still in the old folder is kept whole in the quarantine, never sent.
TEST(RenamedSpaceTest, AnEditOfTheNewerFileKeepsItsPlaceWhenTheMoveIsRetried) {
    SyncHarness h{overFakeCloud()};
    Space research = h.cloud->addSpace("unit", "Research");
    ContentItem item = h.cloud->createItem(research, "task", "Plan", "open", "Version 1");
    ASSERT_TRUE(h.cycle().isSuccess());
    const std::string older = readFile(h.fileOf(item));
    const std::string relative = fs::relative(h.fileOf(item), h.root / "units/research").string();
    renameResearch(h, research);
    item = *h.cloud->item(item.id);
    item.body = "Version 2";
    h.cloud->putItem(item);
    h.store->failing = {"moveFilePaths"};
    h.cycle();
    h.store->failing.clear();
    ASSERT_THAT(readFile(h.root / "units/discovery" / relative), HasSubstr("Version 2"));
    // What a move stopped halfway leaves in the old folder.
    writeFile(h.root / "units/research" / relative, older);
    h.userEdit(item, "Version 2", "Version 2 edited in the new folder");
    h.cloud->clearRequests();

    ASSERT_TRUE(h.cycle().isSuccess());
    ASSERT_TRUE(h.cycle().isSuccess());

    EXPECT_EQ(h.files(), (std::set<std::string>{"units/discovery/" + relative}));
    EXPECT_THAT(readFile(h.root / "units/discovery" / relative),
                HasSubstr("Version 2 edited in the new folder"));
    EXPECT_EQ(h.cloud->item(item.id)->body, "Version 2 edited in the new folder");
    std::vector<std::string> copies;
    for (const fs::path& copy : h.quarantined())
        copies.push_back(readFile(copy));
    EXPECT_EQ(copies, std::vector<std::string>{older});
    EXPECT_THAT(h.dirtyPaths(), IsEmpty());
    EXPECT_THAT(h.cloud->requests("archive-content"), IsEmpty());
}

// A space's move left unfinished with the item's file moved, after which an
// editor saved the member's edit at the item's path in the old folder: the
// next cycle finishes the move with the edit at the item's place and sends
// it; the program's copy it replaces is kept in the quarantine.
TEST(RenamedSpaceTest, AnEditSavedInTheOldFolderIsSentWhenTheMoveIsRetried) {
    SyncHarness h{overFakeCloud()};
    Space research = h.cloud->addSpace("unit", "Research");
    ContentItem item = h.cloud->createItem(research, "task", "Plan", "open", "Version 1");
    ASSERT_TRUE(h.cycle().isSuccess());
    const std::string written = readFile(h.fileOf(item));
    const std::string relative = fs::relative(h.fileOf(item), h.root / "units/research").string();
    renameResearch(h, research);
    h.store->failing = {"moveFilePaths"};
    h.cycle();
    h.store->failing.clear();
    ASSERT_EQ(readFile(h.root / "units/discovery" / relative), written);
    h.userWrite(h.root / "units/research" / relative, written + "Edited in the old folder\n",
                "modified");
    h.cloud->clearRequests();

    ASSERT_TRUE(h.cycle().isSuccess());
    ASSERT_TRUE(h.cycle().isSuccess());

    EXPECT_EQ(h.files(), (std::set<std::string>{"units/discovery/" + relative}));
    EXPECT_THAT(h.cloud->item(item.id)->body.value_or(""), HasSubstr("Edited in the old folder"));
    std::vector<std::string> copies;
    for (const fs::path& copy : h.quarantined())
        copies.push_back(readFile(copy));
    EXPECT_EQ(copies, std::vector<std::string>{written});
    EXPECT_THAT(h.dirtyPaths(), IsEmpty());
    EXPECT_THAT(h.cloud->requests("archive-content"), IsEmpty());
}

// A Markdown file among an item's attachments whose front matter reads like a
// new item, or like the item it is attached to: whether the watcher reports
// it, its space's folder moves with it inside, or the start finds it, it is
// not marked; marked all the same (by an older run), it is not sent. Nothing
// of it reaches the cloud and its bytes stay where they are.
TEST(AttachmentsFolderTest, AMarkdownAttachmentIsNeverAnItem) {
    enum class Route { watcher, spaceRename, start, markedBefore };
    struct Case {
        const char* what;
        Route route;
        bool copyOfItsItem = false;
    };
    const std::vector<Case> cases = {
        {"reported by the watcher", Route::watcher},
        {"in a space folder that moves", Route::spaceRename},
        {"found at start", Route::start},
        {"marked before", Route::markedBefore},
        {"a copy of its item marked before", Route::markedBefore, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SyncHarness h{overFakeCloud()};
        const Space research = h.cloud->addSpace("unit", "Research");
        const std::string body = "Body of the plan";
        const ContentItem plan = h.cloud->createItem(research, "task", "Plan", "open", body);
        ASSERT_TRUE(h.cycle().isSuccess());
        const fs::path relative =
            fs::path("content/tasks/attachments") / plan.contentId / "notes.md";
        fs::path attachment = h.root / "units/research" / relative;
        std::string text = newFileText("Meeting notes");
        if (c.copyOfItsItem) {
            text = readFile(h.fileOf(plan));
            text.replace(text.find(body), body.size(), "Copied");
        }
        h.cloud->clearRequests();
        writeFile(attachment, text);
        const core::LocalDiscovery discovery(*h.store, platform::Logger(h.clock).to(h.logSink));
        switch (c.route) {
            case Route::watcher:
                discovery.handleFileEvents(
                    {{attachment.string(), core::LocalFileEvent::Kind::created}}, h.root,
                    [&] { return h.orgId; });
                break;
            case Route::spaceRename:
                renameResearch(h, research);
                attachment = h.root / "units/discovery" / relative;
                break;
            case Route::start:
                discovery.markOfflineEdits(h.orgId, h.root);
                break;
            case Route::markedBefore:
                h.store->markDirty(attachment.string(), "created");
                break;
        }
        if (c.route != Route::markedBefore) {
            EXPECT_THAT(h.dirtyPaths(), IsEmpty());
        }

        ASSERT_TRUE(h.cycle().isSuccess());
        // Not even marked by the release after the move, which comes last.
        EXPECT_THAT(h.dirtyPaths(), IsEmpty());
        ASSERT_TRUE(h.cycle().isSuccess());

        EXPECT_THAT(h.cloud->requests("upsert-content"), IsEmpty());
        std::vector<std::string> inCloud;
        for (const ContentItem& item : h.cloud->items())
            inCloud.push_back(item.title + ": " + item.body.value_or(""));
        EXPECT_THAT(inCloud, ElementsAre("Plan: " + body));
        EXPECT_EQ(readFile(attachment), text);
        EXPECT_THAT(h.dirtyPaths(), IsEmpty());
        EXPECT_THAT(h.quarantined(), IsEmpty());
    }
}

// A harness whose download calls `beforeDownload` (once) before it asks the cloud.
SyncHarness withHookBeforeDownload(std::function<void()>& beforeDownload) {
    return SyncHarness{
        overFakeCloud({.wrap = [&beforeDownload](core::SyncEngineDependencies& deps) {
            deps.fetchSyncState = [fetch = deps.fetchSyncState, &beforeDownload](
                                      const platform::Uuid& org,
                                      std::optional<std::int64_t> since) {
                if (beforeDownload)
                    std::exchange(beforeDownload, nullptr)();
                return fetch(org, since);
            };
        }})};
}

// The member edits the status in a task's front matter; the file stays in
// the old status's folder, and the download after the upload fails. An edit
// of that file before a download works is an edit of the bytes sent: it goes
// out on the version the cloud gave them, and the cloud ends with both.
TEST(SentBytesTest, AnEditAfterAStatusEditWhoseDownloadFailedIsSentOnTheCloudsAnswer) {
    std::function<void()> beforeDownload;
    SyncHarness h = withHookBeforeDownload(beforeDownload);
    const Space space = h.cloud->addSpace("unit", "Core");
    const ContentItem item = h.cloud->createItem(space, "task", "Task", "open", "Body");
    ASSERT_TRUE(h.cycle().isSuccess());
    const fs::path file = h.fileOf(item);
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from << " not in " << text;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    h.userWrite(file, replaced(readFile(file), "status: open", "status: done"), "modified");
    beforeDownload = [] {
        throw platform::HttpTransportError(platform::HttpTransportError::Kind::connectionLost, 0,
                                           "offline");
    };
    EXPECT_FALSE(h.cycle().isSuccess());
    ASSERT_EQ(h.cloud->item(item.id)->status, "done");
    ASSERT_TRUE(fs::exists(file));

    h.userWrite(file, replaced(readFile(file), "Body", "Second edit"), "modified");
    EXPECT_TRUE(h.cycle().isSuccess());
    EXPECT_TRUE(h.cycle().isSuccess());

    const ContentItem inCloud = *h.cloud->item(item.id);
    EXPECT_EQ(inCloud.status, "done");
    EXPECT_EQ(inCloud.body, "Second edit");
    expectOneFileNothingAside(h);
}

// A save at the path a renamed space left is sent and taken off that path;
// the item's row keeps the version sent. Before the download, the item's
// file at its place is saved on that version without the edit sent, by the
// member or by an agent. That file is no edit of the bytes sent: it meets
// the cloud's answer as a conflict, kept aside whole, and the cloud keeps
// the edit sent.
TEST(SentBytesTest, AnEditOfTheVersionBeforeAnUploadFromAnotherFileIsKeptAsAConflict) {
    for (const bool byAgent : {false, true}) {
        SCOPED_TRACE(byAgent ? "an agent's update" : "the member's save");
        std::function<void()> beforeDownload;
        SyncHarness h = withHookBeforeDownload(beforeDownload);
        Space research = h.cloud->addSpace("unit", "Research");
        const ContentItem item = h.cloud->createItem(research, "task", "Plan", "open", "Body");
        ASSERT_TRUE(h.cycle().isSuccess());
        const fs::path oldPath = h.fileOf(item);
        const std::string synced = readFile(oldPath);
        renameSpace(h, research, "Discovery");
        ASSERT_TRUE(h.cycle().isSuccess());
        const fs::path place = h.fileOf(item);
        ASSERT_NE(place, oldPath);
        core::ConcreteMCPServer server(
            h.root, std::make_shared<core::SQLiteLocalStore>((h.home / "state.db").string()));
        std::string second;
        h.userWrite(oldPath, std::string(synced).replace(synced.find("Body"), 4, "First edit"),
                    "modified");
        beforeDownload = [&] {
            if (byAgent) {
                const core::ToolResult updated = server.handleToolCall(
                    "update_content",
                    Json{{"content_id", item.contentId}, {"body", "Second edit"}});
                EXPECT_FALSE(updated.isError) << updated.text;
            } else {
                const std::string now = readFile(place);
                h.userWrite(place, std::string(now).replace(now.find("Body"), 4, "Second edit"),
                            "modified");
            }
            second = readFile(place);
        };

        ASSERT_TRUE(h.cycle().isSuccess());
        ASSERT_FALSE(second.empty());
        ASSERT_THAT(second, HasSubstr("Second edit"));
        ASSERT_TRUE(h.cycle().isSuccess());
        ASSERT_TRUE(h.cycle().isSuccess());

        EXPECT_EQ(h.cloud->item(item.id)->body, "First edit");
        std::vector<std::string> copies;
        for (const fs::path& copy : h.quarantined())
            copies.push_back(readFile(copy));
        EXPECT_EQ(copies, std::vector<std::string>{second});
        EXPECT_EQ(h.itemFiles(), (std::set<std::string>{place.string()}));
        EXPECT_THAT(h.differencesFromCloud(), IsEmpty());
        EXPECT_THAT(h.dirtyPaths(), IsEmpty());
    }
}

// The member's drag of an item's file into the folder of another status, as
// the watcher reports it; returns where the file went.
fs::path dragTo(SyncHarness& h, const ContentItem& item, const std::string& status) {
    const fs::path from = h.fileOf(item);
    const fs::path to = from.parent_path().parent_path() / status / from.filename();
    fs::create_directories(to.parent_path());
    fs::rename(from, to);
    h.store->markDirty(to.string(), "created");
    return to;
}

// The member drags a task to another status folder while an edit of it is on
// its way to the cloud. The cloud's answer to that edit names the status it
// was sent with; the drag came after, and is the member's last word: it is
// sent, never undone, and the item keeps its one file.
TEST(StatusDragTest, ADragWhileAnEditIsOnItsWayIsSentAsItsStatus) {
    std::function<void()> whileOnItsWay;
    SyncHarness h{overFakeCloud({.wrap = [&whileOnItsWay](core::SyncEngineDependencies& deps) {
        deps.uploadContent = [upload = deps.uploadContent, &whileOnItsWay](
                                 const platform::Uuid& org, const std::vector<ContentItem>& items) {
            if (whileOnItsWay)
                std::exchange(whileOnItsWay, nullptr)();
            return upload(org, items);
        };
    }})};
    const Space space = h.cloud->addSpace("unit", "Core");
    const ContentItem item = h.cloud->createItem(space, "task", "Task", "open", "Body");
    ASSERT_TRUE(h.cycle().isSuccess());
    const fs::path from = h.fileOf(item);
    const fs::path to = from.parent_path().parent_path() / "done" / from.filename();
    h.userEdit(item, "Body", "Edited body");
    whileOnItsWay = [&] { dragTo(h, item, "done"); };

    EXPECT_TRUE(h.cycle({from.string(), to.string(), to.parent_path().string()}).isSuccess());
    EXPECT_TRUE(h.cycle().isSuccess());

    const ContentItem inCloud = *h.cloud->item(item.id);
    EXPECT_EQ(inCloud.status, "done");
    EXPECT_EQ(inCloud.body, "Edited body");
    EXPECT_EQ(h.itemFiles(), std::set<std::string>{to.string()});
    expectOneFileNothingAside(h);
}

// The member edits a task and drags it to another status folder while its
// uploads fail, and a full sync (a space granted) comes before they work
// again: the full sync writes no second file of the task beside the dragged
// one, and once the upload goes through the cloud has the dragged folder's
// status, the member's text, and the item one file.
TEST(StatusDragTest, ADragUnderFailingUploadsOutlivesAFullSync) {
    SyncHarness h{overFakeCloud()};
    const Space space = h.cloud->addSpace("unit", "Core");
    const ContentItem item = h.cloud->createItem(space, "task", "Task", "open", "Body");
    ASSERT_TRUE(h.cycle().isSuccess());
    const fs::path from = h.fileOf(item);
    h.userEdit(item, "Body", "Edited body");
    const auto failUpload = [&h] {
        h.cloud->script("upsert-content", CannedReply::json(503, Json{{"error", "unavailable"}}));
    };
    failUpload();
    EXPECT_TRUE(h.cycle().isFailure());
    const fs::path to = dragTo(h, item, "done");
    h.cloud->addSpace("project", "Granted");
    failUpload();
    EXPECT_TRUE(h.cycle().isFailure());
    ASSERT_TRUE(
        h.logged("performIncrementalSync: detected 1 new space grant(s) — triggering full sync for "
                 "backfill"));
    EXPECT_EQ(h.cloud->pendingScripts("upsert-content"), 0u);
    EXPECT_FALSE(fs::exists(from));

    EXPECT_TRUE(h.cycle().isSuccess());
    EXPECT_TRUE(h.cycle().isSuccess());

    const ContentItem inCloud = *h.cloud->item(item.id);
    EXPECT_EQ(inCloud.status, "done");
    EXPECT_EQ(inCloud.body, "Edited body");
    EXPECT_EQ(h.itemFiles(), std::set<std::string>{to.string()});
    expectOneFileNothingAside(h);
}

}  // namespace
}  // namespace tessaline::app::cycletest
