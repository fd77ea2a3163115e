#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "core/workspace/ItemFiles.h"
#include "core/workspace/MarkdownSerializer.h"
#include "platform/fs/Files.h"
#include "platform/fs/Sha256.h"
#include "platform/fs/StaleTemporaryFiles.h"
#include "testing/support/SyncHarness.h"

namespace tessaline::core::synctest {
namespace {

using namespace ::tessaline::testsupport;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const platform::Uuid kOrg = uuid(1);

std::string read(const fs::path& path) {
    return ::tessaline::testsupport::readFile(path);
}

ino_t inodeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// A unit space the member may write in.
Space unit(const char* id, std::string name) {
    return Space{.spaceType = "unit",
                 .spaceId = uuid(id),
                 .spaceName = std::move(name),
                 .permission = "write"};
}

class DownloadTest : public ::testing::Test, public SyncHarness {
  protected:
    Space sales = makeSpace(100, "unit", "Sales Team");
    Space ops = makeSpace(101, "unit", "Ops");

    // A full sync of these items, then a clean log and watcher record.
    void seed(const std::vector<Space>& spaces, const std::vector<ContentItem>& items,
              std::int64_t seq = 10) {
        reply(snapshot(seq, spaces, items));
        ASSERT_TRUE(makeEngine()->performFullSync(kOrg).isSuccess());
        scheduler->advance(std::chrono::seconds(5));
        logSink->clear();
        watcher.clearCalls();
        announced.clear();
    }
};

TEST_F(DownloadTest, FullSyncWritesFilesRowsAndCursorInItsOrder) {
    ContentItem a = makeItem(1, "TSK-1", sales);
    ContentItem b = makeItem(2, "TSK-2", sales, "done", "ship-it");
    ContentItem archived = makeItem(3, "TSK-3", sales);
    archived.archivedAt = instant("2025-01-01T00:00:00Z");
    ContentItem homeless = makeItem(4, "TSK-4", ops);
    reply(snapshot(42, {sales}, {a, b, archived, homeless}));

    SyncResult result = makeEngine()->performFullSync(kOrg);

    ASSERT_TRUE(result.isSuccess()) << result.debugText();
    EXPECT_EQ(result.asSuccess(), (SyncResult::Success{2, 0}));
    EXPECT_THAT(fetches, ElementsAre(std::nullopt));
    EXPECT_EQ(files(),
              (std::set<std::string>{"units/sales-team/content/tasks/todo/TSK-1.md",
                                     "units/sales-team/content/tasks/done/TSK-2-ship-it.md"}));
    EXPECT_THAT(read(fileOf(b, sales)), HasSubstr("ship-it"));
    EXPECT_EQ(store->real.latestSeq(kOrg), 42);
    EXPECT_EQ(store->real.fetchContentItems(kOrg).size(), 4u);  // archived rows are kept
    EXPECT_THAT(
        lines(),
        ElementsAre("performFullSync: fetching from cloud for org "
                    "00000000-0000-4000-8000-000000000001",
                    "performFullSync: got response mode=full latestSeq=42 spaces=1 content=4",
                    "performFullSync: stored in DB", "performFullSync: created 1 space directories",
                    "performFullSync: no space found for item TSK-4 spaceId="
                    "00000000-0000-4000-8000-000000000101",
                    "performFullSync: wrote 2 files, skipped 2",
                    "performFullSync: processed 0 attachments",
                    "performFullSync: DONE — 2 items written, cursor=42"));
    // Each written file is suppressed before its write and released 2 s later.
    const std::string pathA = fileOf(a, sales).string();
    EXPECT_EQ(watcher.calls().front(), "+" + pathA);
    EXPECT_EQ(std::ranges::count(watcher.calls(), "-" + pathA), 0);
    scheduler->advance(std::chrono::milliseconds(1999));
    EXPECT_EQ(std::ranges::count(watcher.calls(), "-" + pathA), 0);
    scheduler->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(std::ranges::count(watcher.calls(), "-" + pathA), 1);
}

// A name without a letter or digit still reaches the disk, and two names that
// give one folder keep their items apart; the space already on disk keeps its
// folder when such a twin appears later, though the twin's id is smaller.
TEST_F(DownloadTest, EverySpaceSyncsIntoAFolderOfItsOwn) {
    const Space design = unit("eeeeeeee-0000-4000-8000-000000000001", "Design");
    const Space rocket = unit("bbbbbbbb-0000-4000-8000-000000000002", "🚀");
    const ContentItem a = makeItem(1, "TSK-1", design);
    const ContentItem r = makeItem(2, "TSK-2", rocket);
    seed({design, rocket}, {a, r});
    const std::set<std::string> before{"units/design/content/tasks/todo/TSK-1.md",
                                       "units/unit-bbbbbbbb/content/tasks/todo/TSK-2.md"};
    EXPECT_EQ(files(), before);

    const Space twin = unit("11111111-0000-4000-8000-000000000003", "design");
    const ContentItem b = makeItem(3, "TSK-3", twin);
    reply(snapshot(11, {design, rocket, twin}, {a, r, b}));
    ASSERT_TRUE(makeEngine()->performFullSync(kOrg).isSuccess());
    std::set<std::string> after = before;
    after.insert("units/design-11111111/content/tasks/todo/TSK-3.md");
    EXPECT_EQ(files(), after);
    for (const std::string& line : lines())
        EXPECT_THAT(line, Not(HasSubstr("skipped item"))) << line;
}

// The folders the sync made are the space's own before any item lies in
// them: a twin of smaller id that appears later takes neither them nor the
// member's new file there, which is created in the space of its folder.
TEST_F(DownloadTest, ASpaceKeepsItsFolderBeforeItHoldsAnyItem) {
    const Space design = unit("eeeeeeee-0000-4000-8000-000000000001", "Design");
    seed({design}, {});
    const fs::path mine = root / "units/design/content/tasks/todo/mine.md";
    ::tessaline::testsupport::writeFile(mine, "---\ntype: task\ntitle: Mine\n---\n\nMine\n");
    store->real.markDirty(mine.string(), "created");

    const Space twin = unit("11111111-0000-4000-8000-000000000002", "design");
    const ContentItem b = makeItem(3, "TSK-3", twin);
    reply(snapshot(11, {design, twin}, {b}));
    ASSERT_TRUE(makeEngine()->performFullSync(kOrg).isSuccess());
    EXPECT_EQ(files(),
              (std::set<std::string>{"units/design/content/tasks/todo/mine.md",
                                     "units/design-11111111/content/tasks/todo/TSK-3.md"}));

    std::vector<platform::Uuid> createdIn;
    fillCloud = [&, cloud = fillCloud](core::SyncEngineDependencies& deps) {
        cloud(deps);
        deps.createContent = [&](const platform::Uuid&,
                                 const std::vector<core::NewContentCreateItem>& items) {
            std::vector<core::ContentCreateResult> results;
            for (const auto& item : items) {
                createdIn.push_back(item.spaceId);
                results.push_back({uuid(4), "TSK-4", std::nullopt, 1});
            }
            return results;
        };
    };
    makeEngine()->uploadChanges(kOrg);
    EXPECT_EQ(createdIn, std::vector<platform::Uuid>{design.spaceId});
}

TEST_F(DownloadTest, FullSyncRemovesOrphansRenamedArchivedAndRevokedFiles) {
    ContentItem kept = makeItem(1, "TSK-1", sales);
    ContentItem renamed = makeItem(2, "TSK-2", sales, "todo", "old-name");
    ContentItem archived = makeItem(3, "TSK-3", sales);
    ContentItem gone = makeItem(4, "TSK-4", sales);
    ContentItem revoked = makeItem(5, "TSK-5", ops);
    seed({sales, ops}, {kept, renamed, archived, gone, revoked});
    ASSERT_EQ(files().size(), 5u);
    // An unsent edit of a file the cloud no longer has is set aside, not lost.
    ::tessaline::testsupport::writeFile(fileOf(gone, sales), "my unsent edit");
    store->real.markDirty(fileOf(gone, sales).string(), "modified");

    renamed.slug = "new-name";
    archived.archivedAt = instant("2025-02-01T00:00:00Z");
    reply(snapshot(20, {sales}, {kept, renamed, archived}));
    SyncResult result = makeEngine()->performFullSync(kOrg);

    ASSERT_TRUE(result.isSuccess()) << result.debugText();
    EXPECT_EQ(files(),
              (std::set<std::string>{"units/sales-team/content/tasks/todo/TSK-1.md",
                                     "units/sales-team/content/tasks/todo/TSK-2-new-name.md"}));
    EXPECT_EQ(store->real.fetchContentItems(kOrg).size(), 3u);
    EXPECT_THAT(lines(), ::testing::Contains("performFullSync: pruned 2 orphaned files"));
    std::vector<fs::path> copies = quarantined();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read(copies[0]), "my unsent edit");
    EXPECT_THAT(announced, ElementsAre(1));
}

// A content id given anew to another item: the old item's removal must not
// take the file just written for the new one.
TEST_F(DownloadTest, ARemovalNeverTakesAFileWrittenForAnotherItem) {
    ContentItem before = makeItem(1, "TSK-1", sales);
    seed({sales}, {before});
    ContentItem after = makeItem(2, "TSK-1", sales);
    after.title = "Successor";
    reply(snapshot(20, {sales}, {after}));

    ASSERT_TRUE(makeEngine()->performFullSync(kOrg).isSuccess());
    EXPECT_THAT(read(fileOf(after, sales)), HasSubstr("Successor"));

    ContentItem third = makeItem(3, "TSK-1", sales);
    third.title = "Third";
    after.archivedAt = instant("2025-03-01T00:00:00Z");
    reply(changes(30, std::nullopt, {change(21, "create", third), change(22, "archive", after)},
                  {third, after}));
    ASSERT_TRUE(makeEngine()->performIncrementalSync(kOrg).isSuccess());
    EXPECT_THAT(read(fileOf(third, sales)), HasSubstr("Third"));
}

TEST_F(DownloadTest, FullSyncStopsAtAFailingWriteAndKeepsTheCursor) {
    ContentItem a = makeItem(1, "TSK-1", sales);
    ContentItem b = makeItem(2, "TSK-2", sales);
    ContentItem c = makeItem(3, "TSK-3", sales);
    seed({sales}, {}, 5);
    // A folder where the third file goes: the write cannot replace it.
    fs::create_directories(fileOf(c, sales));
    reply(snapshot(9, {sales}, {a, b, c}));

    SyncResult result = makeEngine()->performFullSync(kOrg);

    ASSERT_TRUE(result.isFailure());
    EXPECT_EQ(store->real.latestSeq(kOrg), 5);
    EXPECT_TRUE(fs::exists(fileOf(b, sales)));
    const std::string pathC = fileOf(c, sales).string();
    EXPECT_THAT(watcher.calls(), ::testing::IsSupersetOf({"+" + pathC, "-" + pathC}));
    EXPECT_THAT(lines().back(), ::testing::StartsWith("performFullSync: ERROR "));
}

TEST_F(DownloadTest, FailuresOfTheCloudAndStoreComeBackAsResults) {
    replyFailure("cloud unreachable");
    SyncResult fetchFailed = makeEngine()->performFullSync(kOrg);
    ASSERT_TRUE(fetchFailed.isFailure());
    EXPECT_EQ(fetchFailed.asFailure().description(), "cloud unreachable");
    EXPECT_EQ(lines().back(), "performFullSync: ERROR cloud unreachable");

    store->failing = {"saveSyncCursor"};
    reply(snapshot(3, {sales}, {makeItem(1, "TSK-1", sales)}));
    EXPECT_TRUE(makeEngine()->performFullSync(kOrg).isFailure());
    EXPECT_EQ(store->real.latestSeq(kOrg), std::nullopt);
}

TEST_F(DownloadTest, IncrementalSyncAppliesEachKindOfChange) {
    ContentItem updated = makeItem(1, "TSK-1", sales);
    ContentItem statusChanged = makeItem(2, "TSK-2", sales);
    ContentItem renamed = makeItem(3, "TSK-3", sales, "todo", "before");
    ContentItem archived = makeItem(4, "TSK-4", sales);
    ContentItem restored = makeItem(5, "TSK-5", sales);
    restored.archivedAt = instant("2025-01-01T00:00:00Z");
    ContentItem moved = makeItem(6, "TSK-6", sales);
    ContentItem created = makeItem(7, "TSK-7", ops);
    seed({sales, ops}, {updated, statusChanged, renamed, archived, restored, moved});
    const fs::path movedFrom = fileOf(moved, sales);

    updated.title = "New title";
    statusChanged.status = "done";
    renamed.slug = "after";
    archived.archivedAt = instant("2025-03-01T00:00:00Z");
    restored.archivedAt.reset();
    moved.spaceId = ops.spaceId;
    reply(changes(30, std::vector<Space>{sales, ops},
                  {change(11, "update", updated), change(12, "update", statusChanged),
                   change(13, "update", renamed), change(14, "archive", archived),
                   change(15, "restore", restored), change(16, "move", moved, sales.spaceId),
                   change(17, "create", created), change(18, "reindex", created)},
                  {updated, statusChanged, renamed, archived, restored, moved, created}));

    SyncResult result = makeEngine()->performIncrementalSync(kOrg);

    ASSERT_TRUE(result.isSuccess()) << result.debugText();
    EXPECT_EQ(result.asSuccess(), (SyncResult::Success{7, 0}));
    EXPECT_THAT(fetches.back(), ::testing::Optional(10));
    EXPECT_EQ(files(), (std::set<std::string>{
                           "units/sales-team/content/tasks/todo/TSK-1.md",
                           "units/sales-team/content/tasks/done/TSK-2.md",
                           "units/sales-team/content/tasks/todo/TSK-3-after.md",
                           "units/sales-team/content/tasks/todo/TSK-5.md",
                           "units/ops/content/tasks/todo/TSK-6.md",
                           "units/ops/content/tasks/todo/TSK-7.md",
                       }));
    EXPECT_THAT(read(fileOf(updated, sales)), HasSubstr("New title"));
    // The moved file names its new space.
    EXPECT_THAT(read(fileOf(moved, ops)), HasSubstr(ops.spaceId.lower()));
    EXPECT_FALSE(fs::exists(movedFrom));
    EXPECT_EQ(store->real.latestSeq(kOrg), 30);
    EXPECT_THAT(lines(), ElementsAre("moved TSK-2.md from todo → done",
                                     "performIncrementalSync: processed 0 attachments"));
    // A move stays hidden from the watcher as long as a write does: the
    // engine's own move is no local change.
    EXPECT_THAT(watcher.calls(), ::testing::Not(::testing::Contains("-" + movedFrom.string())));
    scheduler->advance(std::chrono::seconds(2));
    EXPECT_THAT(watcher.calls(), ::testing::Contains("-" + movedFrom.string()));
}

TEST_F(DownloadTest, IncrementalSyncHoldsTheCursorForChangesItCannotApply) {
    ContentItem a = makeItem(1, "TSK-1", sales);
    seed({sales}, {a});
    ContentItem missing = makeItem(2, "TSK-2", sales);
    ContentItem lost = makeItem(3, "TSK-3", makeSpace(999, "unit", "Nowhere"));
    a.title = "Edited";
    reply(changes(
        40, std::nullopt,
        {change(31, "update", missing), change(32, "create", lost), change(33, "update", a)},
        {a, lost}));

    SyncResult result = makeEngine()->performIncrementalSync(kOrg);

    ASSERT_TRUE(result.isSuccess());
    EXPECT_EQ(result.asSuccess().itemsDownloaded, 1);
    EXPECT_THAT(read(fileOf(a, sales)), HasSubstr("Edited"));
    EXPECT_EQ(store->real.latestSeq(kOrg), 10);
    EXPECT_THAT(
        lines(),
        ElementsAre("performIncrementalSync: skipped change seq=31 "
                    "item=00000000-0000-4000-8000-000000000002 — not found in content response",
                    "performIncrementalSync: WARNING — change seq=32 "
                    "item=00000000-0000-4000-8000-000000000003 has unknown "
                    "spaceId=00000000-0000-4000-8000-000000000999, skipping (will be "
                    "retried on next sync)",
                    "performIncrementalSync: processed 0 attachments",
                    "performIncrementalSync: 2 changes skipped (missing content/space) — "
                    "will be retried on next sync"));
}

// A file at an item's place too large to be an item (sparse: no disk used)
// is neither read nor replaced nor removed unread; every other item is
// written, and the cycle goes on.
TEST_F(DownloadTest, AFileTooLargeToBeAnItemIsLeftAndTheOthersAreWritten) {
    ContentItem huge = makeItem(1, "TSK-1", sales);
    ContentItem justOver = makeItem(2, "TSK-2", sales);
    ContentItem other = makeItem(3, "TSK-3", sales);
    seed({sales}, {huge, justOver, other});
    const std::map<std::string, off_t> sizes{
        {fileOf(huge, sales).string(), off_t{40} << 30},
        {fileOf(justOver, sales).string(), off_t{kMaxItemFileBytes} + 1}};
    for (const auto& [path, size] : sizes)
        ASSERT_EQ(::truncate(path.c_str(), size), 0);

    huge.title = "Cloud title";
    other.title = "Cloud title";
    justOver.archivedAt = instant("2025-03-01T00:00:00Z");
    reply(changes(
        20, std::nullopt,
        {change(11, "update", huge), change(12, "archive", justOver), change(13, "update", other)},
        {huge, justOver, other}));
    SyncResult result = makeEngine()->performIncrementalSync(kOrg);

    ASSERT_TRUE(result.isSuccess()) << result.debugText();
    EXPECT_THAT(read(fileOf(other, sales)), HasSubstr("Cloud title"));
    EXPECT_EQ(fs::file_size(fileOf(huge, sales)), off_t{40} << 30);
    // The archived item's file is kept aside whole, not judged by a read.
    EXPECT_FALSE(fs::exists(fileOf(justOver, sales)));
    std::vector<fs::path> copies = quarantined();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(fs::file_size(copies[0]), kMaxItemFileBytes + 1);
    EXPECT_EQ(store->real.latestSeq(kOrg), 20);
    EXPECT_THAT(lines(), ::testing::Contains("performIncrementalSync: TSK-1 — its file holds more "
                                             "than the 4 MiB an item file may hold: left alone, "
                                             "the cloud's version not written"));
}

// A cloud version whose file would hold more than an item file may is not
// written, by either download: the file keeps the version before, still
// known as what this program wrote, and the next version is written over it.
TEST_F(DownloadTest, AVersionOverTheBoundIsNotWrittenAndTheNextOneIs) {
    ContentItem item = makeItem(1, "TSK-1", sales);
    seed({sales}, {item});
    const fs::path file = fileOf(item, sales);
    std::int64_t seq = 10;
    auto download = [&](bool full, const ContentItem& version) {
        seq += 10;
        if (full) {
            reply(snapshot(seq, {sales}, {version}));
            return makeEngine()->performFullSync(kOrg);
        }
        reply(changes(seq, std::nullopt, {change(seq - 1, "update", version)}, {version}));
        return makeEngine()->performIncrementalSync(kOrg);
    };
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "snapshot" : "change log");
        logSink->clear();
        const std::string before = read(file);
        ContentItem big = item;
        big.version = ++item.version;
        big.body = std::string(kMaxItemFileBytes, 'x');

