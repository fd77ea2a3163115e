/*
 * Tests how the SQLite store tracks local work: dirty marks, deletion and creation records, moved
 * folders, attachments and onboarding state. Most tests write through the fixture's `store`, read
 * back through its fetch methods, and use raw SQL through `execute` and `value` to plant or
 * inspect what the interface does not offer. Tests that need an exact clock, or an empty database
 * for each case, build their own SQLiteLocalStore. Attachment tests call storeItems first, because
 * an attachment row must refer to a stored item. Where the order of a result is not being tested,
 * it is sorted or keyed in a map before it is compared.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>

#include "core/store/ColumnConversions.h"
#include "core/store/SQLiteLocalStore.h"
#include "platform/sqlite/DatabaseError.h"
#include "platform/time/Clock.h"
#include "testing/support/Builders.h"
#include "testing/support/ErrorCodeOf.h"
#include "testing/support/StoreFixture.h"
#include "testing/time/ManualClock.h"

namespace tessaline::core {
namespace {

using testsupport::errorCodeOf;

using platform::DatabaseValue;
using platform::Uuid;
using testsupport::instant;
using testsupport::makeAttachment;
using testsupport::makeItem;
using testsupport::uuid;

// The organisation storeItems fills. Tests that need a second one to show separation use another
// number.
const Uuid kOrg = uuid(101);

// Keeps the order of the list, so comparing the result checks the order of a query as well as its
// members.
std::vector<Uuid> ids(const std::vector<LocalAttachment>& attachments) {
    std::vector<Uuid> out;
    for (const auto& attachment : attachments)
        out.push_back(attachment.id);
    return out;
}

// Takes a copy to sort, so the caller's list keeps its order.
std::vector<Uuid> sorted(std::vector<Uuid> values) {
    std::sort(values.begin(), values.end());
    return values;
}

// GoogleTest builds a new fixture object for each test. The tests rely on starting with empty
// tables, since several assert exact row counts.
class LocalTrackingOperationsTest : public ::testing::Test, public testsupport::StoreFixture {
  protected:
    // Items whose attachments the tests store; item n is updated at day n.
    void storeItems(std::initializer_list<int> numbers) {
        std::vector<ContentItem> items;
        for (int n : numbers) {
            auto item = makeItem(uuid(n));
            // Gives each item its own update time, rising with its number: item 3 gets 2024-01-04.
            // The order of pending downloads is tested against these times.
            item.updatedAt = instant("2024-01-01T00:00:00.000Z") + std::chrono::days{n};
            items.push_back(item);
        }
        // The items go in as one complete full sync, with no further page to fetch, rather than as
        // hand-written rows.
        SyncStateResponse response{
            .mode = "full", .latestSeq = 1, .hasMore = false, .needsFullSync = false};
        response.content = items;
        store.applyFullSync(response, kOrg);
    }
};

// ---- dirty files ----

TEST_F(LocalTrackingOperationsTest, TheLatestMarkOfAPathWins) {
    // The margin of one millisecond allows for marks being stored to the millisecond. With the
    // clock at 5.7 ms, a mark made at 5.9 ms is stored as 5 ms, which is earlier than 5.7 but not
    // than 4.7.
    auto before = std::chrono::system_clock::now() - std::chrono::milliseconds{1};
    store.markDirty("/w/a.md", "created");
    store.markDirty("/w/b.md", "deleted");
    // Read between the two marks of a.md, to keep the first mark's time for the comparison below.
    auto first = store.fetchDirtyFiles();
    store.markDirty("/w/a.md", "modified");

    auto entries = store.fetchDirtyFiles();
    ASSERT_EQ(entries.size(), 2u);
    // Looked up by path, so the test does not depend on the order of the entries.
    auto a =
        std::find_if(entries.begin(), entries.end(), [](auto& e) { return e.path == "/w/a.md"; });
    auto firstA =
        std::find_if(first.begin(), first.end(), [](auto& e) { return e.path == "/w/a.md"; });
    EXPECT_EQ(a->changeType, "modified");
    // Strictly later, even when both marks fall in the same millisecond. Clearing entries as they
    // were read needs this to tell a new mark from the old one.
    EXPECT_GT(a->detectedAt, firstA->detectedAt);
    EXPECT_GE(a->detectedAt, before);
}

TEST_F(LocalTrackingOperationsTest, RowsWithUnreadableTimesAreSkippedButKept) {
    store.markDirty("/w/a.md", "modified");
    // This time has no fraction of a second, unlike the times the tests use elsewhere, and the
    // store does not read it. The statement names no columns, so it must be changed whenever the
    // table gains or loses one.
    execute("INSERT INTO dirty_files VALUES ('/w/old.md', 'modified', '2024-01-02T03:04:05Z')");
    auto entries = store.fetchDirtyFiles();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, "/w/a.md");
    // The raw count still sees both rows: an unreadable row is left out of the list, not deleted.
    EXPECT_EQ(value("SELECT count(*) FROM dirty_files"), DatabaseValue(2));
}

TEST_F(LocalTrackingOperationsTest, ClearingByPathRemovesWhateverTheEntryHolds) {
    store.markDirty("/w/a.md", "modified");
    store.markDirty("/w/b.md", "modified");
    // The vector's type is spelled out to select the overload that takes paths. The second path
    // has no entry, which is no error.
    store.clearDirtyFiles(std::vector<std::string>{"/w/a.md", "/w/never.md"});
    auto entries = store.fetchDirtyFiles();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, "/w/b.md");
}

TEST_F(LocalTrackingOperationsTest, ClearingAsReadKeepsAnEditMadeDuringTheUpload) {
    store.markDirty("/w/a.md", "modified");
    store.markDirty("/w/b.md", "created");
    auto read = store.fetchDirtyFiles();     // the upload starts with these
    store.markDirty("/w/a.md", "modified");  // the member saves again at once
    // The stored mark of a.md is now later than the one in `read`, so it does not match and stays.
    // The mark of b.md is unchanged and goes.
    store.clearDirtyFiles(read);

    auto left = store.fetchDirtyFiles();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].path, "/w/a.md");
    // The next upload takes it and then it clears.
    store.clearDirtyFiles(left);
    EXPECT_TRUE(store.fetchDirtyFiles().empty());
}

TEST_F(LocalTrackingOperationsTest, ManyMarksInOneMillisecondStillOrder) {
    std::vector<platform::Instant> times;
    for (int i = 0; i < 20; ++i) {
        store.markDirty("/w/a.md", "modified");
        // Only one path is ever marked, so there is exactly one entry, and `at(0)` is the mark
        // just made.
        times.push_back(store.fetchDirtyFiles().at(0).detectedAt);
    }
    // The search looks for a neighbouring pair whose first time is equal to or later than its
    // second. Finding none means that all twenty times rise strictly, although the loop can make
    // several marks within one millisecond.
    EXPECT_TRUE(std::adjacent_find(times.begin(), times.end(), std::greater_equal<>()) ==
                times.end());
}

// The bump that keeps a new mark later than the one it replaces, at exact
// times: within one millisecond, and when the wall clock steps back.
TEST(DirtyMarkTimesTest, ComeFromTheStoreClockAndAlwaysMoveForward) {
    using namespace std::chrono_literals;
    const platform::Instant start = instant("2025-03-01T10:00:00.000Z");
    // Starts 400 microseconds past a whole millisecond, so that the first check can see the
    // fraction being dropped.
    auto clock = std::make_shared<platform::ManualClock>(start + 400us);
    // The test and the store share this clock, so moving it below changes the time the store's
    // next mark gets.
    SQLiteLocalStore store(clock);
    auto markedAt = [&](const std::string& path) {
        for (const auto& entry : store.fetchDirtyFiles()) {
            if (entry.path == path)
                return entry.detectedAt;
        }
        // Records the failure without ending the test. The default time returned next only lets
        // the lambda finish.
        ADD_FAILURE() << "no mark for " << path;
        return platform::Instant{};
    };

    store.markDirty("/w/a.md", "created");
    EXPECT_EQ(markedAt("/w/a.md"), start);  // stored to the millisecond
    store.markDirty("/w/a.md", "modified");
    // The clock has not moved and would give `start` again, so the new mark is put one millisecond
    // after the one it replaces.
    EXPECT_EQ(markedAt("/w/a.md"), start + 1ms);
    clock->advance(-1h);
    store.markDirty("/w/a.md", "modified");
    // The clock is now an hour behind the stored mark, so the mark again moves one millisecond
    // past its predecessor, from 1 ms to 2 ms.
    EXPECT_EQ(markedAt("/w/a.md"), start + 2ms);
    store.markDirty("/w/b.md", "deleted");
    // The bump is per path: b.md has no earlier mark, so it takes the clock's time as it is, even
    // though a.md already has a later one.
    EXPECT_EQ(markedAt("/w/b.md"), start - 1h);
    clock->set(start + 5s);
    store.markDirty("/w/a.md", "modified");
    // Once the clock is ahead of the last mark, its time is used again, not the last mark plus one
    // millisecond.
    EXPECT_EQ(markedAt("/w/a.md"), start + 5s);
}

// ---- deletion records ----

TEST_F(LocalTrackingOperationsTest, DeletionRecordsAreReplacedPerPath) {
    EXPECT_EQ(store.deletedContent("/w/a.md"), std::nullopt);
    store.recordDeletedContent("/w/a.md", uuid(1), 3);
    // Replaces both the item and the version recorded for the path; no second record is kept
    // beside the first.
    store.recordDeletedContent("/w/a.md", uuid(2), 4);
    store.recordDeletedContent("/w/b.md", uuid(5), 1);
    EXPECT_EQ(store.deletedContent("/w/a.md"), (DeletedContent{uuid(2), 4}));
    // Checks the stored text itself, so the id column must hold the form that uuidText writes.
    EXPECT_EQ(value("SELECT content_id FROM deleted_content WHERE path = '/w/a.md'"),
              DatabaseValue(uuidText(uuid(2))));
    // An id that cannot be read as a UUID makes the record count as absent; the lookup does not
    // throw.
    execute("UPDATE deleted_content SET content_id = 'gone' WHERE path = '/w/b.md'");
    EXPECT_EQ(store.deletedContent("/w/b.md"), std::nullopt);

    store.recordDeletedContent("/w/c.md", uuid(6), 2);
    // A path without a record is passed over, and c.md, which is not named, keeps its record.
    store.clearDeletedContent({"/w/a.md", "/w/missing.md"});
    EXPECT_EQ(store.deletedContent("/w/a.md"), std::nullopt);
    EXPECT_EQ(store.deletedContent("/w/c.md"), (DeletedContent{uuid(6), 2}));
}

// A creation is recorded before its request and completed, by its key, with
// the reply; each organisation reads its own, and forgetting takes only the
// keys named.
TEST_F(LocalTrackingOperationsTest, CreationRecordsAreReplacedPerKeyAndReadBackWhole) {
    // The reply's fields stay unset, as they are before the request is answered. The inode is the
    // largest value a signed 64-bit SQLite integer can hold, while the field itself is unsigned.
    const CreationRecord sent{.key = uuid(1),
                              .orgId = kOrg,
                              .path = "/w/open/draft.md",
                              .device = 2049,
                              .inode = std::numeric_limits<std::int64_t>::max(),
                              .hash = "abc",
                              .typeKey = "task",
                              .title = "Draft",
                              .sentAt = instant("2025-03-01T10:30:00.000Z")};
    CreationRecord other = sent;
    other.key = uuid(2);
    other.orgId = uuid(102);
    CreationRecord later = sent;
    later.key = uuid(3);
    later.sentAt += std::chrono::seconds(1);
    // Given with the later creation first, yet read back with the earlier one first. The record of
    // organisation 102 is not in kOrg's list.
    store.recordCreations({later, sent, other});
    EXPECT_EQ(store.fetchCreations(kOrg), (std::vector<CreationRecord>{sent, later}));

    CreationRecord replied = sent;
    replied.itemId = uuid(9);
    replied.contentId = "TSK-1";
    replied.version = 1;
    replied.repliedAt = instant("2025-03-01T10:30:01.500Z");
    // The key is the same as before, so the reply completes the existing row: the list still has
    // two records, not three.
    store.recordCreations({replied});
    EXPECT_EQ(store.fetchCreations(kOrg), (std::vector<CreationRecord>{replied, later}));

    // No creation has the key 7, and naming it is harmless.
    store.forgetCreations({uuid(1), uuid(7)});
    EXPECT_EQ(store.fetchCreations(kOrg), std::vector<CreationRecord>{later});
    EXPECT_EQ(store.fetchCreations(uuid(102)), std::vector<CreationRecord>{other});
}

// The marks and records of a moved folder's files, and the file an upload
// was read from, follow them; a path that only begins like the folder stays.
// A mark the new path has stays, and the old one goes: no file is left at
// its path for a cycle to judge.
TEST_F(LocalTrackingOperationsTest, MarksAndRecordsFollowAMovedFolder) {
    store.markDirty("/w/units/research/content/a.md", "modified");
    store.markDirty("/w/units/research/content/b.md", "created");
    store.markDirty("/w/units/research-2/c.md", "modified");
    // The new folder already has a mark for b.md, so the move meets a conflict: "deleted" must
    // survive and "created" must go.
    store.markDirty("/w/units/discovery/content/b.md", "deleted");
    store.recordDeletedContent("/w/units/research/content/d.md", uuid(4), 2);
    // fetchSentUploads returns only uploads of stored items, so both items must exist for the
    // check at the end.
    storeItems({5, 6});
    store.recordSentUploads({{uuid(5), "h5", "/w/units/research/content/e.md", 1, 2},
                             {uuid(6), "h6", "/w/units/research-2/f.md", 1, 2}});

    store.moveFilePaths("/w/units/research", "/w/units/discovery");

    // Four marks went in and three are expected, because the two for b.md become one.
    std::map<std::string, std::string> marks;
    for (const DirtyFile& entry : store.fetchDirtyFiles())
        marks[entry.path] = entry.changeType;
    EXPECT_EQ(marks,
              (std::map<std::string, std::string>{{"/w/units/discovery/content/a.md", "modified"},
                                                  {"/w/units/discovery/content/b.md", "deleted"},
                                                  {"/w/units/research-2/c.md", "modified"}}));
    EXPECT_EQ(store.deletedContent("/w/units/discovery/content/d.md"),
              (DeletedContent{uuid(4), 2}));
    EXPECT_EQ(store.deletedContent("/w/units/research/content/d.md"), std::nullopt);
    // Keyed by hash because the path is the value that may change.
    std::map<std::string, std::string> sentFrom;
    for (const SentUpload& sent : store.fetchSentUploads(kOrg))
        sentFrom[sent.hash] = sent.path;
    EXPECT_EQ(sentFrom,
              (std::map<std::string, std::string>{{"h5", "/w/units/discovery/content/e.md"},
                                                  {"h6", "/w/units/research-2/f.md"}}));
}

// Whatever characters the moved folder's path holds (before the folder, in
// it, or in the name it gets), a space's move and the organisation's move
// take the marks and records below it along, byte for byte, and leave a
// sibling whose name merely starts alike where it is.
TEST(MovedFolderPaths, MarksAndRecordsFollowWhateverTheCharacters) {
    // In UTF-8 an accented or Chinese letter takes more than one byte, so lengths in bytes and in
    // characters differ: "/home/josé" is 10 characters but 11 bytes. A move that mixed the two
    // counts would cut such a path in the wrong place, and the ASCII case alone would not show it.
    const struct {
        const char* what;
        std::string from;
        std::string to;
    } folders[] = {
        {"ASCII", "/home/ana/Tessaline/acme/units/research",
         "/home/ana/Tessaline/acme/units/discovery"},
        {"accented space", "/home/ana/Tessaline/acme/units/café-étude",
         "/home/ana/Tessaline/acme/units/atelier-été"},
        {"CJK space", "/home/ana/Tessaline/acme/units/研究", "/home/ana/Tessaline/acme/units/设计"},
        {"accented organisation", "/home/ana/Tessaline/société/units/research",
         "/home/ana/Tessaline/société/units/discovery"},
        {"accented home", "/home/josé/Tessaline/acme/units/research",
         "/home/josé/Tessaline/acme/units/discovery"},
        {"accented home, organisation moved", "/home/josé/Tessaline/société",
         "/home/josé/Tessaline/sociedad"},
    };
    // No folder record is stored for this organisation. The paths must move all the same, since
    // marks and deletion records are matched by path and carry no organisation.
    const Uuid org = uuid(7);
    // Gives both operations one signature, so each runs against the same rows and must meet the
    // same expectations.
    const struct {
        const char* what;
        std::function<void(SQLiteLocalStore&, const std::string&, const std::string&)> move;
    } moves[] = {
        {"a space's move", [](SQLiteLocalStore& store, const std::string& from,
                              const std::string& to) { store.moveFilePaths(from, to); }},
        {"the organisation's move",
         [&](SQLiteLocalStore& store, const std::string& from, const std::string& to) {
             // The strings turn into std::filesystem::path here, so this case also covers the trip
             // through that type.
             store.finishOrganizationFolderMove(org, from, to);
         }},
    };
    for (const auto& folder : folders) {
        for (const auto& move : moves) {
            // Names the folder and the move in any failure message, which would otherwise not tell
            // the twelve combinations apart.
            SCOPED_TRACE(std::string(folder.what) + ", " + move.what);
            // A new store for each combination, so rows left by one case cannot meet those of the
            // next.
            SQLiteLocalStore store;
            const std::string& from = folder.from;
            const std::string& to = folder.to;
            store.markDirty(from + "/content/tasks/open/édition.md", "modified");
            store.markDirty(from + "/notes.txt", "created");
            store.markDirty(from + "/content/b.md", "created");
            // Conflicts with the mark moved from the old folder; this one must stay.
            store.markDirty(to + "/content/b.md", "deleted");
            store.markDirty(from + "-2/c.md", "modified");
            store.recordDeletedContent(from + "/content/d.md", uuid(4), 2);
            // Like "-2" above, but the character after the shared beginning is itself more than
            // one byte long. Only a path that continues with a slash lies below the folder.
            store.recordDeletedContent(from + "é/d.md", uuid(5), 3);

            move.move(store, from, to);

            std::map<std::string, std::string> marks;
            for (const DirtyFile& entry : store.fetchDirtyFiles())
                marks[entry.path] = entry.changeType;
            // Of five marks four remain: two moved, the new folder's own b.md, and the sibling's,
            // which is unchanged.
            EXPECT_EQ(marks, (std::map<std::string, std::string>{
                                 {to + "/content/tasks/open/édition.md", "modified"},
                                 {to + "/notes.txt", "created"},
                                 {to + "/content/b.md", "deleted"},
                                 {from + "-2/c.md", "modified"}}));
            EXPECT_EQ(store.deletedContent(to + "/content/d.md"), (DeletedContent{uuid(4), 2}));
            EXPECT_EQ(store.deletedContent(from + "/content/d.md"), std::nullopt);
            EXPECT_EQ(store.deletedContent(from + "é/d.md"), (DeletedContent{uuid(5), 3}));
        }
    }
}

// ---- attachments ----

TEST_F(LocalTrackingOperationsTest, AttachmentsSaveWholeAndReadBack) {
    storeItems({1, 2});
    auto attachment = makeAttachment(uuid(11), uuid(1), AttachmentDownloadStatus::downloaded);
    // The optional fields are filled here so that the later save has values to overwrite.
    attachment.localFilename = "plan.pdf";
    attachment.lastAccessedAt = instant("2024-04-04T04:04:04.044Z");
    store.saveAttachments({attachment, makeAttachment(uuid(21), uuid(2))});

    auto forOne = store.fetchAttachments(uuid(1));
    ASSERT_EQ(forOne.size(), 1u);
    EXPECT_EQ(forOne[0].toJson(), attachment.toJson());
    // Item 3 was never stored; asking for its attachments gives an empty list, not an error.
    EXPECT_TRUE(store.fetchAttachments(uuid(3)).empty());

    // A later save replaces the whole row, NULL over a stored value included.
    auto replaced = makeAttachment(uuid(11), uuid(1));
    store.saveAttachments({replaced});
    EXPECT_EQ(store.fetchAttachments(uuid(1))[0].toJson(), replaced.toJson());
    EXPECT_EQ(sorted(ids(store.fetchAllAttachments())), (std::vector<Uuid>{uuid(11), uuid(21)}));
}

TEST_F(LocalTrackingOperationsTest, AnAttachmentOfAnUnknownItemFailsTheWholeSave) {
    storeItems({1});
    // No item 99 exists, so the second row breaks the foreign key. The expected value is SQLite's
    // extended code, which tells this failure from other broken constraints.
    EXPECT_EQ(errorCodeOf([&] {
                  store.saveAttachments(
                      {makeAttachment(uuid(11), uuid(1)), makeAttachment(uuid(12), uuid(99))});
              }),
              SQLITE_CONSTRAINT_FOREIGNKEY);
    // The first attachment was valid on its own, but the save is one transaction and takes it back
    // too.
    EXPECT_TRUE(store.fetchAllAttachments().empty());
}

TEST_F(LocalTrackingOperationsTest, StatusAndAccessUpdatesTouchOneColumn) {
    storeItems({1});
    auto attachment = makeAttachment(uuid(11), uuid(1));
    attachment.localFilename = "plan.pdf";
    store.saveAttachments({attachment});

    store.updateDownloadStatus(uuid(11), AttachmentDownloadStatus::failed);
    // An id without a row changes nothing and raises no error. The count at the end shows that no
    // row was made for it either.
    store.updateDownloadStatus(uuid(99), AttachmentDownloadStatus::failed);
    // Rounded down because the time read back may hold whole milliseconds only: an access at 5.9
    // ms read as 5 would seem earlier than a start of 5.7 ms.
    auto before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    store.touchAttachment(uuid(11));
    store.touchAttachment(uuid(99));

    auto stored = store.fetchAttachments(uuid(1)).at(0);
    EXPECT_EQ(stored.downloadStatus, AttachmentDownloadStatus::failed);
    // The filename and the sync time must outlive both updates; a save of the whole row could have
    // overwritten them.
    EXPECT_EQ(stored.localFilename, "plan.pdf");
    EXPECT_EQ(stored.syncedAt, attachment.syncedAt);
    ASSERT_TRUE(stored.lastAccessedAt);
    EXPECT_GE(*stored.lastAccessedAt, before);
    EXPECT_EQ(store.fetchAllAttachments().size(), 1u);
}

TEST_F(LocalTrackingOperationsTest, PendingDownloadsNewestItemFirstWithinTheLimit) {
    storeItems({1, 2, 3, 4});
    // Item 4 would be the newest by its date. Without one, it must come last instead of first.
    execute("UPDATE content_items SET updated_at = NULL WHERE id = '" + uuidText(uuid(4)) + "'");
    store.saveAttachments({
        makeAttachment(uuid(41), uuid(4)),
        makeAttachment(uuid(11), uuid(1)),
        makeAttachment(uuid(31), uuid(3)),
        makeAttachment(uuid(21), uuid(2), AttachmentDownloadStatus::downloaded),
        makeAttachment(uuid(12), uuid(1), AttachmentDownloadStatus::queued),
    });
    // A negative limit means no limit. Attachments 21 (downloaded) and 12 (queued) are not
    // pending, and the rest follow their items' dates: item 3, item 1, then item 4 without a date.
    EXPECT_EQ(ids(store.fetchPendingDownloads(-1)),
              (std::vector<Uuid>{uuid(31), uuid(11), uuid(41)}));
    EXPECT_EQ(ids(store.fetchPendingDownloads(2)), (std::vector<Uuid>{uuid(31), uuid(11)}));
    // Zero is a real limit and gives nothing, unlike -1.
    EXPECT_TRUE(store.fetchPendingDownloads(0).empty());
}

TEST_F(LocalTrackingOperationsTest, DownloadedBytesAndEvictionOrder) {
    storeItems({1});
    // With no rows to add up, the total is zero.
    EXPECT_EQ(store.totalDownloadedBytes(), 0);
    // Builds a downloaded attachment. An absent size or access time leaves that field unset, so
    // the tests can mix known and unknown values.
    auto sized = [&](int n, std::optional<std::int64_t> size, std::optional<std::string> access) {
        auto attachment = makeAttachment(uuid(n), uuid(1), AttachmentDownloadStatus::downloaded);
        attachment.sizeBytes = size;
        if (access)
            attachment.lastAccessedAt = instant(*access);
        return attachment;
    };
    store.saveAttachments({
        sized(11, 1000, "2024-05-02T00:00:00.000Z"),
        sized(12, std::nullopt, "2024-05-01T00:00:00.000Z"), sized(13, 3000000000, std::nullopt),
        makeAttachment(uuid(14), uuid(1)),  // pending: counts nothing
    });
    // 1000 + 3000000000. The unknown size adds nothing, and the total is beyond what 32 bits can
    // hold.
    EXPECT_EQ(store.totalDownloadedBytes(), 3000001000);
    // The one never accessed comes first, then the oldest access: 13, then 12 (1 May), then 11 (2
    // May).
    EXPECT_EQ(ids(store.fetchDownloadedByLastAccess()),
              (std::vector<Uuid>{uuid(13), uuid(12), uuid(11)}));
}

TEST_F(LocalTrackingOperationsTest, DownloadedBytesBeyondSixtyFourBitsFailInsteadOfWrapping) {
    storeItems({1});
    auto huge = [&](int n) {
        auto attachment = makeAttachment(uuid(n), uuid(1), AttachmentDownloadStatus::downloaded);
        // One such size still fits. Two add up to 2^64 - 2, about twice the largest signed 64-bit
        // value.
        attachment.sizeBytes = std::numeric_limits<std::int64_t>::max();
        return attachment;
    };
    store.saveAttachments({huge(11), huge(12)});
    // SQLite's sum() over integers raises an error on overflow, and the store passes it on, so a
    // caller never sees a wrapped, negative total.
    EXPECT_EQ(errorCodeOf([&] { store.totalDownloadedBytes(); }), SQLITE_ERROR);
}

TEST_F(LocalTrackingOperationsTest, DeleteAttachmentsRemovesRowsOnly) {
    storeItems({1});
    store.saveAttachments({makeAttachment(uuid(11), uuid(1)), makeAttachment(uuid(12), uuid(1)),
                           makeAttachment(uuid(13), uuid(1))});
    // The unknown id 99 does not keep the other two from being deleted.
    store.deleteAttachments({uuid(11), uuid(13), uuid(99)});
    EXPECT_EQ(ids(store.fetchAllAttachments()), std::vector<Uuid>{uuid(12)});
    // The item stays even when its attachments go.
    EXPECT_EQ(store.fetchContentItems(kOrg).size(), 1u);
}

TEST_F(LocalTrackingOperationsTest, UnreadableAttachmentRowsAreLeftOutOfEveryList) {
    storeItems({1});
    store.saveAttachments({makeAttachment(uuid(11), uuid(1)), makeAttachment(uuid(12), uuid(1))});
    // Only the row's own id is spoilt. It still belongs to item 1, so the queries below do match
    // it and must drop it when they read it.
    execute("UPDATE content_attachments SET id = 'x' WHERE id = '" + uuidText(uuid(12)) + "'");
    EXPECT_EQ(ids(store.fetchAllAttachments()), std::vector<Uuid>{uuid(11)});
    EXPECT_EQ(ids(store.fetchAttachments(uuid(1))), std::vector<Uuid>{uuid(11)});
    EXPECT_EQ(ids(store.fetchPendingDownloads(10)), std::vector<Uuid>{uuid(11)});
}

// ---- onboarding ----

TEST_F(LocalTrackingOperationsTest, OnboardingStateIsReplacedWholePerMember) {
    EXPECT_EQ(store.fetchOnboardingState(uuid(7)), std::nullopt);
    OnboardingInfo onboarding{.status = "active",
                              .currentStep = "invite",
                              .role = "owner",
                              .stepsCompleted = 1,
                              .stepsTotal = 4,
                              .postOnboardingInteractions = 0};
    store.saveOnboardingState(uuid(7), onboarding);
    // Clears a value that the first save stored. A save that skipped unset fields would leave
    // "invite" in place, and the comparison below would fail.
    onboarding.currentStep.reset();
    onboarding.status = "complete";
    onboarding.postOnboardingInteractions = 3;
    store.saveOnboardingState(uuid(7), onboarding);
    auto stored = store.fetchOnboardingState(uuid(7));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->toJson(), onboarding.toJson());
    // The state belongs to one member, so another member still has none.
    EXPECT_EQ(store.fetchOnboardingState(uuid(8)), std::nullopt);
}

}  // namespace
}  // namespace tessaline::core
