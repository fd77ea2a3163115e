/*
 * Exercises the store's operations for cursors, full syncs, change lists, items, spaces, folder
 * records, members and the type registry. A test usually writes through the store, then reads back
 * either with a fetch or with raw SQL on a second connection, which shows stored text and rows
 * that the fetches leave out. Full syncs are fed by the snapshot helper, and the organisation
 * passed beside it decides whose rows are replaced. Some tests open a second store on the same
 * path to see what reached the file. Where several results are compared, they are usually sorted
 * or searched by id first, so the order of a fetch is not tested.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "core/store/ColumnConversions.h"
#include "core/store/SQLiteLocalStore.h"
#include "platform/sqlite/DatabaseError.h"
#include "testing/support/Builders.h"
#include "testing/support/ErrorCodeOf.h"
#include "testing/support/StoreFixture.h"

namespace tessaline::core {
namespace {

using platform::DatabaseValue;
using platform::Uuid;
using testsupport::instant;
using testsupport::makeAttachment;
using testsupport::makeItem;
using testsupport::uuid;

// Two organisations, so that a test can show that an operation on one leaves the rows of the other
// alone.
const Uuid kOrgA = uuid(101);
const Uuid kOrgB = uuid(102);

// Returns the ids in ascending order. Expected lists must therefore be written in ascending order
// as well.
std::vector<Uuid> ids(const std::vector<ContentItem>& items) {
    std::vector<Uuid> out;
    for (const auto& item : items)
        out.push_back(item.id);
    std::sort(out.begin(), out.end());
    return out;
}

// Carries no organisation: that comes from the argument of the call that stores the space.
Space makeSpace(const Uuid& id, const std::string& name = "Growth") {
    return Space{.spaceType = "unit", .spaceId = id, .spaceName = name, .permission = "write"};
}

// The title serves as a marker that tells which of several versions of the same item was stored.
ContentItem titled(const Uuid& id, const std::string& title) {
    auto item = makeItem(id);
    item.title = title;
    return item;
}

// Content and spaces are set even when empty, so they count as lists that are present. A test of
// absent lists has to reset them, as FullSyncReplacesOnlyThisOrganisation does. Registry, member
// and onboarding are left unset for the tests that need them to fill in.
SyncStateResponse snapshot(std::vector<ContentItem> content, std::vector<Space> spaces = {}) {
    SyncStateResponse response{
        .mode = "full", .latestSeq = 10, .hasMore = false, .needsFullSync = false};
    response.content = std::move(content);
    response.spaces = std::move(spaces);
    return response;
}

// Inheriting the fixture lets the tests use store, path, connect, value and execute directly.
class SyncStateOperationsTest : public ::testing::Test, public testsupport::StoreFixture {};

TEST_F(SyncStateOperationsTest, CursorIsReplacedWholeWithoutComparison) {
    EXPECT_EQ(store.latestSeq(kOrgA), std::nullopt);
    store.saveSyncCursor(kOrgA, 42);
    EXPECT_EQ(store.latestSeq(kOrgA), 42);
    // Lower than the 42 already stored, and still it wins: the cursor can go backwards, so a
    // caller that must not lose ground has to compare for itself.
    store.saveSyncCursor(kOrgA, 7);
    EXPECT_EQ(store.latestSeq(kOrgA), 7);
    EXPECT_EQ(store.latestSeq(kOrgB), std::nullopt);
    // std::get throws if the column holds anything but text, so this also checks the storage type.
    auto syncedAt =
        std::get<std::string>(value("SELECT last_synced_at FROM sync_cursors").storage());
    EXPECT_TRUE(dateFromText(syncedAt)) << syncedAt;
}

// What other readers of the file (the MCP mode, an older build) see: the
// stored texts themselves, written through every operation that writes them.
TEST_F(SyncStateOperationsTest, StoredColumnsHoldTheFixedTextForms) {
    // The ids are written in lower case and contain letters, so that the change to upper case in
    // the stored text can be seen.
    auto id = [](const char* text) { return *Uuid::parse(text); };
    const Uuid org = id("abcdef01-2345-4678-9abc-def012345678");
    auto item = makeItem(id("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"),
                         id("fedcba98-7654-4321-abcd-ef0123456789"));
    item.assignedTo = id("0a0b0c0d-0e0f-4a1b-8c1d-1e1f2a2b2c2d");
    item.dueDate = instant("2024-01-02T03:04:05.678Z");
    // The keys are given out of order and one value has a slash, to show both traits of the stored
    // JSON: sorted keys and "/" written as "\/".
    item.metadata = Metadata{{"b", "docs/plan"}, {"a", AnyCodableValue::Array{1, 2.5, true}}};
    store.applyFullSync(snapshot({item}, {makeSpace(item.spaceId)}), org);
    store.saveAttachments({makeAttachment(id("dddddddd-eeee-4fff-8aaa-bbbbbbbbbbbb"), item.id)});

    // Works only for results that SQLite returns as text; another storage type makes std::get
    // throw. Joining columns in the SQL lets one comparison cover several of them, and a NULL
    // among them would make the whole result NULL.
    auto text = [&](const std::string& sql) { return std::get<std::string>(value(sql).storage()); };
    EXPECT_EQ(text("SELECT id || ' ' || space_id || ' ' || assigned_to || ' ' || org_id FROM "
                   "content_items"),
              "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D FEDCBA98-7654-4321-ABCD-EF0123456789 "
              "0A0B0C0D-0E0F-4A1B-8C1D-1E1F2A2B2C2D ABCDEF01-2345-4678-9ABC-DEF012345678");
    EXPECT_EQ(text("SELECT due_date || ' ' || updated_at FROM content_items"),
              "2024-01-02T03:04:05.678Z 2024-01-02T03:04:05.678Z");
    EXPECT_EQ(text("SELECT metadata FROM content_items"), R"({"a":[1,2.5,true],"b":"docs\/plan"})");
    EXPECT_EQ(text("SELECT space_id || ' ' || org_id FROM spaces"),
              "FEDCBA98-7654-4321-ABCD-EF0123456789 ABCDEF01-2345-4678-9ABC-DEF012345678");
    // syncedAt is declared DATETIME, which gives the column numeric affinity in SQLite. Text of
    // this form does not look like a number, so it is kept as text.
    EXPECT_EQ(text("SELECT id || ' ' || contentItemId || ' ' || downloadStatus || ' ' || syncedAt "
                   "FROM content_attachments"),
              "DDDDDDDD-EEEE-4FFF-8AAA-BBBBBBBBBBBB A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D pending "
              "2024-03-01T00:00:00.000Z");
    store.updateDownloadStatus(id("dddddddd-eeee-4fff-8aaa-bbbbbbbbbbbb"),
                               AttachmentDownloadStatus::downloaded);
    store.touchAttachment(id("dddddddd-eeee-4fff-8aaa-bbbbbbbbbbbb"));
    EXPECT_EQ(text("SELECT downloadStatus FROM content_attachments"), "downloaded");
    EXPECT_TRUE(dateFromText(text("SELECT lastAccessedAt FROM content_attachments")));
    // The length of a form such as "2024-01-02T03:04:05.678Z", so milliseconds and the closing Z
    // must both be there. The value itself is the time of the call and cannot be fixed in advance.
    EXPECT_EQ(text("SELECT lastAccessedAt FROM content_attachments").size(), 24u);

    // Lookups bind the same upper-case text, whatever case the caller's id had.
    EXPECT_EQ(store.fetchAttachments(item.id).size(), 1u);
    EXPECT_EQ(store.fetchContentItems(org).size(), 1u);
    // The cascade compares the attachment's contentItemId with the item's id byte by byte, so it
    // works because both columns were written in the same case.
    store.deleteContentItems({item.id});
    EXPECT_EQ(value("SELECT count(*) FROM content_attachments"), DatabaseValue(0));
}

// Dates anywhere in the years 0001-9999 are stored as their own text and read
// back as the same instant, to the millisecond the column holds.
TEST_F(SyncStateOperationsTest, DatesFromYearOneToNineThousandNineHundredNinetyNineRoundTrip) {
    // The texts sit at edges. 1677-09-21 and 2262-04-11 lie just outside what a signed 64-bit
    // count of nanoseconds from 1970 can hold, so a clock of that kind would overflow.
    // 1969-12-31T23:59:59.999Z is one millisecond before 1970, where the count is negative. The
    // others cover the first and last years and years written with leading zeros.
    const char* texts[] = {"0001-01-01T00:00:00.000Z", "0999-12-31T23:59:59.999Z",
                           "1677-09-21T00:12:43.145Z", "1969-12-31T23:59:59.999Z",
                           "2262-04-11T23:47:16.855Z", "2300-01-01T00:00:00.000Z",
                           "9999-12-31T00:00:00.000Z", "9999-12-31T23:59:59.999Z"};
    std::vector<ContentItem> items;
    int n = 0;
    for (const char* text : texts) {
        auto item = makeItem(uuid(++n));
        item.dueDate = instant(text);
        item.createdAt = instant(text);
        // The excess must be cut downwards, also before 1970. At one millisecond before 1970,
        // adding 999 microseconds leaves -1 microsecond: rounding down gives back .999Z, while
        // cutting towards zero would give 1970-01-01T00:00:00.000Z.
        item.updatedAt = instant(text) + std::chrono::microseconds{999};  // below the column's unit
        item.archivedAt = instant(text);
        items.push_back(item);
    }
    store.applyFullSync(snapshot(items), kOrgA);

    // Counting starts again so that each text meets the id it was given in the first loop.
    n = 0;
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const std::string id = uuidText(uuid(++n));
        EXPECT_EQ(value("SELECT due_date || ' ' || created_at || ' ' || updated_at || ' ' || "
                        "archived_at FROM content_items WHERE id = ?",
                        {id}),
                  DatabaseValue(std::string(text) + " " + text + " " + text + " " + text));
    }
    auto stored = store.fetchContentItems(kOrgA);
    ASSERT_EQ(stored.size(), items.size());
    for (const auto& item : items) {
        // Looked up by id, since the fetch need not return the items in the order they were
        // stored.
        auto found = std::find_if(stored.begin(), stored.end(),
                                  [&](const ContentItem& s) { return s.id == item.id; });
        ASSERT_NE(found, stored.end());
        SCOPED_TRACE(dateText(*item.dueDate));
        EXPECT_EQ(found->dueDate, item.dueDate);
        EXPECT_EQ(found->createdAt, item.createdAt);
        // Compared with the due date because the 999 microseconds added to updatedAt are not
        // stored.
        EXPECT_EQ(found->updatedAt, item.dueDate);
        EXPECT_EQ(found->archivedAt, item.archivedAt);
    }
}

// An upsert is given no organisation. For a row already stored it changes the contents and keeps
// the organisation; a new row gets NULL there.
TEST_F(SyncStateOperationsTest, UpsertKeepsAStoredOrganisationAndLeavesNewItemsWithoutOne) {
    store.applyFullSync(snapshot({titled(uuid(1), "old")}), kOrgA);
    store.upsertContentItems({titled(uuid(1), "uploaded"), titled(uuid(2), "new")});

    auto items = store.fetchContentItems(kOrgA);
    // Item 2 is stored, but without an organisation it appears in no organisation's fetch. It
    // therefore has to be looked up by SQL below.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, "uploaded");
    EXPECT_TRUE(
        value("SELECT org_id FROM content_items WHERE id = ?", {uuidText(uuid(2))}).isNull());
    EXPECT_TRUE(store.fetchContentItems(kOrgB).empty());

    // A later full sync adopts the organisation-less row.
    store.applyFullSync(snapshot({titled(uuid(1), "x"), titled(uuid(2), "y")}), kOrgA);
    EXPECT_EQ(store.fetchContentItems(kOrgA).size(), 2u);
}

// Separates two kinds of damage. A row whose id cannot be read is left out of the result, while an
// unreadable assigned_to merely comes back empty and the item is still returned.
TEST_F(SyncStateOperationsTest, FetchLeavesOutRowsWhoseIdentityDoesNotParse) {
    store.applyFullSync(snapshot({makeItem(uuid(1)), makeItem(uuid(2))}), kOrgA);
    execute("UPDATE content_items SET id = 'broken' WHERE id = '" + uuidText(uuid(1)) + "'");
    // The id is put in lower case to show that reading a row does not depend on the upper-case
    // form the store writes.
    execute("UPDATE content_items SET assigned_to = 'nobody', id = lower(id) WHERE id = '" +
            uuidText(uuid(2)) + "'");
    auto items = store.fetchContentItems(kOrgA);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, uuid(2));
    EXPECT_EQ(items[0].assignedTo, std::nullopt);
}

TEST_F(SyncStateOperationsTest, DeleteRemovesItemsWithTheirAttachmentsInOneStatement) {
    store.applyFullSync(snapshot({makeItem(uuid(1)), makeItem(uuid(2)), makeItem(uuid(3))}), kOrgA);
    store.saveAttachments({makeAttachment(uuid(11), uuid(1)), makeAttachment(uuid(13), uuid(3))});
    // Item 99 was never stored; an unknown id in the list is passed over and does not fail the
    // call.
    store.deleteContentItems({uuid(1), uuid(3), uuid(99)});
    EXPECT_EQ(ids(store.fetchContentItems(kOrgA)), std::vector<Uuid>{uuid(2)});
    // Attachments 11 and 13 were not named in the call. They go with items 1 and 3 through the
    // foreign key's cascade.
    EXPECT_TRUE(store.fetchAllAttachments().empty());
}

// The base of an item's file is replaced by the next one recorded, belongs to
// the organisation of its item, outlives the connection and goes with its item.
TEST_F(SyncStateOperationsTest, FileBasesAreReplacedAndGoWithTheirItem) {
    store.applyFullSync(snapshot({makeItem(uuid(1)), makeItem(uuid(2)), makeItem(uuid(3))}), kOrgA);
    store.applyFullSync(snapshot({makeItem(uuid(9))}), kOrgB);
    // Takes the store through its interface, so that the same helper serves both the fixture's
    // store and the reopened one.
    auto bases = [](LocalStoreProtocol& from, const Uuid& org) {
        auto found = from.fetchFileBases(org);
        std::sort(found.begin(), found.end(),
                  [](const FileBase& a, const FileBase& b) { return a.id < b.id; });
        return found;
    };

    // One batch may mix items of several organisations, as the call takes none. The file_bases
    // table has no organisation column either, so a base belongs to whichever organisation its
    // item's row names.
    store.recordFileBases({{uuid(1), "a"}, {uuid(2), "b"}, {uuid(3), "c"}, {uuid(9), "z"}});
    store.recordFileBases({{uuid(1), "a2"}});
    EXPECT_EQ(bases(store, kOrgA),
              (std::vector<FileBase>{{uuid(1), "a2"}, {uuid(2), "b"}, {uuid(3), "c"}}));
    EXPECT_EQ(bases(store, kOrgB), (std::vector<FileBase>{{uuid(9), "z"}}));

    // Item 2 is deleted here and listed again by the sync that follows. Its old base must not come
    // back with it, or the new row would be judged by a hash from before the deletion.
    store.deleteContentItems({uuid(2)});
    // No longer listed by the cloud: the row and its base go.
    store.applyFullSync(snapshot({makeItem(uuid(1)), makeItem(uuid(2))}), kOrgA);
    // Opened while the fixture's store is still open on the same file, so what it reads must
    // already have been committed.
    SQLiteLocalStore reopened(path());
    EXPECT_EQ(bases(reopened, kOrgA), (std::vector<FileBase>{{uuid(1), "a2"}}));
    // Counted by SQL because the fetch goes by the item's organisation: a base left behind by item
    // 3, which no longer has a row, would not show in it.
    EXPECT_EQ(value("SELECT count(*) FROM file_bases WHERE id IN (?, ?)",
                    {uuidText(uuid(2)), uuidText(uuid(3))}),
              DatabaseValue(std::int64_t{0}));
}

// An item's last accepted upload replaces the one before, belongs to the
// organisation of its item, outlives the connection and goes with its item.
TEST_F(SyncStateOperationsTest, SentUploadsAreReplacedAndGoWithTheirItem) {
    // Three items in one organisation and one in another, so that replacing, deleting and dropping
    // from the list can each be seen on an item of its own, with one left over as a control.
    store.applyFullSync(snapshot({makeItem(uuid(1)), makeItem(uuid(2)), makeItem(uuid(3))}), kOrgA);
    store.applyFullSync(snapshot({makeItem(uuid(9))}), kOrgB);
    auto sent = [](LocalStoreProtocol& from, const Uuid& org) {
        auto found = from.fetchSentUploads(org);
        std::sort(found.begin(), found.end(),
                  [](const SentUpload& a, const SentUpload& b) { return a.id < b.id; });
        return found;
    };

    store.recordSentUploads({{uuid(1), "a", "/w/a.md", 1, 2},
                             {uuid(2), "b", "/w/b.md", 3, 4},
                             {uuid(3), "c", "/w/c.md", 1, 2},
                             {uuid(9), "z", "/w/z.md", 1, 2}});
    // Hash, path and both versions all differ from the first record, so a replacement that kept
    // part of the old one would show.
    store.recordSentUploads({{uuid(1), "a2", "/w/open/a.md", 2, 3}});
    EXPECT_EQ(sent(store, kOrgA), (std::vector<SentUpload>{{uuid(1), "a2", "/w/open/a.md", 2, 3},
                                                           {uuid(2), "b", "/w/b.md", 3, 4},
                                                           {uuid(3), "c", "/w/c.md", 1, 2}}));
    EXPECT_EQ(sent(store, kOrgB), (std::vector<SentUpload>{{uuid(9), "z", "/w/z.md", 1, 2}}));

    store.deleteContentItems({uuid(2)});
    // No longer listed by the cloud: the row and its upload go.
    store.applyFullSync(snapshot({makeItem(uuid(1)), makeItem(uuid(2))}), kOrgA);
    SQLiteLocalStore reopened(path());
    EXPECT_EQ(sent(reopened, kOrgA),
              (std::vector<SentUpload>{{uuid(1), "a2", "/w/open/a.md", 2, 3}}));
    // Looks past the fetch at the table itself. Item 2 has a row again after the sync and item 3
    // has none, and neither may have kept an upload.
    EXPECT_EQ(value("SELECT count(*) FROM sent_uploads WHERE id IN (?, ?)",
                    {uuidText(uuid(2)), uuidText(uuid(3))}),
              DatabaseValue(std::int64_t{0}));
}

// A space's folder stays recorded when the space is no longer listed, a
// space's own new record replaces its old one, and a folder another space of
// the organisation holds is never recorded for a second.
TEST_F(SyncStateOperationsTest, SpaceFoldersAreKeptPerSpaceAndNeverShared) {
    // Only space 901 is listed by the cloud. The folder records made below for 902 and 903 need no
    // space row.
    store.applyFullSync(snapshot({}, {makeSpace(uuid(901), "Design")}), kOrgA);
    // "design" appears twice without conflict because a folder is unique per organisation and
    // space type: once for a unit, once for a project.
    store.recordSpaceFolders({{"unit", uuid(901), "Design", "design"},
                              {"unit", uuid(902), "design", "design-00000000"},
                              {"project", uuid(903), "Design", "design"}},
                             kOrgA);
    store.recordSpaceFolders({{"unit", uuid(904), "Design", "design"}}, kOrgB);
    // The sync empties the organisation's spaces but must not touch the folder records.
    store.applyFullSync(snapshot({}, {}), kOrgA);
    // Space 902 gives up "design-00000000" for "product". Space 905 asks for "design", which unit
    // 901 still holds although it is no longer listed, so that record is passed over without
    // failing the call, and the other one in the batch is still made.
    store.recordSpaceFolders(
        {{"unit", uuid(902), "Product", "product"}, {"unit", uuid(905), "design", "design"}},
        kOrgA);

    SQLiteLocalStore reopened(path());
    auto folders = reopened.fetchSpaceFolders(kOrgA);
    std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
        return std::tie(a.spaceType, a.spaceId) < std::tie(b.spaceType, b.spaceId);
    });
    // Three records remain: 901 and 903 as first recorded and 902 with its new folder. 905 is
    // missing.
    EXPECT_EQ(folders, (std::vector<SpaceFolderRecord>{{"project", uuid(903), "Design", "design"},
                                                       {"unit", uuid(901), "Design", "design"},
                                                       {"unit", uuid(902), "Product", "product"}}));
    EXPECT_EQ(reopened.fetchSpaceFolders(kOrgB),
              (std::vector<SpaceFolderRecord>{{"unit", uuid(904), "Design", "design"}}));
}

// A record of a folder on its way from another keeps where it comes from,
// and the stored space takes the name the folder was given for, so that
// whoever names the stored spaces before the cloud's list is stored finds
// the folder the files go to.
TEST_F(SyncStateOperationsTest, AFolderOnItsWayKeepsWhereItComesFromAndNamesTheStoredSpace) {
    store.applyFullSync(snapshot({}, {makeSpace(uuid(901), "Research")}), kOrgA);
    store.recordSpaceFolders({{"unit", uuid(901), "Research", "research"}}, kOrgA);
    // The fifth value is the folder the files are still coming from. The records before this one
    // had none.
    store.recordSpaceFolders({{"unit", uuid(901), "Discovery", "discovery", "units/research"}},
                             kOrgA);

    SQLiteLocalStore reopened(path());
    EXPECT_EQ(reopened.fetchSpaceFolders(kOrgA),
              (std::vector<SpaceFolderRecord>{
                  {"unit", uuid(901), "Discovery", "discovery", "units/research"}}));
    ASSERT_EQ(reopened.fetchSpaces(kOrgA).size(), 1u);
    // The name changed from "Research" without another sync: recording the folder updated the
    // space's row.
    EXPECT_EQ(reopened.fetchSpaces(kOrgA)[0].spaceName, "Discovery");
}

// A space has one record whatever its type: a record of another type
// replaces the old one, leaves the old type's folder free for another space,
// and types the stored space as its folder was given, so that naming the
// stored spaces before the cloud's list is stored moves nothing back. Of two
// records of one batch for one space, the first is made.
TEST_F(SyncStateOperationsTest, ASpaceOfAnotherTypeNowKeepsOneRecordAndTypesTheStoredSpace) {
    // The space starts as a unit, the type makeSpace gives it, so the change to "project" below
    // can only come from the folder records.
    store.applyFullSync(snapshot({}, {makeSpace(uuid(901), "Research")}), kOrgA);
    store.recordSpaceFolders({{"unit", uuid(901), "Research", "research"}}, kOrgA);
    // Two records for the same space in one call. The first, as a project, is made and the one as
    // a team is dropped, so order within the batch matters.
    store.recordSpaceFolders({{"project", uuid(901), "Research", "research", "units/research"},
                              {"team", uuid(901), "Research", "research", "units/research"}},
                             kOrgA);
    // Unit 906 can take "research" only because the unit record of 901 is gone. The unique index
    // on organisation, type and folder would otherwise stand in the way.
    store.recordSpaceFolders({{"unit", uuid(906), "Research", "research"}}, kOrgA);

    SQLiteLocalStore reopened(path());
    auto folders = reopened.fetchSpaceFolders(kOrgA);
    std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
        return std::tie(a.spaceType, a.spaceId) < std::tie(b.spaceType, b.spaceId);
    });
    EXPECT_EQ(folders, (std::vector<SpaceFolderRecord>{
                           {"project", uuid(901), "Research", "research", "units/research"},
                           {"unit", uuid(906), "Research", "research"}}));
    ASSERT_EQ(reopened.fetchSpaces(kOrgA).size(), 1u);
    EXPECT_EQ(reopened.fetchSpaces(kOrgA)[0].spaceType, "project");
    // Only the type was taken from the folder record; the permission is still the one from the
    // sync.
    EXPECT_EQ(reopened.fetchSpaces(kOrgA)[0].permission, "write");
}

// A finished move of the organisation's folder takes the paths recorded
// below the old folder along, and only those: a sibling whose name merely
// begins alike stays, and an entry already recorded at the new path is kept.
TEST_F(SyncStateOperationsTest, OrganizationFolderMoveTakesItsRecordedPathsAlong) {
    // The second value is the organisation's folder now and the third the one it is moving from,
    // so this records a move that has begun but not finished.
    store.recordOrganizationFolder({kOrgA, "core-crew", "core-team"});
    store.recordOrganizationFolder({kOrgB, "other", std::nullopt});
    // Four cases follow: A lies below the old folder and moves; B lies in a folder whose name only
    // starts the same and stays; C is recorded at both the old and the new path; D is a deletion
    // record, which has to move as well.
    store.markDirty("/ws/core-team/units/a/content/A.md", "modified");
    store.markDirty("/ws/core-team-notes/B.md", "created");
    store.markDirty("/ws/core-team/units/a/content/C.md", "created");
    store.markDirty("/ws/core-crew/units/a/content/C.md", "modified");
    store.recordDeletedContent("/ws/core-team/units/a/content/D.md", uuid(4), 3);

    // Takes the full old and new paths, since the recorded entries hold full paths while the
    // organisation's record holds folder names.
    store.finishOrganizationFolderMove(kOrgA, "/ws/core-team", "/ws/core-crew");

    SQLiteLocalStore reopened(path());
    std::map<std::string, std::string> dirty;
    for (const DirtyFile& entry : reopened.fetchDirtyFiles())
        dirty[entry.path] = entry.changeType;
    // Four entries were marked and three remain. C exists once, with "modified" from the new path;
    // the "created" recorded at the old path is gone.
    EXPECT_EQ(dirty, (std::map<std::string, std::string>{
                         {"/ws/core-crew/units/a/content/A.md", "modified"},
                         {"/ws/core-crew/units/a/content/C.md", "modified"},
                         {"/ws/core-team-notes/B.md", "created"}}));
    EXPECT_EQ(reopened.deletedContent("/ws/core-crew/units/a/content/D.md"),
              (DeletedContent{uuid(4), 3}));
    EXPECT_EQ(reopened.deletedContent("/ws/core-team/units/a/content/D.md"), std::nullopt);
    auto records = reopened.fetchOrganizationFolders();
    std::sort(records.begin(), records.end(),
              [](const auto& a, const auto& b) { return a.folder < b.folder; });
    // The finished move cleared the folder it came from. The other organisation's record is as it
    // was.
    EXPECT_EQ(records, (std::vector<OrganizationFolderRecord>{{kOrgA, "core-crew", std::nullopt},
                                                              {kOrgB, "other", std::nullopt}}));
}

TEST_F(SyncStateOperationsTest, EmptyListsOpenNoTransaction) {
    // While another connection holds the write lock, anything that began a
    // write transaction would wait and then fail.
    auto other = connect();
    // IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first write
    // and hold nothing yet.
    other.executeScript("BEGIN IMMEDIATE TRANSACTION");
    auto started = std::chrono::steady_clock::now();
    store.deleteContentItems({});
    store.upsertContentItems({});
    // The types are written out because clearDirtyFiles has two overloads and a bare pair of
    // braces would fit both.
    store.clearDirtyFiles(std::vector<std::string>{});
    store.clearDirtyFiles(std::vector<DirtyFile>{});
    store.deleteAttachments({});
    store.saveAttachments({});
    store.recordSentUploads({});
    // Two things are checked: that no call threw, which would already have ended the test, and
    // that none spent time waiting for the lock.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{1});
    other.executeScript("ROLLBACK TRANSACTION");
}

TEST_F(SyncStateOperationsTest, FullSyncReplacesOnlyThisOrganisation) {
    store.applyFullSync(snapshot({makeItem(uuid(1))}, {makeSpace(uuid(901))}), kOrgA);
    store.applyFullSync(snapshot({makeItem(uuid(2))}, {makeSpace(uuid(902))}), kOrgB);

    // A reply whose lists are absent altogether must act like one with empty lists: the
    // organisation's items and spaces are cleared.
    auto empty = snapshot({});
    empty.content.reset();
    empty.spaces.reset();
    store.applyFullSync(empty, kOrgA);

    EXPECT_TRUE(store.fetchContentItems(kOrgA).empty());
    EXPECT_TRUE(store.fetchSpaces(kOrgA).empty());
    EXPECT_EQ(ids(store.fetchContentItems(kOrgB)), std::vector<Uuid>{uuid(2)});
    EXPECT_EQ(store.fetchSpaces(kOrgB).size(), 1u);
    // The result is grouped by organisation, and one without spaces gets no group. Only
    // organisation B is left here.
    auto all = store.fetchAllSpaces();
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(all[0].spaces.size(), 1u);
    EXPECT_EQ(all[0].spaces[0].spaceId, uuid(902));
}

TEST_F(SyncStateOperationsTest, FullSyncStoresEveryListedItemLaterDuplicateWinning) {
    // Stored under organisation B first, so that the later sync of A, which lists the same item,
    // has to take it over.
    store.applyFullSync(snapshot({makeItem(uuid(5))}), kOrgB);
    auto archived = titled(uuid(2), "archived");
    archived.archivedAt = instant("2024-06-01T00:00:00.000Z");
    // Space 999 is not among the reply's spaces: the store checks no reference.
    auto elsewhere = makeItem(uuid(3), uuid(999));
    // Item 1 is listed twice with different titles, which must neither fail on the primary key nor
    // store two rows. The five entries leave four items.
    store.applyFullSync(snapshot({titled(uuid(1), "first"), archived, elsewhere,
                                  titled(uuid(1), "second"), makeItem(uuid(5))},
                                 {makeSpace(uuid(900))}),
                        kOrgA);
    auto items = store.fetchContentItems(kOrgA);
    EXPECT_EQ(ids(items), (std::vector<Uuid>{uuid(1), uuid(2), uuid(3), uuid(5)}));
    for (const auto& item : items) {
        if (item.id == uuid(1)) {
            EXPECT_EQ(item.title, "second");
        }
        if (item.id == uuid(2)) {
            EXPECT_EQ(item.archivedAt, archived.archivedAt);
        }
    }
    // Item 5 moved from organisation B to A.
    EXPECT_TRUE(store.fetchContentItems(kOrgB).empty());
}

TEST_F(SyncStateOperationsTest, FullSyncKeepsAttachmentStateOfItemsStillListed) {
    store.applyFullSync(snapshot({makeItem(uuid(1)), makeItem(uuid(2))}), kOrgA);
    // A download state and a local file name exist only on this side, so a sync that lost them
    // could not restore them from the reply.
    auto downloaded = makeAttachment(uuid(11), uuid(1), AttachmentDownloadStatus::downloaded);
    downloaded.localFilename = "plan.pdf";
    store.saveAttachments({downloaded, makeAttachment(uuid(12), uuid(2))});

    auto changed = titled(uuid(1), "renamed");
    changed.version = 2;
    // Item 1's row has to be updated in place. Deleting and inserting it again, which SQLite's
    // REPLACE also does, would set off the cascade and remove attachment 11. Item 2 is no longer
    // listed, so attachment 12 does go.
    store.applyFullSync(snapshot({changed}), kOrgA);

    auto attachments = store.fetchAllAttachments();
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_EQ(attachments[0].id, uuid(11));
    EXPECT_EQ(attachments[0].downloadStatus, AttachmentDownloadStatus::downloaded);
    EXPECT_EQ(attachments[0].localFilename, "plan.pdf");
    auto items = store.fetchContentItems(kOrgA);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, "renamed");
    EXPECT_EQ(items[0].version, 2);
}

// Within a registry an absent list means "unchanged", while a list that is present but empty means
// "none". This differs from the items and spaces of a full sync, where an absent list clears too.
TEST_F(SyncStateOperationsTest, FullSyncRegistryListsReplaceOnlyWhenPresent) {
    ContentTypeDefinition task{.typeKey = "task", .typeCode = "TSK", .displayName = "Task"};
    CapabilityDefinition agent{.capType = "agent", .slug = "helper", .displayName = "Helper"};
    auto full = snapshot({});
    full.registry =
        RegistryData{.contentTypes = std::vector{task}, .capabilities = std::vector{agent}};
    store.applyFullSync(full, kOrgA);
    ASSERT_EQ(store.fetchContentTypes().size(), 1u);
    ASSERT_EQ(store.fetchCapabilities().size(), 1u);

    store.applyFullSync(snapshot({}), kOrgA);  // no registry: both kept
    EXPECT_EQ(store.fetchContentTypes().size(), 1u);
    EXPECT_EQ(store.fetchCapabilities().size(), 1u);

    auto partial = snapshot({});
    // Content types are present and empty, capabilities are absent: the first are cleared and the
    // second kept.
    partial.registry = RegistryData{.contentTypes = std::vector<ContentTypeDefinition>{}};
    store.applyFullSync(partial, kOrgB);  // any organisation's registry is the one registry
    EXPECT_TRUE(store.fetchContentTypes().empty());
    auto capabilities = store.fetchCapabilities();
    ASSERT_EQ(capabilities.size(), 1u);
    EXPECT_EQ(capabilities[0].slug, "helper");
    // The capability came without these two values. They read back as active and 0, the same
    // values the table has as its defaults.
    EXPECT_EQ(capabilities[0].isActive, true);
    EXPECT_EQ(capabilities[0].sortOrder, 0);
}

TEST_F(SyncStateOperationsTest, CapabilitiesReadBackAsStored) {
    // Every field is filled, with values unlike the defaults. The space id is deliberately not a
    // UUID, because the column holds plain text and must return it unchanged.
    CapabilityDefinition full{.capType = "workflow",
                              .slug = "weekly-review",
                              .displayName = "Weekly review",
                              .description = "Every Friday",
                              .definition = "steps:\n  - collect",
                              .isActive = false,
                              .sortOrder = 3,
                              .spaceType = "unit",
                              .spaceId = "not-a-uuid-and-kept"};
    CapabilityDefinition bare{.capType = "agent", .slug = "helper", .displayName = "Helper"};
    auto reply = snapshot({});
    reply.registry = RegistryData{.capabilities = std::vector{full, bare}};
    store.applyFullSync(reply, kOrgA);

    auto stored = store.fetchCapabilities();
    ASSERT_EQ(stored.size(), 2u);
    // "agent" sorts before "workflow", so the bare capability is at index 0 and the full one at
    // index 1.
    std::sort(stored.begin(), stored.end(),
              [](const auto& a, const auto& b) { return a.capType < b.capType; });
    // Comparing the JSON forms checks all the fields that appear in them in one step.
    EXPECT_EQ(stored[1].toJson(), full.toJson());
    // What was absent comes back filled in, so the expected value has to be adjusted before the
    // comparison.
    bare.isActive = true;
    bare.sortOrder = 0;
    EXPECT_EQ(stored[0].toJson(), bare.toJson());
    EXPECT_EQ(value("SELECT is_active FROM capabilities WHERE slug = 'weekly-review'"),
              DatabaseValue(0));
}

TEST_F(SyncStateOperationsTest, FullSyncMemberAndOnboarding) {
    // The member names organisation B but is synced under A, to tell which of the two is stored.
    // It has no display name, which the two ways of storing a member treat differently.
    OrgMember member{.id = uuid(7),
                     .userId = uuid(8),
                     .orgId = kOrgB,
                     .role = "owner",
                     .username = "ada",
                     .title = "CEO",
                     .scopeCode = "ADA"};
    OnboardingInfo onboarding{.status = "active",
                              .role = "owner",
                              .stepsCompleted = 2,
                              .stepsTotal = 5,
                              .postOnboardingInteractions = 0};

    // Onboarding rows are keyed by member, so without a member in the reply there is no key to
    // store the state under and it is dropped.
    auto withoutMember = snapshot({});
    withoutMember.onboarding = onboarding;
    store.applyFullSync(withoutMember, kOrgA);
    EXPECT_EQ(value("SELECT count(*) FROM onboarding_state"), DatabaseValue(0));
    EXPECT_EQ(store.fetchCurrentMember(kOrgA, uuid(8)), std::nullopt);

    auto withMember = withoutMember;
    withMember.member = member;
    store.applyFullSync(withMember, kOrgA);
    auto current = store.fetchCurrentMember(kOrgA, uuid(8));
    ASSERT_TRUE(current);
    EXPECT_EQ(current->id, uuid(7));
    EXPECT_EQ(current->orgId, kOrgA);  // the sync's organisation, not the member's own
    EXPECT_EQ(current->userId, uuid(8));
    // A full sync puts the username in place of a missing display name.
    EXPECT_EQ(current->displayName, "ada");
    EXPECT_EQ(current->title, "CEO");
    EXPECT_EQ(current->isActive, true);
    auto stored = store.fetchOnboardingState(uuid(7));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->stepsTotal, 5);

    // The same member from a member list: display name stays empty.
    store.saveMembers({member});
    EXPECT_TRUE(value("SELECT display_name FROM members").isNull());
    EXPECT_EQ(value("SELECT user_id FROM members"), DatabaseValue(uuidText(uuid(8))));
    EXPECT_EQ(store.fetchCurrentMember(kOrgB, uuid(8))->displayName, std::nullopt);
    EXPECT_EQ(store.fetchCurrentMember(kOrgB, uuid(8))->title, "CEO");
    // A number the store does not write itself. It reads as not active, so a value other than zero
    // is not enough to count as true.
    execute("UPDATE members SET is_active = 2");
    EXPECT_EQ(store.fetchCurrentMember(kOrgB, uuid(8))->isActive, false);
}

// Two accounts of one organisation sign in here one after the other: each
// sync stores its own member row and none is removed. The current member is
// the signed-in user's row, whichever was stored first.
TEST_F(SyncStateOperationsTest, TheCurrentMemberIsTheSignedInUsersRow) {
    // The organisation is left out because the sync supplies it.
    auto memberOf = [](int id, int user, const char* name) {
        return OrgMember{.id = uuid(id),
                         .userId = uuid(user),
                         .role = "member",
                         .username = name,
                         .scopeCode = "X"};
    };
    auto reply = snapshot({});
    reply.member = memberOf(20, 21, "ada");
    store.applyFullSync(reply, kOrgA);
    // While the user is not known, the one row stored is the member.
    EXPECT_EQ(store.fetchCurrentMember(kOrgA, std::nullopt)->username, "ada");

    reply.member = memberOf(30, 31, "grace");
    store.applyFullSync(reply, kOrgA);
    reply.member = memberOf(40, 41, "other organisation");
    store.applyFullSync(reply, kOrgB);

    // User 41 is stored, but under organisation B, and 99 is stored nowhere. For both, the answer
    // in organisation A is nobody, not one of the rows that happen to be there.
    const std::pair<int, std::optional<std::string>> cases[] = {
        {31, "grace"}, {21, "ada"}, {41, std::nullopt}, {99, std::nullopt}};
    for (const auto& [user, name] : cases) {
        std::optional<OrgMember> current = store.fetchCurrentMember(kOrgA, uuid(user));
        // The names are wrapped in optionals so that "no member" can be compared in the same way
        // as a name.
        EXPECT_EQ(current ? std::optional(current->username) : std::nullopt, name) << user;
    }
    // Two rows and no known user: nobody is taken for the member.
    EXPECT_EQ(store.fetchCurrentMember(kOrgA, std::nullopt), std::nullopt);
}

TEST_F(SyncStateOperationsTest, AFailingStatementLeavesThePreviousStateWhole) {
    store.applyFullSync(snapshot({makeItem(uuid(1))}, {makeSpace(uuid(901))}), kOrgA);
    // A trigger makes one chosen insert fail inside SQLite, after the call has passed every check
    // made before writing. ABORT undoes only the failing statement, so going back to the earlier
    // state depends on the store's own transaction.
    execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON content_items WHEN NEW.title = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    std::vector<ContentItem> content;
    // Nine good items stand before the failing one, so that there is earlier work in the call to
    // be undone.
    for (int n = 10; n < 19; ++n)
        content.push_back(makeItem(uuid(n)));
    content.push_back(titled(uuid(19), "boom"));
    EXPECT_THROW(store.applyFullSync(snapshot(content, {makeSpace(uuid(902))}), kOrgA),
                 platform::DatabaseError);
    // Not only are the new items absent: item 1 and space 901, which this sync would have removed,
    // are still there.
    EXPECT_EQ(ids(store.fetchContentItems(kOrgA)), std::vector<Uuid>{uuid(1)});
    ASSERT_EQ(store.fetchSpaces(kOrgA).size(), 1u);
    EXPECT_EQ(store.fetchSpaces(kOrgA)[0].spaceId, uuid(901));
}

TEST_F(SyncStateOperationsTest, NonFiniteMetadataFailsTheCallAndChangesNothing) {
    store.applyFullSync(snapshot({makeItem(uuid(1))}), kOrgA);
    auto bad = makeItem(uuid(2));
    // JSON has no form for NaN, so this metadata cannot be written as text.
    bad.metadata = Metadata{{"ratio", std::nan("")}};
    // The good item 3 stands before the bad one and must not be stored either.
    EXPECT_THROW(store.applyFullSync(snapshot({makeItem(uuid(3)), bad}), kOrgA),
                 platform::EncodingError);
    EXPECT_THROW(store.upsertContentItems({makeItem(uuid(3)), bad}), platform::EncodingError);
    EXPECT_EQ(ids(store.fetchContentItems(kOrgA)), std::vector<Uuid>{uuid(1)});
    // Counts the whole table, because an item stored by the failed upsert would have no
    // organisation and so would not show in the fetch above.
    EXPECT_EQ(value("SELECT count(*) FROM content_items"), DatabaseValue(1));
}

TEST_F(SyncStateOperationsTest, ApplyChangesSavesOnlyItemsNamedByAcceptedChanges) {
    store.applyFullSync(snapshot({titled(uuid(1), "in A")}), kOrgA);
    // The sequence number and space are the same for every entry; the test varies only the
    // operation and the item.
    auto change = [](const std::string& operation, const Uuid& item) {
        return ChangeLogEntry{.seq = 1,
                              .operation = operation,
                              .itemId = item,
                              .spaceType = "unit",
                              .spaceId = uuid(900)};
    };
    auto archived = titled(uuid(1), "archived in A");
    archived.archivedAt = instant("2024-07-01T00:00:00.000Z");
    // Each item stands for one case, traced through the changes below: 1 is archived and 2
    // created, so both are saved, 2 with its later duplicate. 3 is named by a delete, 4 by
    // "Update", whose capital letter makes it an unaccepted operation, and 5 by no change at all,
    // so none of these is saved. Change 6 names an item that is not in the list and has no effect.
    std::vector<ContentItem> items = {
        archived,
        titled(uuid(2), "created"),
        titled(uuid(3), "deleted"),
        titled(uuid(4), "Update"),
        titled(uuid(5), "unnamed"),
        titled(uuid(2), "created later"),
    };
    // Applied for organisation B, although item 1 is already stored under A.
    store.applyChanges(
        {change("archive", uuid(1)), change("create", uuid(2)), change("delete", uuid(3)),
         change("Update", uuid(4)), change("update", uuid(6))},
        items, kOrgB);

    auto inA = store.fetchContentItems(kOrgA);
    ASSERT_EQ(inA.size(), 1u);  // a stored row keeps its organisation
    EXPECT_EQ(inA[0].archivedAt, archived.archivedAt);
    auto inB = store.fetchContentItems(kOrgB);
    ASSERT_EQ(inB.size(), 1u);
    EXPECT_EQ(inB[0].title, "created later");
    // Counts all rows, so that a wrongly saved item would be noticed even if it had no
    // organisation.
    EXPECT_EQ(value("SELECT count(*) FROM content_items"), DatabaseValue(2));

    // Without an organisation the new row is stored with NULL, as an upsert does.
    store.applyChanges({change("insert", uuid(7))}, {makeItem(uuid(7))}, std::nullopt);
    EXPECT_TRUE(
        value("SELECT org_id FROM content_items WHERE id = ?", {uuidText(uuid(7))}).isNull());
    store.applyChanges({change("move", uuid(7))}, {}, kOrgA);  // no items: nothing saved
    EXPECT_TRUE(
        value("SELECT org_id FROM content_items WHERE id = ?", {uuidText(uuid(7))}).isNull());
}

// Replacing the list of one organisation leaves the other's rows alone, except for a space that
// appears in the new list. The table's key is space type and id without the organisation, so a
// space can belong to just one.
TEST_F(SyncStateOperationsTest, ReplaceSpacesWithinOneOrganisation) {
    store.replaceSpaces({makeSpace(uuid(901)), makeSpace(uuid(902))}, kOrgA);
    store.replaceSpaces({makeSpace(uuid(903))}, kOrgB);
    // The same space pair under another organisation moves to it.
    store.replaceSpaces({makeSpace(uuid(902), "Moved")}, kOrgB);
    // Space 903 was in B's earlier list but not in the new one, so only 902 is left. Organisation
    // A keeps 901.
    auto spaces = store.fetchSpaces(kOrgB);
    ASSERT_EQ(spaces.size(), 1u);
    EXPECT_EQ(spaces[0].spaceName, "Moved");
    // The spaces table has no column for this field, so it cannot be read back.
    EXPECT_EQ(spaces[0].isRoot, std::nullopt);
    ASSERT_EQ(store.fetchSpaces(kOrgA).size(), 1u);

    // The values follow the column order of the table. The id cannot be parsed, so the row is
    // stored but the fetch leaves it out and still returns one space.
    execute("INSERT INTO spaces VALUES ('unit', 'bad', 'Bad', 'read', NULL, NULL, '" +
            uuidText(kOrgA) + "')");
    EXPECT_EQ(store.fetchSpaces(kOrgA).size(), 1u);
    store.replaceSpaces({}, kOrgA);
    EXPECT_TRUE(store.fetchSpaces(kOrgA).empty());
    EXPECT_EQ(store.fetchSpaces(kOrgB).size(), 1u);
}

// Shows which parts of a type survive storage, that each call replaces the whole list, and how a
// damaged column is read.
TEST_F(SyncStateOperationsTest, ContentTypesReplacedAndReadBack) {
    ContentTypeDefinition task{.typeKey = "task", .typeCode = "TSK", .displayName = "Task"};
    task.icon = "checkmark";
    task.schema = AnyCodableValue(AnyCodableValue::Object{{"path", "a/b"}});
    task.statuses = std::vector<std::string>{"todo", "done"};
    // An empty list is not the same as an absent one: it must come back as a list with nothing in
    // it.
    task.groups = std::vector<std::string>{};
    // Set although the content_types table has no column for it; below it reads back as absent.
    task.fieldDefinitions = AnyCodableValue(AnyCodableValue::Array{});
    ContentTypeDefinition goal{.typeKey = "goal", .typeCode = "GOL", .displayName = "Goal"};
    store.replaceContentTypes({task, goal});
    // The second list lacks "goal", which must disappear without being named.
    store.replaceContentTypes({task});

    auto types = store.fetchContentTypes();
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0].icon, "checkmark");
    EXPECT_EQ(types[0].schema, task.schema);
    EXPECT_EQ(types[0].statuses, task.statuses);
    EXPECT_EQ(types[0].groups, std::vector<std::string>{});
    EXPECT_EQ(types[0].fieldDefinitions, std::nullopt);
    EXPECT_EQ(value("SELECT schema FROM content_types"), DatabaseValue(R"({"path":"a\/b"})"));

    // Plain text where a JSON list is expected. Just this field becomes absent; the type is still
    // returned and its other list is intact.
    execute("UPDATE content_types SET statuses = 'todo'");
    types = store.fetchContentTypes();
    EXPECT_EQ(types[0].statuses, std::nullopt);
    EXPECT_EQ(types[0].groups, std::vector<std::string>{});

    store.replaceContentTypes({});
    EXPECT_TRUE(store.fetchContentTypes().empty());
}

// A schema that has no JSON form must be refused before anything is lost, since the call replaces
// the whole registry.
TEST_F(SyncStateOperationsTest, ANonFiniteSchemaIsRefusedAndTheRegistryKept) {
    ContentTypeDefinition task{.typeKey = "task", .typeCode = "TSK", .displayName = "Task"};
    store.replaceContentTypes({task});
    ContentTypeDefinition bad{.typeKey = "goal", .typeCode = "GOL", .displayName = "Goal"};
    // The NaN is placed inside a list within an object, so that the error has to give a path to
    // it.
    bad.schema = AnyCodableValue(
        AnyCodableValue::Object{{"limits", AnyCodableValue::Array{1, std::nan("")}}});

    // Caught by hand instead of with EXPECT_THROW because the message is examined too. If nothing
    // is thrown, ADD_FAILURE reports it.
    try {
        store.replaceContentTypes({task, bad});
        ADD_FAILURE() << "stored a schema that cannot be read back";
    } catch (const platform::EncodingError& error) {
        std::string text = error.what();
        // The message has to name the type's key and the place of the value. Positions count from
        // 0, so the second entry of "limits" is limits[1].
        EXPECT_NE(text.find("goal"), std::string::npos) << text;
        EXPECT_NE(text.find("limits[1]"), std::string::npos) << text;
    }
    // The same refusal inside a full sync must hold back the whole reply, including an item that
    // is valid in itself.
    auto reply = snapshot({makeItem(uuid(1))});
    reply.registry = RegistryData{.contentTypes = std::vector{bad}};
    EXPECT_THROW(store.applyFullSync(reply, kOrgA), platform::EncodingError);

    // The one type stored at the start is left, after two calls that would each have replaced it.
    auto types = store.fetchContentTypes();
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0].typeKey, "task");
    EXPECT_TRUE(store.fetchContentItems(kOrgA).empty());
}

// Needs neither folder nor path, so it does not use the fixture.
TEST(InMemoryStoreTest, WorksWithoutAFileAndForgets) {
    {
        // Built without a path, the store keeps its data in memory for as long as it lives.
        SQLiteLocalStore store;
        store.saveSyncCursor(kOrgA, 3);
        store.applyFullSync(snapshot({makeItem(uuid(1))}), kOrgA);
        EXPECT_EQ(store.latestSeq(kOrgA), 3);
        EXPECT_EQ(store.fetchContentItems(kOrgA).size(), 1u);
    }
    // A second store made the same way starts empty, so the two share no database.
    SQLiteLocalStore fresh;
    EXPECT_EQ(fresh.latestSeq(kOrgA), std::nullopt);
}

}  // namespace
}  // namespace tessaline::core