        SyncResult result = download(full, big);

        ASSERT_TRUE(result.isSuccess()) << result.debugText();
        EXPECT_EQ(result.asSuccess(), (SyncResult::Success{0, 0, 1}));
        ASSERT_LE(fs::file_size(file), kMaxItemFileBytes);
        EXPECT_EQ(read(file), before);
        EXPECT_THAT(lines(),
                    ::testing::Contains(::testing::AllOf(
                        HasSubstr("TSK-1 v" + std::to_string(big.version)), HasSubstr("4 MiB"),
                        HasSubstr(file.string()), HasSubstr("not written"))));
        EXPECT_EQ(store->real.latestSeq(kOrg), seq);

        ++item.version;
        item.title = full ? "Small again" : "Small";
        result = download(full, item);

        ASSERT_TRUE(result.isSuccess()) << result.debugText();
        EXPECT_EQ(result.asSuccess(), (SyncResult::Success{1, 0}));
        ASSERT_LE(fs::file_size(file), kMaxItemFileBytes);
        EXPECT_EQ(read(file), MarkdownSerializer::serialize(item));
    }
    EXPECT_TRUE(quarantined().empty());
}

// A version over the bound that would also rename its item's file leaves the
// item as it was, row and file: the next version moves the file as usual, and
// no second file of the item stays behind.
TEST_F(DownloadTest, AVersionOverTheBoundLeavesItsItemWhereItWas) {
    const ContentItem item = makeItem(1, "TSK-1", sales, "todo", "old-name");
    seed({sales}, {item});
    const std::string bytes = read(fileOf(item, sales));
    ContentItem big = item;
    big.version = 2;
    big.slug = "new-name";
    big.body = std::string(kMaxItemFileBytes, 'x');
    reply(changes(20, std::nullopt, {change(19, "update", big)}, {big}));

    SyncResult result = makeEngine()->performIncrementalSync(kOrg);

    ASSERT_TRUE(result.isSuccess()) << result.debugText();
    EXPECT_EQ(result.asSuccess(), (SyncResult::Success{0, 0, 1}));
    EXPECT_EQ(files(),
              std::set<std::string>{"units/sales-team/content/tasks/todo/TSK-1-old-name.md"});
    EXPECT_EQ(read(fileOf(item, sales)), bytes);
    ASSERT_EQ(store->real.fetchContentItems(kOrg).size(), 1u);
    EXPECT_EQ(store->real.fetchContentItems(kOrg)[0].version, 1);
    EXPECT_EQ(store->real.fetchContentItems(kOrg)[0].slug, "old-name");

    ContentItem small = big;
    small.version = 3;
    small.body = "Small again";
    reply(changes(30, std::nullopt, {change(29, "update", small)}, {small}));
    result = makeEngine()->performIncrementalSync(kOrg);

    ASSERT_TRUE(result.isSuccess()) << result.debugText();
    EXPECT_EQ(result.asSuccess(), (SyncResult::Success{1, 0}));
    EXPECT_EQ(files(),
              std::set<std::string>{"units/sales-team/content/tasks/todo/TSK-1-new-name.md"});
    EXPECT_EQ(read(fileOf(small, sales)), MarkdownSerializer::serialize(small));
    EXPECT_TRUE(quarantined().empty());
}

