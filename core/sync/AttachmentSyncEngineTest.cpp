/*
 * Runs the engine against a real SQLite store and real files in a temporary directory, with only
 * the clock, the transfers and the log replaced. Most tests sync a list first to create rows and
 * stubs, then script replies by URL, call a download, queue or eviction method, and compare rows,
 * files and log lines. The fixture's maps and vectors are shared with the engine through
 * callbacks, so a test can change replies or clear records between calls. One test goes through
 * the shared HTTP session to a loopback server instead.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "core/store/SQLiteLocalStore.h"
#include "core/sync/AttachmentSyncEngine.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/time/Instant.h"
#include "testing/LoopbackHTTPServer.h"
#include "testing/main/TempDir.h"

namespace tessaline::core {
namespace {
namespace fs = std::filesystem;
using platform::Uuid;
using tessaline::testsupport::readFile;
using tessaline::testsupport::TempDir;
using tessaline::testsupport::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The number fills the last group, padded to twelve digits, so 10 ends in 000000000010 and ids
// sort in the order of their numbers. A UUID has 36 characters, and the 37th place holds the
// terminating zero. Numbers must not be negative or the text would not parse.
Uuid uuid(int number) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", number);
    return *Uuid::parse(text);
}

// The result is dereferenced unchecked, so only well-formed literals may be passed.
platform::Instant at(const char* text) {
    return *platform::parseISO8601(text);
}

// Returns the same instant each time, so that tests can compare sync times exactly.
class FixedClock final : public platform::Clock {
  public:
    explicit FixedClock(platform::Instant now) : now_(now) {}
    platform::Instant now() const override { return now_; }

  private:
    platform::Instant now_;
};

// The name decides the folder: "Core" turns into units/core in the expected paths.
Space unit(int id, std::string name) {
    Space space{};
    space.spaceType = "unit";
    space.spaceId = uuid(id);
    space.spaceName = std::move(name);
    space.permission = "write";
    return space;
}

// contentId becomes the name of the item's attachment folder, and updatedAt decides its place in
// the download queue. The id is separate from both, and attachments refer to the item by it.
ContentItem task(int id, std::string contentId, int spaceId, const char* updatedAt) {
    ContentItem item{};
    item.id = uuid(id);
    item.contentId = std::move(contentId);
    item.typeKey = "task";
    item.title = "Title";
    item.status = "open";
    item.spaceType = "unit";
    item.spaceId = uuid(spaceId);
    item.version = 1;
    item.updatedAt = at(updatedAt);
    return item;
}

// Leaving out the size gives an attachment of unknown length, which the engine neither checks on
// arrival nor counts against the budget.
ContentAttachment listed(int id, int itemId, std::string filename,
                         std::optional<std::int64_t> size = std::nullopt) {
    return ContentAttachment{.id = uuid(id),
                             .contentItemId = uuid(itemId),
                             .filename = std::move(filename),
                             .storagePath = "org/" + std::to_string(id),
                             .mimeType = "text/plain",
                             .sizeBytes = size};
}

// Member order matters here. The store and the manager need the directory and root declared above
// them, and the engine comes last because its callbacks use the members before it. Destruction
// runs in reverse, so the store is gone before the temporary directory.
class AttachmentSyncEngineTest : public ::testing::Test {
  protected:
    AttachmentSyncEngineTest() {
        // The update times fall from item 1 to item 3, which gives the queue test its order.
        items = {task(1, "TSK-A-000001", 100, "2025-01-03T00:00:00Z"),
                 task(2, "TSK-A-000002", 100, "2025-01-02T00:00:00Z"),
                 task(3, "TSK-A-000003", 100, "2025-01-01T00:00:00Z")};
        // Attachment rows need their item's row as parent, so the items are stored before any test
        // syncs.
        store.upsertContentItems(items);
        // The only known space. An item in space 999 is therefore one whose folder cannot be
        // worked out.
        spaces[uuid(100)] = unit(100, "Core");
    }

    // Spelled out by hand instead of asking the manager, so that the tests also check the folder
    // layout.
    fs::path folderOf(const ContentItem& item) {
        return root / "units/core/content/tasks/attachments" / item.contentId;
    }

    // Reads the store afresh at each call and sorts by id. Lookups with [] on the result add a
    // default row for an absent id, so tests use contains or size to check absence.
    std::map<Uuid, LocalAttachment> rows() {
        std::map<Uuid, LocalAttachment> byId;
        for (auto& row : store.fetchAllAttachments())
            byId[row.id] = row;
        return byId;
    }

    // Scripted transfers: url -> (status, body). Bodies are written as the
    // shared session writes them: whole, and only for a 2xx status.
    AttachmentSyncEngine::Fetch fetch() {
        return [this](const std::string& url, const fs::path& destination) -> long {
            fetched.push_back(url);
            auto reply = replies.find(url);
            // A URL without a script acts as a broken connection, which is an exception and not a
            // status.
            if (reply == replies.end())
                throw std::runtime_error("connection refused");
            // Integer division groups the statuses: 200 to 299 give 2, while 404 gives 4 and
            // writes no file.
            if (reply->second.first / 100 == 2)
                writeFile(destination, reply->second.second);
            return reply->second.first;
        };
    }

    SignedURLProvider provider() {
        return [this](const Uuid& id) {
            asked.push_back(id);
            // The filename differs from those in the rows, so a download that used it would end up
            // under the wrong name and fail the path checks.
            return SignedDownload{.url = "https://files.test/" + id.upper(), .filename = "ignored"};
        };
    }

    std::string urlOf(int id) { return "https://files.test/" + uuid(id).upper(); }

    TempDir dir;
    // One level below the temporary directory, which leaves room beside it for files that lie
    // outside the workspace.
    fs::path root = dir / "org";
    SQLiteLocalStore store{(dir / "state.db").string()};
    AttachmentManager manager{root};
    std::vector<ContentItem> items;
    SpacesById spaces;
    std::map<std::string, std::pair<long, std::string>> replies;
    std::vector<std::string> fetched;
    std::vector<Uuid> asked;
    std::vector<std::string> logged;
    AttachmentSyncEngine engine{std::make_shared<FixedClock>(at("2025-06-01T12:00:00Z")), fetch(),
                                [this](std::string_view line) { logged.emplace_back(line); }};
};

// Covers one row for each outcome of a sync: refreshed, removed, left alone, added with a
// placeholder, added without one, and ignored.
TEST_F(AttachmentSyncEngineTest, ReconcilesRowsAndPlaceholdersOfTheReplysItemsOnly) {
    // Stored before: r10 (item 1, downloaded, to be refreshed), r11 (item 1,
    // no longer listed), r12 (item 3, which this reply does not carry).
    LocalAttachment kept = LocalAttachment::fromContentAttachment(listed(10, 1, "old.txt", 4),
                                                                  at("2025-01-01T00:00:00Z"));
    kept.downloadStatus = AttachmentDownloadStatus::downloaded;
    kept.localFilename = "old.txt";
    kept.lastAccessedAt = at("2025-02-01T00:00:00Z");
    LocalAttachment gone = LocalAttachment::fromContentAttachment(listed(11, 1, "gone.txt"),
                                                                  at("2025-01-01T00:00:00Z"));
    LocalAttachment other = LocalAttachment::fromContentAttachment(listed(12, 3, "other.txt"),
                                                                   at("2025-01-01T00:00:00Z"));
    store.saveAttachments({kept, gone, other});
    manager.writeStub(gone, folderOf(items[0]));
    // The attachment to be removed gets both a stub and a body, since removal has to clear either
    // form.
    writeFile(folderOf(items[0]) / "gone.txt", "body");

    ContentItem spaceless = task(4, "TSK-B-000004", 999, "2025-01-01T00:00:00Z");
    // The item is stored although its space is unknown. Otherwise its attachment would be dropped
    // for want of a parent row and not show the case of a row without a placeholder.
    store.upsertContentItems({spaceless});
    std::vector<ContentItem> reply = {items[0], items[1], spaceless};
    std::vector<ContentAttachment> attachments = {
        listed(10, 1, "renamed.txt", 8),  // known: refreshed
        listed(20, 2, "new.txt", 5),      // new, placeholder written
        listed(21, 4, "nospace.txt"),     // new, no space: row without placeholder
        listed(22, 3, "skipped.txt"),     // item not in the reply: ignored
    };
    engine.syncAttachments(attachments, reply, store, manager, spaces);

    auto byId = rows();
    ASSERT_EQ(byId.size(), 4u);  // 10, 12, 20, 21
    EXPECT_FALSE(byId.contains(uuid(11)));
    EXPECT_FALSE(byId.contains(uuid(22)));
    EXPECT_FALSE(fs::exists(folderOf(items[0]) / "gone.txt"));
    EXPECT_FALSE(fs::exists(folderOf(items[0]) / "gone.txt.stub"));

    // The name and size come from the reply, while status, local filename and last access survive
    // from the stored row.
    const LocalAttachment& refreshed = byId[uuid(10)];
    EXPECT_EQ(refreshed.filename, "renamed.txt");
    EXPECT_EQ(refreshed.sizeBytes, 8);
    EXPECT_EQ(refreshed.downloadStatus, AttachmentDownloadStatus::downloaded);
    EXPECT_EQ(refreshed.localFilename, "old.txt");
    EXPECT_EQ(refreshed.lastAccessedAt, at("2025-02-01T00:00:00Z"));
    EXPECT_EQ(refreshed.syncedAt, at("2025-06-01T12:00:00Z"));
    // Still the old sync time, which shows that the row of an item outside the reply was not even
    // rewritten.
    EXPECT_EQ(byId[uuid(12)].syncedAt, at("2025-01-01T00:00:00Z"));

    EXPECT_EQ(byId[uuid(20)].downloadStatus, AttachmentDownloadStatus::pending);
    EXPECT_EQ(readFile(folderOf(items[1]) / "new.txt.stub"),
              AttachmentManager::stubText(byId[uuid(20)]));
    EXPECT_EQ(byId[uuid(21)].downloadStatus, AttachmentDownloadStatus::pending);
    EXPECT_TRUE(logged.empty());

    // The same reply again adds and removes nothing.
    engine.syncAttachments(attachments, reply, store, manager, spaces);
    // Attachment 21 has a row but no stub. It counts as known the second time and is merely
    // refreshed.
    EXPECT_EQ(rows().size(), 4u);
    EXPECT_TRUE(fs::exists(folderOf(items[1]) / "new.txt.stub"));
}

// Mixes two good attachments with four that must be skipped, each for its own reason, to show that
// one bad entry does not stop the others.
TEST_F(AttachmentSyncEngineTest, HostileNamesAndUnstoredItemsAreSkippedWhileTheRestSyncs) {
    writeFile(dir / "sentinel", "keep me");
    writeFile(dir / "sentinel.stub", "keep me too");
    // The content id is used as a folder name, so ".." would lead to the parent of the item's
    // folder.
    ContentItem climbing = task(5, "..", 100, "2025-01-01T00:00:00Z");
    ContentItem unstored = task(6, "TSK-A-000006", 100, "2025-01-01T00:00:00Z");
    // Only the climbing item is stored, so its attachment is skipped for its path alone. The
    // unstored item has sound names and fails later, at the save.
    store.upsertContentItems({climbing});
    // A link inside the workspace that leads out of it.
    fs::create_directories(folderOf(items[2]).parent_path());
    // Item 3's folder now resolves to the directory that holds the sentinels. A stub for
    // "sentinel" written through the link would overwrite sentinel.stub.
    fs::create_directory_symlink(dir.path(), folderOf(items[2]));

    std::vector<ContentItem> reply = {items[0], items[1], items[2], climbing, unstored};
    engine.syncAttachments(
        {
            listed(30, 1, "../../../../../../sentinel"),
            listed(31, 1, "good.txt"),
            listed(32, 5, "plain.txt"),   // item's content id climbs out
            listed(33, 3, "sentinel"),    // item folder is a link out of the root
            listed(34, 6, "orphan.txt"),  // item has no stored row
            listed(35, 2, "fine.txt"),
        },
        reply, store, manager, spaces);

    EXPECT_EQ(readFile(dir / "sentinel"), "keep me");
    EXPECT_EQ(readFile(dir / "sentinel.stub"), "keep me too");
    auto byId = rows();
    // The map is sorted by id, so its first two keys are the two good attachments; the size check
    // after it rules out any more.
    EXPECT_THAT((std::vector<Uuid>{byId.begin()->first, std::next(byId.begin())->first}),
                ElementsAre(uuid(31), uuid(35)));
    EXPECT_EQ(byId.size(), 2u);
    EXPECT_TRUE(fs::exists(folderOf(items[0]) / "good.txt.stub"));
    EXPECT_TRUE(fs::exists(folderOf(items[1]) / "fine.txt.stub"));
    // This stub was written before the save failed, so its absence shows that it was taken back.
    EXPECT_FALSE(fs::exists(folderOf(unstored) / "orphan.txt.stub"));
    // Attachments 30, 32 and 33 are logged while placeholders are being written. Attachment 34
    // comes last, although 35 follows it in the list, because its missing parent shows only when
    // the rows are saved.
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_THAT(logged[0], HasSubstr("syncAttachments: skipped attachment " + uuid(30).upper()));
    EXPECT_THAT(logged[3], HasSubstr(uuid(34).upper() + " of item " + uuid(6).upper() +
                                     " — its item has no stored row"));
}

TEST_F(AttachmentSyncEngineTest, DownloadStreamsTheBodyInPlaceOfThePlaceholder) {
    engine.syncAttachments({listed(40, 1, "notes.txt", 5)}, items, store, manager, spaces);
    replies[urlOf(40)] = {200, "hello"};

    fs::path file = engine.downloadAttachment(uuid(40), store, manager, provider(), items, spaces);

    EXPECT_EQ(file, folderOf(items[0]) / "notes.txt");
    EXPECT_EQ(readFile(file), "hello");
    EXPECT_FALSE(fs::exists(folderOf(items[0]) / "notes.txt.stub"));
    // A single entry means that the body is there and both the placeholder and the hidden partial
    // file are gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(folderOf(items[0])), fs::directory_iterator()),
              1);
    LocalAttachment row = rows()[uuid(40)];
    EXPECT_EQ(row.downloadStatus, AttachmentDownloadStatus::downloaded);
    EXPECT_TRUE(row.lastAccessedAt.has_value());
}

// The table holds the two failures that mark a row failed. The cases after it throw before any
// transfer starts and leave the status alone.
TEST_F(AttachmentSyncEngineTest, DownloadFailures) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> size;
        long status;
        std::string body;
        AttachmentSyncError::Kind kind;
        AttachmentDownloadStatus after;
    };
    const Case cases[] = {
        {"not found", 5, 404, "", AttachmentSyncError::Kind::downloadFailed,
         AttachmentDownloadStatus::failed},
        {"short body", 10, 200, "123456789", AttachmentSyncError::Kind::sizeMismatch,
         AttachmentDownloadStatus::failed},
    };
    int id = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        // Each round lists a single attachment, so this sync also removes the row and files of the
        // round before. The checks on a case therefore have to be made within its own round.
        engine.syncAttachments({listed(id, 1, "f" + std::to_string(id), c.size)}, items, store,
                               manager, spaces);
        // An earlier body must survive a failed download of a new one.
        writeFile(folderOf(items[0]) / ("f" + std::to_string(id)), "earlier");
        replies[urlOf(id)] = {c.status, c.body};
        try {
            engine.downloadAttachment(uuid(id), store, manager, provider(), items, spaces);
            // Reached only if nothing was thrown; without it a download that wrongly succeeds
            // would slip past the checks in the handler.
            ADD_FAILURE() << "no error";
        } catch (const AttachmentSyncError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            if (c.kind == AttachmentSyncError::Kind::downloadFailed) {
                EXPECT_EQ(error.text(), "HTTP 404");
            }
            if (c.kind == AttachmentSyncError::Kind::sizeMismatch) {
                EXPECT_EQ(error.expected(), 10);
                EXPECT_EQ(error.actual(), 9);
            }
        }
        EXPECT_EQ(rows()[uuid(id)].downloadStatus, c.after);
        EXPECT_EQ(readFile(folderOf(items[0]) / ("f" + std::to_string(id))), "earlier");
    }
    // No hidden partial file is left behind.
    for (const auto& entry : fs::directory_iterator(folderOf(items[0])))
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();

    // Unknown id: the provider is not asked.
    asked.clear();
    EXPECT_THROW(engine.downloadAttachment(uuid(99), store, manager, provider(), items, spaces),
                 AttachmentSyncError);
    // An empty record shows that the row is looked up before a signed URL is requested.
    EXPECT_TRUE(asked.empty());

    // Item missing from the items given: nothing fetched or written, status kept.
    engine.syncAttachments({listed(60, 2, "x.txt")}, items, store, manager, spaces);
    // A good reply is scripted on purpose, so that a fetch made in error would succeed and show up
    // in the status and the file checks.
    replies[urlOf(60)] = {200, "x"};
    // Leaves out item 2, the owner of attachment 60, so its folder cannot be found even though its
    // row is stored.
    std::vector<ContentItem> without = {items[0]};
    try {
        engine.downloadAttachment(uuid(60), store, manager, provider(), without, spaces);
        ADD_FAILURE() << "no error";
    } catch (const AttachmentSyncError& error) {
        EXPECT_EQ(error.kind(), AttachmentSyncError::Kind::attachmentNotFound);
        EXPECT_EQ(error.attachmentId(), uuid(60));
    }
    EXPECT_EQ(rows()[uuid(60)].downloadStatus, AttachmentDownloadStatus::pending);
    EXPECT_FALSE(fs::exists(folderOf(items[1]) / "x.txt"));

    // A URL that is not one.
    SignedURLProvider bad = [](const Uuid&) { return SignedDownload{.url = "not a url"}; };
    try {
        // Uses the full item list again, so the URL is the only thing left that can fail.
        engine.downloadAttachment(uuid(60), store, manager, bad, items, spaces);
        ADD_FAILURE() << "no error";
    } catch (const AttachmentSyncError& error) {
        EXPECT_EQ(error.kind(), AttachmentSyncError::Kind::invalidSignedURL);
    }
}

// With a budget of 100, a (150) does not fit, b (60) leaves 40, c has no size and takes nothing, d
// (50) does not fit in 40, and e (5) fits but its transfer fails.
TEST_F(AttachmentSyncEngineTest, QueueFillsTheBudgetInItemOrderAndSkipsWhatDoesNotFit) {
    // Item 1 is the most recently updated, item 3 the least.
    engine.syncAttachments({listed(70, 1, "a", 150), listed(71, 1, "b", 60), listed(72, 2, "c"),
                            listed(73, 3, "d", 50), listed(74, 3, "e", 5)},
                           items, store, manager, spaces);
    replies[urlOf(70)] = {200, std::string(150, 'a')};
    replies[urlOf(71)] = {200, std::string(60, 'b')};
    replies[urlOf(72)] = {200, "c"};
    replies[urlOf(73)] = {200, std::string(50, 'd')};
    // 74 has no reply: its transfer fails and the queue goes on.

    engine.processDownloadQueue(store, manager, provider(), items, spaces, 100, 10);

    auto byId = rows();
    EXPECT_EQ(byId[uuid(70)].downloadStatus, AttachmentDownloadStatus::pending);
    EXPECT_EQ(byId[uuid(71)].downloadStatus, AttachmentDownloadStatus::downloaded);
    EXPECT_EQ(byId[uuid(72)].downloadStatus, AttachmentDownloadStatus::downloaded);
    EXPECT_EQ(byId[uuid(73)].downloadStatus, AttachmentDownloadStatus::pending);
    // Pending and not failed, because a transport error leaves the download before any status is
    // written.
    EXPECT_EQ(byId[uuid(74)].downloadStatus, AttachmentDownloadStatus::pending);

    // Total (60) at the budget: no pending row is even looked at.
    fetched.clear();
    // Only b counts with its 60 bytes, as c has no size, so a budget of 60 is already used up and
    // the queue returns at once.
    engine.processDownloadQueue(store, manager, provider(), items, spaces, 60, 10);
    EXPECT_TRUE(fetched.empty());
}

// Three downloads of 10 bytes make a total of 30. By last access the order is 81, 82, 80, which
// differs from the order of their ids.
TEST_F(AttachmentSyncEngineTest, EvictionRevertsTheLeastRecentlyUsedUntilTheTotalFits) {
    std::vector<LocalAttachment> downloaded;
    const char* accessed[] = {"2025-01-03T00:00:00Z", "2025-01-01T00:00:00Z",
                              "2025-01-02T00:00:00Z"};
    for (int i = 0; i < 3; ++i) {
        LocalAttachment row = LocalAttachment::fromContentAttachment(
            listed(80 + i, i + 1, "file" + std::to_string(i), 10), at("2025-01-01T00:00:00Z"));
        row.downloadStatus = AttachmentDownloadStatus::downloaded;
        row.lastAccessedAt = at(accessed[i]);
        // Only the body is written, so the stub found at the end must come from the eviction.
        writeFile(folderOf(items[i]) / row.filename, std::string(10, 'x'));
        downloaded.push_back(row);
    }
    store.saveAttachments(downloaded);

    // A total equal to the budget is within it, so nothing is evicted.
    EXPECT_EQ(engine.evictDownloads(store, manager, items, spaces, 30), 0);
    // Item 2's attachment is the least recently used, but its item is not
    // given: the next one goes instead.
    std::vector<ContentItem> known = {items[0], items[2]};
    // The excess is 1. Attachment 81 is passed over for want of its item, 82 frees 10 bytes, and
    // the loop ends before it reaches 80.
    EXPECT_EQ(engine.evictDownloads(store, manager, known, spaces, 29), 1);

    auto byId = rows();
    EXPECT_EQ(byId[uuid(81)].downloadStatus, AttachmentDownloadStatus::downloaded);
    EXPECT_EQ(byId[uuid(82)].downloadStatus, AttachmentDownloadStatus::pending);
    EXPECT_FALSE(fs::exists(folderOf(items[2]) / "file2"));
    EXPECT_TRUE(fs::exists(folderOf(items[2]) / "file2.stub"));
    EXPECT_EQ(byId[uuid(80)].downloadStatus, AttachmentDownloadStatus::downloaded);
}

TEST_F(AttachmentSyncEngineTest, TheSharedSessionStreamsSignedDownloadsWithoutOurHeaders) {
    testsupport::LoopbackHTTPServer server;
    // The empty fetch makes the constructor choose the shared session. The log is given, though it
    // does nothing, because an empty one would be replaced by the real sync log.
    AttachmentSyncEngine plain(std::make_shared<FixedClock>(at("2025-06-01T12:00:00Z")), {},
                               [](std::string_view) {});
    SignedURLProvider signedURLs = [&](const Uuid& id) {
        return SignedDownload{.url = server.baseURL() + "/signed/" + id.upper() + "?sig=x"};
    };
    // The fixture's engine can do this part, as a sync makes no transfer. The size 11 is the
    // length of "%PDF-report", so the full body passes the size check.
    engine.syncAttachments({listed(90, 1, "report.pdf", 11), listed(91, 1, "cut.pdf", 11)}, items,
                           store, manager, spaces);
    server.script("/signed/" + uuid(90).upper(),
                  testsupport::CannedReply::text(200, "%PDF-report"));
    server.script("/signed/" + uuid(91).upper(),
                  testsupport::CannedReply::truncated(200, "%PDF-report", 4));

    fs::path file = plain.downloadAttachment(uuid(90), store, manager, signedURLs, items, spaces);
    EXPECT_EQ(readFile(file), "%PDF-report");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The signed URL carries its own permission in the query, so no credentials of the app should
    // go along with it.
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);

    // A reply cut short leaves neither a body nor a hidden partial file.
    EXPECT_THROW(plain.downloadAttachment(uuid(91), store, manager, signedURLs, items, spaces),
                 platform::HttpTransportError);
    // A cut body surfaces as a transport error from the fetch, before the engine compares sizes,
    // and so the row is not marked failed.
    EXPECT_EQ(rows()[uuid(91)].downloadStatus, AttachmentDownloadStatus::pending);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folderOf(items[0])))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("cut.pdf.stub", "report.pdf"));
}

TEST(SignedURLTest, UsableURLs) {
    EXPECT_TRUE(isUsableDownloadURL("https://cdn.test/a/b?sig=1"));
    EXPECT_TRUE(isUsableDownloadURL("http://127.0.0.1:8080/x"));
    // In turn these fail for having no scheme, another scheme, nothing after the scheme, no host,
    // a blank in the host, a file scheme, and a newline at the very end, which shows that the
    // character check covers the whole text.
    for (const char* bad : {"", "ftp://x/y", "https://", "https:///path", "https://a b/c",
                            "file:///etc/passwd", "https://x/\n"}) {
        EXPECT_FALSE(isUsableDownloadURL(bad)) << bad;
    }
}

}  // namespace
}  // namespace tessaline::core