// A file over the bound at an item's place, as an earlier version of this
// program left it (a cloud version written whole, the next one refused), is
// replaced by the cloud's version without being read; one the member made is
// kept whole, moved into the quarantine, when a newer version comes.
TEST_F(DownloadTest, AFileOverTheBoundGivesWayToTheCloudsVersion) {
    struct Case {
        const char* name;
        bool full;
        int id;  // of the first of its two items
    };
    for (const Case& c : {Case{"newer versions in the change log", false, 1},
                          Case{"the snapshot, as the row of the first already has it", true, 3}}) {
        SCOPED_TRACE(c.name);
        ContentItem own = makeItem(c.id, "OWN-" + std::to_string(c.id), sales);
        ContentItem members = makeItem(c.id + 1, "MEM-" + std::to_string(c.id + 1), sales);
        seed({sales}, {own, members});
        ContentItem big = own;
        big.version = 2;
        big.body = std::string(kMaxItemFileBytes, 'x');
        const std::string bigBytes = MarkdownSerializer::serialize(big);
        ::tessaline::testsupport::writeFile(fileOf(own, sales), bigBytes);
        store->real.recordFileBases({{own.id, platform::sha256Hex(bigBytes)}});
        own.version = 3;
        own.title = "Refused";
        store->real.upsertContentItems({own});
        // The member's: a log pasted into the item, say (sparse).
        const fs::path membersFile = fileOf(members, sales);
        ASSERT_EQ(::truncate(membersFile.c_str(), off_t{kMaxItemFileBytes} + 1), 0);
        const ino_t membersInode = inodeOf(membersFile);
        const std::size_t copiesBefore = quarantined().size();

        members.version = 2;
        members.title = "Cloud title";
        if (c.full) {
            reply(snapshot(20, {sales}, {own, members}));
        } else {
            own.version = 4;
            own.title = "Cloud title";
            reply(changes(20, std::nullopt,
                          {change(11, "update", own), change(12, "update", members)},
                          {own, members}));
        }
        SyncResult result = c.full ? makeEngine()->performFullSync(kOrg)
                                   : makeEngine()->performIncrementalSync(kOrg);

        ASSERT_TRUE(result.isSuccess()) << result.debugText();
        EXPECT_EQ(result.asSuccess(), (SyncResult::Success{2, 0}));
        for (const auto& [file, written] :
             {std::pair{fileOf(own, sales), own}, std::pair{membersFile, members}}) {
            ASSERT_LE(fs::file_size(file), kMaxItemFileBytes) << written.contentId;
            EXPECT_EQ(read(file), MarkdownSerializer::serialize(written));
        }
        // Only the member's file is kept, by its name changing alone.
        std::vector<fs::path> copies = quarantined();
        ASSERT_EQ(copies.size(), copiesBefore + 1);
        const auto kept = std::ranges::find_if(
            copies, [&](const fs::path& copy) { return inodeOf(copy) == membersInode; });
        ASSERT_NE(kept, copies.end());
        EXPECT_EQ(fs::file_size(*kept), kMaxItemFileBytes + 1);
        EXPECT_THAT(kept->filename().string(), ::testing::StartsWith(members.contentId));
        EXPECT_THAT(announced, ElementsAre(1));
    }
}

// A snapshot may list an item twice, one copy too large to be written. The
// item's row is the copy its file holds (or lost with its archive): the later
// one, unless that one is the copy refused, so the member's next edit is sent
// against the version it was made on.
TEST_F(DownloadTest, AnItemListedTwiceKeepsTheRowOfTheCopyCarriedOut) {
    enum class Copy { big, small, archived };
    struct Case {
        const char* name;
        Copy first, second;
    };
    const std::vector<Case> cases{
        {"big, then small", Copy::big, Copy::small},
        {"small, then big", Copy::small, Copy::big},
        {"big, then archived", Copy::big, Copy::archived},
        {"archived, then big", Copy::archived, Copy::big},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        const ContentItem item = makeItem(id, "TSK-" + std::to_string(id), sales);
        seed({sales}, {item});
        auto copy = [&](Copy kind, std::int64_t version) {
            ContentItem listed = item;
            listed.version = version;
            if (kind == Copy::big)
                listed.body = std::string(kMaxItemFileBytes, 'x');
            if (kind == Copy::small) {
                listed.title = "Small";
                listed.slug = "small";
            }
            if (kind == Copy::archived)
                listed.archivedAt = instant("2025-03-01T00:00:00Z");
            return listed;
        };
        const ContentItem first = copy(c.first, 2);
        const ContentItem second = copy(c.second, 3);
        const ContentItem& kept = c.second == Copy::big ? first : second;
        reply(snapshot(20, {sales}, {first, second}));

        SyncResult result = makeEngine()->performFullSync(kOrg);

        ASSERT_TRUE(result.isSuccess()) << result.debugText();
        EXPECT_EQ(result.asSuccess().itemsNotWritten, 1);
        const std::vector<ContentItem> rows = store->real.fetchContentItems(kOrg);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].version, kept.version);
        EXPECT_EQ(rows[0].title, kept.title);
        EXPECT_EQ(rows[0].archivedAt.has_value(), kept.archivedAt.has_value());
        if (kept.archivedAt) {
            EXPECT_EQ(files(), std::set<std::string>{});
        } else {
            EXPECT_EQ(files(),
                      std::set<std::string>{fs::relative(fileOf(kept, sales), root).string()});
            EXPECT_EQ(read(fileOf(kept, sales)), MarkdownSerializer::serialize(kept));
        }
    }
}

// A change log may list an item twice, the first change not carried out (the
// member's file too large to read, on the version the cloud still has, is
// left alone) and the second carried out (the item moved to another space):
// the row is the second's, where its file now is.
TEST_F(DownloadTest, AnItemChangedTwiceKeepsTheRowOfTheChangeCarriedOut) {
    const ContentItem item = makeItem(1, "TSK-1", sales);
    seed({sales, ops}, {item});
    ASSERT_EQ(::truncate(fileOf(item, sales).c_str(), off_t{kMaxItemFileBytes} + 1), 0);
    ContentItem moved = item;
    moved.spaceId = ops.spaceId;
    ChangeLogEntry update = change(11, "update", moved);
    update.spaceId = sales.spaceId;
    reply(changes(20, std::nullopt, {update, change(12, "move", moved, sales.spaceId)}, {moved}));

    SyncResult result = makeEngine()->performIncrementalSync(kOrg);

    ASSERT_TRUE(result.isSuccess()) << result.debugText();
    EXPECT_EQ(result.asSuccess(), (SyncResult::Success{1, 0, 1}));
    const std::vector<ContentItem> rows = store->real.fetchContentItems(kOrg);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].spaceId, ops.spaceId);
    EXPECT_EQ(files(), std::set<std::string>{fs::relative(fileOf(moved, ops), root).string()});
    EXPECT_EQ(read(fileOf(moved, ops)), MarkdownSerializer::serialize(moved));
    // The member's file is kept whole.
    ASSERT_EQ(quarantined().size(), 1u);
    EXPECT_EQ(fs::file_size(quarantined()[0]), kMaxItemFileBytes + 1);
}

// A member's file a download takes off its name (one over the bound giving
// way to a newer version, or an archived item's, too large to be judged by a
// read) is never deleted. When the quarantine cannot take it, it stays at its
// place and the step is not counted as done; when the program is stopped
// right after the file left its place, the file lies in the quarantine. The
// next start's sweep of interrupted writes leaves it either way. The file is
// followed by its inode and size: kept, it has only changed its name.
TEST_F(DownloadTest, AMembersFileTakenOffItsPlaceOutlivesAnUnusableQuarantineAndAKill) {
    struct Stopped : std::runtime_error {
        Stopped() : std::runtime_error("the program was stopped") {}
    };
    struct Step {
        const char* name;
        const char* operation;
        std::int64_t notWritten;  // counted when the file cannot leave its place
    };
    enum class Fault { quarantineIsAFile, quarantineIsALink, stoppedOnTheWay };
    const fs::path quarantine = root / ".quarantine";
    const fs::path elsewhere = home / "elsewhere";
    int number = 20;
    for (const Step& step :
         {Step{"a newer version", "update", 1}, Step{"an archive", "archive", 0}}) {
        for (const Fault fault :
             {Fault::quarantineIsAFile, Fault::quarantineIsALink, Fault::stoppedOnTheWay}) {
            const char* const faults[] = {"the quarantine a file", "the quarantine a link",
                                          "stopped on the way"};
            SCOPED_TRACE(std::string(step.name) + ", " + faults[static_cast<int>(fault)]);
            ++number;
            ContentItem item = makeItem(number, "TSK-" + std::to_string(number), sales);
            seed({sales}, {item}, 100 * number);
            const fs::path file = fileOf(item, sales);
            ASSERT_EQ(::truncate(file.c_str(), off_t{kMaxItemFileBytes} + 1), 0);
            // Saved an hour ago: a rename keeps that time, old enough for the sweep.
            fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
            const ino_t inode = inodeOf(file);
            fs::remove_all(quarantine);
            if (fault == Fault::quarantineIsAFile) {
                ::tessaline::testsupport::writeFile(quarantine, "not a folder");
            } else if (fault == Fault::quarantineIsALink) {
                fs::create_directories(elsewhere);
                fs::create_directory_symlink(elsewhere, quarantine);
            } else {
                afterFileMovedAside = [](const fs::path&) { throw Stopped(); };
            }

            item.version = 2;
            item.title = "Cloud title";
            if (step.operation == std::string("archive"))
                item.archivedAt = instant("2025-03-01T00:00:00Z");
            const std::int64_t seq = 100 * number + 10;
            reply(changes(seq, std::nullopt, {change(seq - 1, step.operation, item)}, {item}));
            const SyncResult result = makeEngine()->performIncrementalSync(kOrg);
            afterFileMovedAside = nullptr;
            // What the next start does first.
            platform::removeStaleTemporaryFiles(root);

            std::optional<fs::path> found;
            for (const auto& entry : fs::recursive_directory_iterator(root)) {
                if (entry.symlink_status().type() == fs::file_type::regular &&
                    inodeOf(entry.path()) == inode && entry.file_size() == kMaxItemFileBytes + 1)
                    found = entry.path();
            }
            ASSERT_TRUE(found) << "the member's file is gone";
            if (fault == Fault::stoppedOnTheWay) {
                EXPECT_TRUE(*found == file || found->parent_path() == quarantine) << *found;
            } else {
                EXPECT_EQ(*found, file);
                // Not done, and why said: in the log, or as the cycle's failure.
                if (result.isSuccess()) {
                    EXPECT_EQ(result.asSuccess(), (SyncResult::Success{0, 0, step.notWritten}));
                    EXPECT_THAT(lines(), ::testing::Contains(HasSubstr(".quarantine")));
                } else {
                    EXPECT_THAT(result.debugText(), HasSubstr(".quarantine"));
                }
            }
            if (fault == Fault::quarantineIsALink) {
                EXPECT_TRUE(fs::is_empty(elsewhere));
            }
            fs::remove(*found);
            fs::remove_all(quarantine);
        }
    }
}

TEST_F(DownloadTest, AGrantStoresNothingUntilTheFullSyncBackfills) {
    ContentItem a = makeItem(1, "TSK-1", sales);
    seed({sales}, {a});
    ContentItem granted = makeItem(2, "TSK-2", ops);

    reply(changes(50, std::vector<Space>{sales, ops}, {change(41, "create", granted)}, {granted}));
    reply(snapshot(50, {sales, ops}, {a, granted}));
    auto engine = makeEngine();
    SyncResult incremental = engine->performIncrementalSync(kOrg);
    EXPECT_TRUE(incremental.isNeedsFullSync());
    EXPECT_EQ(store->real.fetchSpaces(kOrg).size(), 1u);
    EXPECT_EQ(store->real.latestSeq(kOrg), 10);
    EXPECT_THAT(lines(), ElementsAre("performIncrementalSync: detected 1 new space grant(s) — "
                                     "triggering full sync for backfill"));

    // The dispatcher asks again from the old cursor, then backfills.
    replies.clear();
    reply(changes(50, std::vector<Space>{sales, ops}, {change(41, "create", granted)}, {granted}));
    reply(snapshot(50, {sales, ops}, {a, granted}));
    SyncResult synced = engine->sync(kOrg);
    ASSERT_TRUE(synced.isSuccess()) << synced.debugText();
    EXPECT_EQ(store->real.fetchSpaces(kOrg).size(), 2u);
    EXPECT_EQ(store->real.latestSeq(kOrg), 50);
    EXPECT_TRUE(fs::exists(fileOf(granted, ops)));
}

TEST_F(DownloadTest, ARevocationRemovesTheSpacesItems) {
    ContentItem a = makeItem(1, "TSK-1", sales);
    ContentItem b = makeItem(2, "TSK-2", ops);
    ContentItem c = makeItem(3, "TSK-3", ops);
    seed({sales, ops}, {a, b, c});

    reply(changes(60, std::vector<Space>{sales}, {}, {}));
    SyncResult result = makeEngine()->performIncrementalSync(kOrg);

    ASSERT_TRUE(result.isSuccess()) << result.debugText();
    EXPECT_EQ(files(), (std::set<std::string>{"units/sales-team/content/tasks/todo/TSK-1.md"}));
    EXPECT_EQ(store->real.fetchContentItems(kOrg).size(), 1u);
    EXPECT_EQ(store->real.latestSeq(kOrg), 60);
    EXPECT_THAT(
        lines(),
        ElementsAre("performIncrementalSync: detected 1 revoked space(s) — removing local content",
                    "performIncrementalSync: removed 2 items from 1 revoked space(s)",
                    "performIncrementalSync: processed 0 attachments"));
}

TEST_F(DownloadTest, AGrantAndARevocationAtOnceEndWithOnlyTheGrantedSpace) {
    ContentItem a = makeItem(1, "TSK-1", sales);
    seed({sales}, {a});
    ContentItem b = makeItem(2, "TSK-2", ops);
    reply(changes(70, std::vector<Space>{ops}, {change(61, "create", b)}, {b}));
    reply(snapshot(70, {ops}, {b}));

    SyncResult result = makeEngine()->sync(kOrg);

    ASSERT_TRUE(result.isSuccess()) << result.debugText();
    EXPECT_EQ(files(), (std::set<std::string>{"units/ops/content/tasks/todo/TSK-2.md"}));
    EXPECT_EQ(store->real.fetchContentItems(kOrg).size(), 1u);
}

TEST_F(DownloadTest, SyncDispatchesByTheStoredCursor) {
    // No cursor: only the full sync, which asks for the snapshot.
    reply(snapshot(5, {sales}, {}));
    EXPECT_TRUE(makeEngine()->sync(kOrg).isSuccess());
    EXPECT_THAT(fetches, ElementsAre(std::nullopt));

    // A cursor and a reply asking for a full sync: the full sync follows.
    fetches.clear();
    SyncStateResponse askFull = changes(6, std::nullopt, {}, {});
    askFull.needsFullSync = true;
    reply(askFull);
    reply(snapshot(8, {sales}, {}));
    SyncResult result = makeEngine()->sync(kOrg);
    ASSERT_TRUE(result.isSuccess()) << result.debugText();
    EXPECT_THAT(fetches, ElementsAre(std::optional<std::int64_t>(5), std::nullopt));
    EXPECT_EQ(store->real.latestSeq(kOrg), 8);

    // An incremental failure is returned as it is.
    fetches.clear();
    replyFailure("timed out");
    EXPECT_TRUE(makeEngine()->sync(kOrg).isFailure());
    EXPECT_EQ(fetches.size(), 1u);

    // The cursor cannot be read: sync throws and runs neither.
    fetches.clear();
    store->failing = {"latestSeq"};
    EXPECT_THROW(makeEngine()->sync(kOrg), std::runtime_error);
    EXPECT_TRUE(fetches.empty());
}

TEST_F(DownloadTest, UnsentEditsAreKeptAsideBeforeTheDownloadReplacesThem) {
    ContentItem edited = makeItem(1, "TSK-1", sales);
    ContentItem archived = makeItem(2, "TSK-2", sales);
    ContentItem same = makeItem(3, "TSK-3", sales);
    seed({sales}, {edited, archived, same});
    const std::string editedBytes = read(fileOf(edited, sales)) + "\nmy unsent line\n";
    ::tessaline::testsupport::writeFile(fileOf(edited, sales), editedBytes);
    ::tessaline::testsupport::writeFile(fileOf(archived, sales), "my notes");
    store->real.markDirty(fileOf(edited, sales).string(), "modified");
    store->real.markDirty(fileOf(archived, sales).string(), "modified");
    // A file that already holds what the cloud now sends.
    same.version = 2;
    workspace->writeItem(same, sales);
    store->real.markDirty(fileOf(same, sales).string(), "modified");

    edited.title = "Cloud title";
    edited.version = 2;
    archived.archivedAt = instant("2025-03-01T00:00:00Z");
    reply(changes(
        80, std::nullopt,
        {change(71, "update", edited), change(72, "archive", archived), change(73, "update", same)},
        {edited, archived, same}));
    SyncResult result = makeEngine()->performIncrementalSync(kOrg);

    ASSERT_TRUE(result.isSuccess()) << result.debugText();
    EXPECT_THAT(read(fileOf(edited, sales)), HasSubstr("Cloud title"));
    EXPECT_FALSE(fs::exists(fileOf(archived, sales)));
    std::vector<fs::path> copies = quarantined();
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0].filename(), "TSK-1_conflict_2025-03-01T10-30-05Z.md");
    EXPECT_EQ(read(copies[0]), editedBytes);
    EXPECT_EQ(read(copies[1]), "my notes");
    EXPECT_THAT(announced, ElementsAre(2));
    EXPECT_THAT(lines(), ::testing::Contains("performIncrementalSync: kept unsent edit of TSK-1 → "
                                             "TSK-1_conflict_2025-03-01T10-30-05Z.md"));
}

// An edit the cloud applied before the program was ended comes down as the
// cloud's next version while its file is still dirty: that is no unsent edit
// to keep, unless the cloud's item differs from it in any field.
TEST_F(DownloadTest, AnUnsentEditTheCloudAlreadyHoldsLeavesNoCopy) {
    struct Case {
        const char* name;
        std::string cloudBody;
        std::optional<std::string> cloudStatus;
        std::size_t copies;
    };
    const std::vector<Case> cases = {
        {"the edit", "Edited body", "todo", 0},
        {"another body", "Cloud body", "todo", 1},
        {"another status", "Edited body", "doing", 1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const int number = 10 + static_cast<int>(i);
        ContentItem item = makeItem(number, "TSK-" + std::to_string(number), sales);
        seed({sales}, {item}, 10 * number);
        ContentItem edit = item;
        edit.body = "Edited body";
        workspace->writeItem(edit, sales);
        store->real.markDirty(fileOf(item, sales).string(), "modified");
        ContentItem cloud = edit;
        cloud.body = c.cloudBody;
        cloud.status = c.cloudStatus;
        cloud.version = item.version + 1;
        reply(changes(10 * number + 5, std::nullopt, {change(10 * number + 1, "update", cloud)},
                      {cloud}));

        ASSERT_TRUE(makeEngine()->performIncrementalSync(kOrg).isSuccess());

        EXPECT_THAT(read(fileOf(cloud, sales)), HasSubstr(c.cloudBody));
        std::size_t copies = 0;
        for (const fs::path& copy : quarantined())
            copies += copy.filename().string().starts_with(item.contentId + "_") ? 1 : 0;
        EXPECT_EQ(copies, c.copies);
        if (c.copies == 0)
            EXPECT_THAT(announced, ::testing::IsEmpty());
        else
            EXPECT_THAT(announced, ElementsAre(1));
    }
}

// An edit the cloud applied while its reply was lost is sent again, refused
// as stale and kept as a conflict copy; its cloud version may come down only
// cycles later. Then the copy was no conflict, and only such a copy goes.
TEST_F(DownloadTest, ALaterDownloadRemovesTheConflictCopiesItsItemsHold) {
    ContentItem item = makeItem(1, "TSK-1", sales);
    ContentItem other = makeItem(2, "TSK-2", sales);
    seed({sales}, {item, other});
    struct Copy {
        const char* name;
        ContentItem fields;
        bool kept;
    };
    ContentItem edited = item;
    edited.body = "Edited";
    ContentItem otherEdit = edited;
    otherEdit.body = "Edited otherwise";
    ContentItem otherStatus = edited;
    otherStatus.status = "doing";
    ContentItem otherItem = other;
    otherItem.body = "Edited";
    const std::vector<Copy> copies = {
        {"TSK-1_conflict_2025-03-01T10-00-00Z.md", edited, false},
        {"TSK-1_conflict_2025-03-01T10-00-00Z-2.md", otherEdit, true},
        {"TSK-1_conflict_2025-03-01T10-00-01Z.md", otherStatus, true},
        {"TSK-2_conflict_2025-03-01T10-00-00Z.md", otherItem, true},
    };
    for (const Copy& copy : copies)
        ::tessaline::testsupport::writeFile(root / ".quarantine" / copy.name,
                                            MarkdownSerializer::serialize(copy.fields));
    ContentItem cloud = edited;
    cloud.version = 3;
    reply(changes(80, std::nullopt, {change(71, "update", cloud)}, {cloud}));

    ASSERT_TRUE(makeEngine()->performIncrementalSync(kOrg).isSuccess());

    for (const Copy& copy : copies)
        EXPECT_EQ(fs::exists(root / ".quarantine" / copy.name), copy.kept) << copy.name;
}

// The watcher reports a save only after its latency and quiet period, and the
// upload clears the mark of the version it sent: a save made while the upload
// was on its way has no mark yet when the download comes. It is still an
// edit, kept aside, whatever the download does with the file; an untouched
// file beside it is replaced without a copy.
TEST_F(DownloadTest, AnEditTheWatcherHasNotReportedYetIsKeptAside) {
    ContentItem rewritten = makeItem(1, "TSK-1", sales);
    ContentItem archived = makeItem(2, "TSK-2", sales);
    ContentItem moved = makeItem(3, "TSK-3", sales);
    ContentItem untouched = makeItem(4, "TSK-4", sales);
    seed({sales, ops}, {rewritten, archived, moved, untouched});
    std::map<std::string, std::string> saved;
    for (const ContentItem& item : {rewritten, archived, moved}) {
        saved[item.contentId] = read(fileOf(item, sales)) + "\nsaved during the upload\n";
        ::tessaline::testsupport::writeFile(fileOf(item, sales), saved[item.contentId]);
    }

    for (ContentItem* item : {&rewritten, &archived, &moved, &untouched})
        item->version = 2;
    rewritten.title = "Cloud title";
    untouched.title = "Also changed";
    archived.archivedAt = instant("2025-03-01T00:00:00Z");
    moved.spaceId = ops.spaceId;
    reply(changes(80, std::nullopt,
                  {change(71, "update", rewritten), change(72, "archive", archived),
                   change(73, "move", moved, sales.spaceId), change(74, "update", untouched)},
                  {rewritten, archived, moved, untouched}));
    SyncResult result = makeEngine()->performIncrementalSync(kOrg);

    ASSERT_TRUE(result.isSuccess()) << result.debugText();
    EXPECT_THAT(read(fileOf(rewritten, sales)), HasSubstr("Cloud title"));
    EXPECT_FALSE(fs::exists(fileOf(archived, sales)));
    EXPECT_TRUE(fs::exists(fileOf(moved, ops)));
    EXPECT_THAT(read(fileOf(untouched, sales)), HasSubstr("Also changed"));
    std::multiset<std::string> kept;
    for (const fs::path& copy : quarantined())
        kept.insert(read(copy));
    EXPECT_EQ(kept, (std::multiset<std::string>{saved["TSK-1"], saved["TSK-2"], saved["TSK-3"]}));
    EXPECT_THAT(lines(), ::testing::Contains("performIncrementalSync: TSK-1 holds an edit not "
                                             "reported yet — kept as unsent"));
}

// The member's bytes found in the quarantine as copies of the item.
std::vector<std::string> copiesOf(const std::vector<fs::path>& quarantined,
                                  const ContentItem& item) {
    std::vector<std::string> copies;
    for (const fs::path& copy : quarantined)
        if (copy.filename().string().starts_with(item.contentId + "_"))
            copies.push_back(read(copy));
    return copies;
}

// A save made a moment before a cycle that brings its space's revocation,
// too early for the watcher to have reported it: the space's files go, the
// save is kept aside, whether the batch brings other changes or none.
TEST_F(DownloadTest, ASaveNobodyReportedSurvivesItsSpacesRevocation) {
    for (const bool otherChange : {false, true}) {
        SCOPED_TRACE(otherChange ? "with a change in another space" : "the revocation alone");
        const int number = otherChange ? 20 : 10;
        ContentItem other = makeItem(number, "TSK-" + std::to_string(number), sales);
        ContentItem saved = makeItem(number + 1, "OPS-" + std::to_string(number + 1), ops);
        ContentItem untouched = makeItem(number + 2, "OPS-" + std::to_string(number + 2), ops);
        seed({sales, ops}, {other, saved, untouched}, 10 * number);
        const std::string bytes = read(fileOf(saved, ops)) + "\nsaved a moment ago\n";
        ::tessaline::testsupport::writeFile(fileOf(saved, ops), bytes);
        std::vector<ChangeLogEntry> entries;
        std::vector<ContentItem> content;
        if (otherChange) {
            other.title = "Cloud title";
            other.version = 2;
            entries.push_back(change(10 * number + 1, "update", other));
            content.push_back(other);
        }
        reply(changes(10 * number + 5, std::vector<Space>{sales}, entries, content));

        SyncResult result = makeEngine()->performIncrementalSync(kOrg);

        ASSERT_TRUE(result.isSuccess()) << result.debugText();
        EXPECT_FALSE(fs::exists(fileOf(saved, ops)));
        EXPECT_FALSE(fs::exists(fileOf(untouched, ops)));
        EXPECT_THAT(copiesOf(quarantined(), saved), ElementsAre(bytes));
        EXPECT_THAT(copiesOf(quarantined(), untouched), ::testing::IsEmpty());
        EXPECT_THAT(announced, ElementsAre(1));
    }
}

// The member drags a task's file to another status folder and edits it; the
// cycle comes before the watcher reports either, with a change of the task.
// The cloud's version is written where the task belongs; the member's bytes
// are kept as a conflict copy, never moved back and written over.
TEST_F(DownloadTest, ATaskDraggedAndEditedBeforeTheWatcherReportsItIsKept) {
    struct Case {
        const char* name;
        std::function<void(ContentItem&)> cloudChange;
    };
    const std::vector<Case> cases = {
        {"its body", [](ContentItem& task) { task.body = "Cloud body"; }},
        {"its title", [](ContentItem& task) { task.title = "Cloud title"; }},
        {"its status", [](ContentItem& task) { task.status = "doing"; }},
        {"the status of the folder it was dragged to",
         [](ContentItem& task) { task.status = "done"; }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const int number = 10 + static_cast<int>(i);
        ContentItem task = makeItem(number, "TSK-" + std::to_string(number), sales);
        seed({sales}, {task}, 10 * number);
        ContentItem dragged = task;
        dragged.status = "done";
        const fs::path to = fileOf(dragged, sales);
        const std::string bytes = read(fileOf(task, sales)) + "\nedited after the drag\n";
        fs::create_directories(to.parent_path());
        fs::rename(fileOf(task, sales), to);
        ::tessaline::testsupport::writeFile(to, bytes);
        ContentItem cloud = task;
        cases[i].cloudChange(cloud);
        cloud.version = 2;
        reply(changes(10 * number + 5, std::nullopt, {change(10 * number + 1, "update", cloud)},
                      {cloud}));

        SyncResult result = makeEngine()->performIncrementalSync(kOrg);

        ASSERT_TRUE(result.isSuccess()) << result.debugText();
        EXPECT_EQ(read(fileOf(cloud, sales)), MarkdownSerializer::serialize(cloud));
        if (to != fileOf(cloud, sales)) {
            EXPECT_FALSE(fs::exists(to));
        }
        EXPECT_THAT(copiesOf(quarantined(), task), ElementsAre(bytes));
        EXPECT_THAT(announced, ElementsAre(1));
    }
}

// A full sync rewrites every file, but an edit waiting for the upload on the
// version the cloud still has is left for the upload to send.
TEST_F(DownloadTest, AFullSyncLeavesAPendingEditOfTheCurrentVersion) {
    ContentItem pending = makeItem(1, "TSK-1", sales);
    ContentItem conflicting = makeItem(2, "TSK-2", sales);
    seed({sales}, {pending, conflicting});
    for (const ContentItem& item : {pending, conflicting}) {
        ::tessaline::testsupport::writeFile(fileOf(item, sales), "edited " + item.contentId);
        store->real.markDirty(fileOf(item, sales).string(), "modified");
    }
    conflicting.version = 2;
    conflicting.title = "Changed in the cloud";
    reply(snapshot(30, {sales}, {pending, conflicting}));

    SyncResult result = makeEngine()->performFullSync(kOrg);

    ASSERT_TRUE(result.isSuccess()) << result.debugText();
    EXPECT_EQ(result.asSuccess().itemsDownloaded, 1);
    EXPECT_EQ(read(fileOf(pending, sales)), "edited TSK-1");
    EXPECT_THAT(read(fileOf(conflicting, sales)), HasSubstr("Changed in the cloud"));
    std::vector<fs::path> copies = quarantined();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read(copies[0]), "edited TSK-2");
    EXPECT_THAT(announced, ElementsAre(1));
}

TEST_F(DownloadTest, AMoveOntoAnOccupiedPathKeepsAnotherItemsFile) {
    ContentItem moved = makeItem(1, "TSK-1", sales);
    ContentItem twin = makeItem(2, "TSK-2", sales);
    ContentItem sourceless = makeItem(3, "TSK-3", sales);
    seed({sales, ops}, {moved, twin, sourceless});
    auto inOps = [&](ContentItem item) {
        item.spaceId = ops.spaceId;
        return item;
    };
    auto otherItemFile = [](int id, const std::string& contentId) {
        return "---\nid: " + uuid(id).lower() + "\ncontent_id: " + contentId + "\n---\nbody\n";
    };
    // Another item's file where the moved one goes; a copy of the second item
    // itself at its target; another item's file where an item whose own file
    // is gone goes.
    ::tessaline::testsupport::writeFile(fileOf(inOps(moved), ops), otherItemFile(77, "OTHER-1"));
    fs::copy_file(fileOf(twin, sales), fileOf(inOps(twin), ops));
    fs::remove(fileOf(sourceless, sales));
    ::tessaline::testsupport::writeFile(fileOf(inOps(sourceless), ops),
                                        otherItemFile(78, "OTHER-2"));

    reply(changes(90, std::nullopt,
                  {change(81, "move", inOps(moved), sales.spaceId),
                   change(82, "move", inOps(twin), sales.spaceId),
                   change(83, "move", inOps(sourceless), sales.spaceId)},
                  {inOps(moved), inOps(twin), inOps(sourceless)}));
    SyncResult result = makeEngine()->performIncrementalSync(kOrg);

    ASSERT_TRUE(result.isSuccess()) << result.debugText();
    EXPECT_THAT(read(fileOf(inOps(moved), ops)), HasSubstr("TSK-1"));
    EXPECT_THAT(read(fileOf(inOps(sourceless), ops)), HasSubstr("TSK-3"));
    std::vector<fs::path> copies = quarantined();
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0].filename(), "OTHER-1_conflict_2025-03-01T10-30-05Z.md");
    EXPECT_EQ(read(copies[1]), otherItemFile(78, "OTHER-2"));
    EXPECT_EQ(files(), (std::set<std::string>{"units/ops/content/tasks/todo/TSK-1.md",
                                              "units/ops/content/tasks/todo/TSK-2.md",
                                              "units/ops/content/tasks/todo/TSK-3.md"}));
    EXPECT_EQ(announced, std::vector<std::int64_t>{2});
}

// A run that applied a batch of moves and ended before it saved the cursor
// leaves the rows and files where the batch puts them; the same batch comes
// again. The file at a move's target is then the item's own, as this program
// wrote it: it is written over, never set aside as someone else's. A save
// made there since is still kept.
TEST_F(DownloadTest, AMoveBroughtAgainFindsItsOwnFileAtTheTarget) {
    ContentItem moved = makeItem(1, "TSK-1", sales);
    ContentItem saved = makeItem(2, "TSK-2", sales);
    seed({sales, ops}, {moved, saved});
    auto inOps = [&](ContentItem item) {
        item.spaceId = ops.spaceId;
        item.version = 2;
        return item;
    };
    const SyncStateResponse batch = changes(90, std::nullopt,
                                            {change(81, "move", inOps(moved), sales.spaceId),
                                             change(82, "move", inOps(saved), sales.spaceId)},
                                            {inOps(moved), inOps(saved)});
    store->failing = {"saveSyncCursor"};
    reply(batch);
    EXPECT_TRUE(makeEngine()->performIncrementalSync(kOrg).isFailure());
    store->failing.clear();
    ASSERT_EQ(store->real.latestSeq(kOrg), 10);
    const std::string written = read(fileOf(inOps(moved), ops));
    const std::string edit = read(fileOf(inOps(saved), ops)) + "A line saved meanwhile.\n";
    ::tessaline::testsupport::writeFile(fileOf(inOps(saved), ops), edit);
    watcher.clearCalls();
    announced.clear();

    reply(batch);
    SyncResult result = makeEngine()->performIncrementalSync(kOrg);

    ASSERT_TRUE(result.isSuccess()) << result.debugText();
    EXPECT_EQ(read(fileOf(inOps(moved), ops)), written);
    EXPECT_EQ(files(), (std::set<std::string>{"units/ops/content/tasks/todo/TSK-1.md",
                                              "units/ops/content/tasks/todo/TSK-2.md"}));
    std::vector<fs::path> copies = quarantined();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read(copies[0]), edit);
    EXPECT_EQ(announced, std::vector<std::int64_t>{1});
    EXPECT_EQ(store->real.latestSeq(kOrg), 90);
}

// Names from the cloud that would lead out of the workspace: the item is
// skipped with a line, the rest syncs, and nothing outside the root changes.
TEST_F(DownloadTest, HostileNamesNeverLeaveTheRoot) {
    const fs::path sentinel = dir.path() / "Tessaline" / "sentinel.md";
    ::tessaline::testsupport::writeFile(sentinel, "keep me");
    ContentItem good = makeItem(1, "TSK-1", sales);
    struct Case {
        const char* name;
        std::function<void(ContentItem&)> spoil;
    };
    const std::vector<Case> cases = {
        {"content id", [](ContentItem& i) { i.contentId = "../../../sentinel"; }},
        {"slug", [](ContentItem& i) { i.slug = "x/../../../../../sentinel"; }},
        {"type key", [](ContentItem& i) { i.typeKey = ".."; }},
        {"status", [](ContentItem& i) { i.status = "../../../.."; }},
    };
    Space hostileSpace = makeSpace(150, "../..", "..");
    std::vector<ContentItem> items{good};
    int id = 10;
    for (const Case& c : cases) {
        ++id;
        ContentItem item = makeItem(id, "BAD-" + std::to_string(id), sales);
        c.spoil(item);
        items.push_back(item);
    }
    ContentItem inHostileSpace = makeItem(++id, "TSK-9", hostileSpace);
    items.push_back(inHostileSpace);

    reply(snapshot(100, {sales, hostileSpace}, items));
    SyncResult full = makeEngine()->performFullSync(kOrg);
    ASSERT_TRUE(full.isSuccess()) << full.debugText();
    EXPECT_EQ(store->real.latestSeq(kOrg), 100);
    EXPECT_EQ(read(sentinel), "keep me");
    EXPECT_EQ(files(), (std::set<std::string>{"units/sales-team/content/tasks/todo/TSK-1.md"}));

    std::vector<ChangeLogEntry> entries;
    std::int64_t seq = 100;
    for (const ContentItem& item : items)
        entries.push_back(change(++seq, "update", item));
    for (const ContentItem& item : items)
        entries.push_back(change(++seq, "archive", item));
    reply(changes(200, std::nullopt, entries, items));
    SyncResult incremental = makeEngine()->performIncrementalSync(kOrg);
    ASSERT_TRUE(incremental.isSuccess()) << incremental.debugText();
    EXPECT_EQ(store->real.latestSeq(kOrg), 200);
    EXPECT_EQ(read(sentinel), "keep me");
    EXPECT_TRUE(files().empty());
}

TEST_F(DownloadTest, RelocationFindsAFileOneFolderDeepOnly) {
    ContentItem task = makeItem(1, "TSK-1", sales, "done");
    const fs::path typeFolder = root / "units/sales-team/content/tasks";
    auto engine = makeEngine();

    engine->relocateMovedFile(task, sales);  // no type folder: nothing
    ::tessaline::testsupport::writeFile(typeFolder / ".hidden/TSK-1.md", "hidden");
    // A folder that is a link could lead anywhere: its file is not taken.
    const fs::path outside = dir.path() / "outside";
    ::tessaline::testsupport::writeFile(outside / "TSK-1.md", "not ours");
    fs::create_directory_symlink(outside, typeFolder / "linked");
    ::tessaline::testsupport::writeFile(typeFolder / "TSK-1.md", "top");
    engine->relocateMovedFile(task, sales);
    EXPECT_FALSE(fs::exists(fileOf(task, sales)));
    EXPECT_EQ(read(outside / "TSK-1.md"), "not ours");

    ::tessaline::testsupport::writeFile(typeFolder / "open/TSK-1.md", "mine");
    engine->relocateMovedFile(task, sales);
    EXPECT_EQ(read(fileOf(task, sales)), "mine");
    EXPECT_THAT(lines(), ElementsAre("moved TSK-1.md from open → done"));
    engine->relocateMovedFile(task, sales);  // already in place
    EXPECT_EQ(lines().size(), 1u);
}

// A batch that grants a space and edits items already on disk hands over to
// the full sync. The files are still what this program wrote for the old
// versions: they take the new ones, with no copy and nothing kept as unsent,
// also when an earlier run stored the batch's rows and ended before it wrote
// the files.
TEST_F(DownloadTest, FilesBehindTheirRowsTakeTheCloudsVersion) {
    ContentItem edited = makeItem(1, "TSK-1", sales);
    ContentItem archived = makeItem(2, "TSK-2", sales);
    ContentItem granted = makeItem(3, "TSK-3", ops);
    seed({sales}, {edited, archived});
    edited.version = 2;
    edited.title = "Cloud title";
    archived.version = 2;
    archived.archivedAt = instant("2025-03-01T00:00:00Z");

    reply(changes(50, std::vector<Space>{sales, ops},
                  {change(41, "update", edited), change(42, "archive", archived),
                   change(43, "create", granted)},
                  {edited, archived, granted}));
    reply(snapshot(50, {sales, ops}, {edited, archived, granted}));
    ASSERT_TRUE(makeEngine()->sync(kOrg).isSuccess());

    EXPECT_THAT(read(fileOf(edited, sales)), HasSubstr("Cloud title"));
    EXPECT_FALSE(fs::exists(fileOf(archived, sales)));
    EXPECT_TRUE(fs::exists(fileOf(granted, ops)));
    EXPECT_TRUE(quarantined().empty());
    EXPECT_TRUE(store->real.fetchDirtyFiles().empty());
    EXPECT_THAT(announced, ::testing::IsEmpty());

    // The rows of the next batch stored by a run that ended before its files.
    ContentItem again = edited;
    again.version = 3;
    again.title = "Third title";
    store->real.applyChanges({change(51, "update", again)}, {again}, kOrg);
    reply(changes(60, std::nullopt, {change(51, "update", again)}, {again}));
    ASSERT_TRUE(makeEngine()->performIncrementalSync(kOrg).isSuccess());
    EXPECT_THAT(read(fileOf(again, sales)), HasSubstr("Third title"));
    EXPECT_TRUE(quarantined().empty());
    for (const std::string& line : lines())
        EXPECT_THAT(line, ::testing::Not(HasSubstr("kept as unsent")));
}

// A save that lands after the download looked at a file and before it
// replaces, moves or removes it is kept: in the file and marked for upload
// where the cloud did not change the item, as a conflict copy where it did.
TEST_F(DownloadTest, ASaveMadeWhileTheDownloadRunsIsKept) {
    struct Case {
        const char* name;
        std::function<SyncResult(ContentItem& item)> download;
        // The save is found at this file of the item (before the step).
        std::function<fs::path(const ContentItem& item)> savedAt;
        bool stays;  // in the file and dirty, else a conflict copy
    };
    const std::vector<Case> cases = {
        {"a write of a newer version",
         [&](ContentItem& item) {
             item.version = 2;
             item.title = "Cloud title";
             reply(changes(1000, std::nullopt, {change(999, "update", item)}, {item}));
             return makeEngine()->performIncrementalSync(kOrg);
         },
         [&](const ContentItem& item) { return fileOf(item, sales); }, false},
        {"a full sync's write of the version the file is based on",
         [&](ContentItem& item) {
             reply(snapshot(1000, {sales, ops}, {item}));
             return makeEngine()->performFullSync(kOrg);
         },
         [&](const ContentItem& item) { return fileOf(item, sales); }, true},
        {"a removal of an archived item",
         [&](ContentItem& item) {
             item.version = 2;
             item.archivedAt = instant("2025-03-01T00:00:00Z");
             reply(changes(1000, std::nullopt, {change(999, "archive", item)}, {item}));
             return makeEngine()->performIncrementalSync(kOrg);
         },
         [&](const ContentItem& item) { return fileOf(item, sales); }, false},
        {"a move to another space",
         [&](ContentItem& item) {
             item.version = 2;
             item.spaceId = ops.spaceId;
             reply(changes(1000, std::nullopt, {change(999, "move", item, sales.spaceId)}, {item}));
             return makeEngine()->performIncrementalSync(kOrg);
         },
         [&](const ContentItem& item) {
             ContentItem before = item;
             before.spaceId = sales.spaceId;
             return fileOf(before, sales);
         },
         false},
        {"a move back from another status folder",
         [&](ContentItem& item) {
             fs::create_directories(root / "units/sales-team/content/tasks/open");
             fs::rename(fileOf(item, sales), root / "units/sales-team/content/tasks/open" /
                                                 fileOf(item, sales).filename());
             item.version = 2;
             item.title = "Cloud title";
             reply(changes(1000, std::nullopt, {change(999, "update", item)}, {item}));
             return makeEngine()->performIncrementalSync(kOrg);
         },
         [&](const ContentItem& item) {
             return root / "units/sales-team/content/tasks/open" / fileOf(item, sales).filename();
         },
         false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const int number = 10 + static_cast<int>(i);
        ContentItem item = makeItem(number, "TSK-" + std::to_string(number), sales);
        seed({sales, ops}, {item}, 10 * number);
        store->real.clearDirtyFiles(store->real.fetchDirtyFiles());
        std::string saved;
        int saves = 0;
        const fs::path savedAt = c.savedAt(item);
        beforeFileChange = [&](const fs::path& file) {
            if (file != savedAt || saves++ > 0)
                return;
            saved = read(file) + "\nsaved while the download ran\n";
            ::tessaline::testsupport::writeFile(file, saved);
        };
        const SyncResult result = c.download(item);
        beforeFileChange = nullptr;
        ASSERT_TRUE(result.isSuccess()) << result.debugText();
        ASSERT_EQ(saves, 1);

        std::vector<std::string> copies;
        for (const fs::path& copy : quarantined()) {
            if (copy.filename().string().starts_with(item.contentId + "_"))
                copies.push_back(read(copy));
        }
        if (c.stays) {
            EXPECT_EQ(read(savedAt), saved);
            EXPECT_THAT(copies, ::testing::IsEmpty());
            ASSERT_EQ(store->real.fetchDirtyFiles().size(), 1u);
            EXPECT_EQ(store->real.fetchDirtyFiles()[0].path, savedAt.string());
        } else {
            EXPECT_THAT(copies, ElementsAre(saved));
            EXPECT_THAT(announced, ElementsAre(1));
        }
    }
}

// The engine's own moves are no local changes: both names stay hidden from
// the watcher until two seconds after the move, as a write's name does.
TEST_F(DownloadTest, TheEnginesOwnMovesStayHiddenFromTheWatcher) {
    ContentItem task = makeItem(1, "TSK-1", sales, "open");
    seed({sales}, {task});
    const fs::path source = fileOf(task, sales);
    task.status = "in-progress";
    task.version = 2;
    // Another member moved the task on: its file still lies in the old folder.
    reply(changes(20, std::nullopt, {change(11, "update", task)}, {task}));

    ASSERT_TRUE(makeEngine()->performIncrementalSync(kOrg).isSuccess());

    EXPECT_THAT(lines(), ::testing::Contains("moved TSK-1.md from open → in-progress"));
    EXPECT_FALSE(fs::exists(source));
    for (const fs::path& path : {source, fileOf(task, sales)}) {
        EXPECT_THAT(watcher.calls(), ::testing::Contains("+" + path.string()));
        EXPECT_THAT(watcher.calls(), ::testing::Not(::testing::Contains("-" + path.string())));
    }
    scheduler->advance(std::chrono::seconds(2));
    for (const fs::path& path : {source, fileOf(task, sales)})
        EXPECT_THAT(watcher.calls(), ::testing::Contains("-" + path.string()));
}

// The cloud's answer to this program's own upload comes down as a change of
// the version the row already holds. An edit saved on that version (or on
// the one this program sent) while the download runs, too late for the
// watcher, is no conflict: it stays in the file, marked for the upload.
TEST_F(DownloadTest, AnEditOfTheVersionTheRowHoldsStaysForTheUpload) {
    struct Case {
        const char* name;
        bool full;
        bool justBeforeTheWrite;  // else before the download looked
        std::int64_t named;       // the version the saved file names; the row holds 2
    };
    const Case cases[] = {
        {"own answer, saved before the download looked", false, false, 2},
        {"own answer, saved just before the write", false, true, 2},
        {"own answer, saved on the version sent", false, false, 1},
        {"own answer, saved on the version sent, just before the write", false, true, 1},
        {"full sync, saved before the download looked", true, false, 2},
        {"full sync, saved just before the write", true, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncHarness fixture;
        ContentItem item = makeItem(1, "TSK-1", sales);
        item.version = 2;
        fixture.reply(snapshot(10, {sales}, {item}));
        ASSERT_TRUE(fixture.makeEngine()->performFullSync(kOrg).isSuccess());
        const fs::path file = fixture.fileOf(item, sales);
        // Version 2 was this program's answer to its upload of version 1 from this file.
        fixture.store->real.recordSentUploads({{item.id, "h-sent", file.string(), 1, 2}});
        fixture.scheduler->advance(std::chrono::seconds(5));
        ContentItem onNamed = item;
        onNamed.version = c.named;
        onNamed.body = "Saved by the agent";
        const std::string saved = MarkdownSerializer::serialize(onNamed);
        if (c.justBeforeTheWrite) {
            fixture.beforeFileChange = [&](const fs::path& changed) {
                if (changed == file && read(file) != saved)
                    ::tessaline::testsupport::writeFile(file, saved);
            };
        } else {
            ::tessaline::testsupport::writeFile(file, saved);
        }
        ContentItem answer = item;
        answer.updatedAt = instant("2025-03-01T00:00:00Z");
        if (c.full)
            fixture.reply(snapshot(20, {sales}, {answer}));
        else
            fixture.reply(changes(20, std::nullopt, {change(11, "update", answer)}, {answer}));

        SyncResult result = c.full ? fixture.makeEngine()->performFullSync(kOrg)
                                   : fixture.makeEngine()->performIncrementalSync(kOrg);

        ASSERT_TRUE(result.isSuccess()) << result.debugText();
        EXPECT_THAT(fixture.quarantined(), ::testing::IsEmpty());
        EXPECT_THAT(fixture.announced, ::testing::IsEmpty());
        EXPECT_EQ(read(file), saved);
        std::vector<std::string> dirty;
        for (const DirtyFile& entry : fixture.store->real.fetchDirtyFiles())
            dirty.push_back(entry.path);
        EXPECT_THAT(dirty, ElementsAre(file.string()));
        EXPECT_EQ(fixture.store->real.latestSeq(kOrg), 20);
    }
}

// A container folder swapped for a link to a folder outside the workspace:
// nothing is written or removed through it (a write is skipped with a line),
// and the others sync.
TEST_F(DownloadTest, NothingIsWrittenOrRemovedThroughALinkedFolder) {
    ContentItem linked = makeItem(1, "TSK-1", sales);
    ContentItem archived = makeItem(2, "TSK-2", sales);
    ContentItem plain = makeItem(3, "TSK-3", sales, "done");
    seed({sales}, {linked, archived, plain});
    const fs::path outside = dir.path() / "outside";
    const fs::path todo = fileOf(linked, sales).parent_path();
    fs::create_directories(outside);
    ::tessaline::testsupport::writeFile(outside / "TSK-1.md", "not ours");
    ::tessaline::testsupport::writeFile(outside / "TSK-2.md", "not ours either");
    fs::remove_all(todo);
    fs::create_directory_symlink(outside, todo);

    linked.version = 2;
    linked.title = "Cloud title";
    archived.version = 2;
    archived.archivedAt = instant("2025-03-01T00:00:00Z");
    plain.version = 2;
    plain.title = "Cloud title";
    reply(changes(90, std::nullopt,
                  {change(81, "update", linked), change(82, "archive", archived),
                   change(83, "update", plain)},
                  {linked, archived, plain}));
    ASSERT_TRUE(makeEngine()->performIncrementalSync(kOrg).isSuccess());

    EXPECT_EQ(read(outside / "TSK-1.md"), "not ours");
    EXPECT_EQ(read(outside / "TSK-2.md"), "not ours either");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(outside))
        ++entries;
    EXPECT_EQ(entries, 2u);
    EXPECT_THAT(read(fileOf(plain, sales)), HasSubstr("Cloud title"));
    EXPECT_THAT(lines(), ::testing::Contains(HasSubstr("skipped item TSK-1 — ")));
}

// The row kept the version sent (its file could not take the cloud's answer)
// and the file was saved again: the cloud's newer version is the answer to
// this program's own upload, so the save stays in the file for the upload,
// whether the download sees it or it lands just before the write, and the
// row says the newer version it will be sent on.
TEST_F(DownloadTest, AnEditOfTheVersionSentStaysWhenOnlyTheAnswerToItCameSince) {
    struct Case {
        const char* name;
        bool full;
        bool justBeforeTheWrite;
    };
    const Case cases[] = {
        {"saved before the download looked", false, false},
        {"saved just before the write", false, true},
        {"full sync, saved before the download looked", true, false},
        {"full sync, saved just before the write", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncHarness fixture;
        ContentItem sent = makeItem(1, "TSK-1", sales);
        fixture.reply(snapshot(10, {sales}, {sent}));
        ASSERT_TRUE(fixture.makeEngine()->performFullSync(kOrg).isSuccess());
        const fs::path file = fixture.fileOf(sent, sales);
        // Version 2 is the cloud's answer to this program's upload of version 1 from this file.
        fixture.store->real.recordSentUploads({{sent.id, "h-sent", file.string(), 1, 2}});
        fixture.scheduler->advance(std::chrono::seconds(5));
        ContentItem edited = sent;
        edited.body = "Saved by the agent";
        const std::string saved = MarkdownSerializer::serialize(edited);
        if (c.justBeforeTheWrite) {
            fixture.beforeFileChange = [&](const fs::path& changed) {
                if (changed == file && read(file) != saved)
                    ::tessaline::testsupport::writeFile(file, saved);
            };
        } else {
            ::tessaline::testsupport::writeFile(file, saved);
        }
        ContentItem answer = sent;
        answer.version = 2;
        answer.title = "Sent title";
        if (c.full)
            fixture.reply(snapshot(20, {sales}, {answer}));
        else
            fixture.reply(changes(20, std::nullopt, {change(11, "update", answer)}, {answer}));

        SyncResult result = c.full ? fixture.makeEngine()->performFullSync(kOrg)
                                   : fixture.makeEngine()->performIncrementalSync(kOrg);

        ASSERT_TRUE(result.isSuccess()) << result.debugText();
        EXPECT_THAT(fixture.quarantined(), ::testing::IsEmpty());
        EXPECT_THAT(fixture.announced, ::testing::IsEmpty());
        EXPECT_EQ(read(file), saved);
        std::vector<std::string> dirty;
        for (const DirtyFile& entry : fixture.store->real.fetchDirtyFiles())
            dirty.push_back(entry.path);
        EXPECT_THAT(dirty, ElementsAre(file.string()));
        const std::vector<ContentItem> rows = fixture.store->real.fetchContentItems(kOrg);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].version, 2);
        EXPECT_EQ(fixture.store->real.latestSeq(kOrg), 20);
    }
}

}  // namespace
}  // namespace tessaline::core::synctest
