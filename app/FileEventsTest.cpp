/*
 * Feeds batches of file changes to AppState and checks the dirty records, deletion tombstones and
 * log lines that result. The fixture signs in first and then seeds the store with one item, whose
 * path the tests delete or move. Most tests call handleFileEvents directly; the watcher test goes
 * through a handler captured by RecordingWatcher. A deletion and a creation are paired as a move
 * only within one batch. The last test comes in another way: it prepares store and disk before
 * sign-in and checks what signing in marks.
 */
#include <gtest/gtest.h>

#include "core/workspace/MarkdownSerializer.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "testing/support/AppStateTesting.h"
#include "testing/support/Builders.h"

namespace tessaline::app {
namespace {

using Type = desktop::FileChangeEvent::EventType;

desktop::FileChangeEvent event(const std::filesystem::path& path, Type type) {
    return desktop::FileChangeEvent{.path = path, .type = type};
}

// GoogleTest builds a new fixture for each test, so no test sees the dirty records of another.
class FileEvents : public ::testing::Test {
  protected:
    void SetUp() override {
        app.signInAndSync();
        ASSERT_TRUE(app.settle());
        orgId = app.cloud->organization().id;
        root = app.dir.path() / "Tessaline" / "acme";
        core::Space space = testsupport::space("unit", "Growth");
        // Set before makeItem takes it; changed later, the item would point at a space that is not
        // in the seed.
        space.spaceId = testsupport::uuid(900);
        stored = testsupport::makeItem(testsupport::uuid(1), space.spaceId);
        stored.contentId = "TSK-GRO-000001";
        stored.status = "open";
        // The tombstones must carry this version, so the deletion test looks for 7.
        stored.version = 7;
        core::SyncStateResponse seed{};
        seed.spaces = std::vector<core::Space>{space};
        seed.content = std::vector<core::ContentItem>{stored};
        app.store->applyFullSync(seed, orgId);
        // Derived from the same item and space that were stored, so a lookup by path can find the
        // item.
        itemPath = root / core::WorkspaceFileNaming::relativePath(stored, space);
        // Drops the lines logged during sign-in, leaving each test only its own.
        app.logged->clear();
    }

    // Keyed by path, so tests can compare the whole set without depending on the store's order.
    // Two records for one path would collapse into the last one read.
    std::map<std::string, std::string> dirty() {
        std::map<std::string, std::string> out;
        for (const auto& entry : app.store->fetchDirtyFiles())
            out[entry.path] = entry.changeType;
        return out;
    }

    AppHarness app{{.withSession = true}};
    platform::Uuid orgId;
    std::filesystem::path root;
    core::ContentItem stored;
    std::filesystem::path itemPath;
};

TEST_F(FileEvents, AStatusFolderMoveIsOneEditAtTheNewPlace) {
    // The three paths differ only in the status folder; the equal file name is what ties the
    // deletion to the creations.
    auto open = root / "units/growth/content/tasks/open/TSK-GRO-000001-plan.md";
    auto done = root / "units/growth/content/tasks/done/TSK-GRO-000001-plan.md";
    auto other = root / "units/growth/content/tasks/blocked/TSK-GRO-000001-plan.md";
    // Five events go in and four records come out. The deletion under open disappears, and both
    // creations count as "modified" because the item already existed elsewhere. The renamed and
    // modified events keep their own types.
    app.state->handleFileEvents(
        {event(open, Type::deleted), event(done, Type::created), event(other, Type::created),
         event(root / "x.md", Type::renamed), event(root / "y.md", Type::modified)},
        root);
    EXPECT_EQ(dirty(),
              (std::map<std::string, std::string>{{done.string(), "modified"},
                                                  {other.string(), "modified"},
                                                  {(root / "x.md").string(), "renamed"},
                                                  {(root / "y.md").string(), "modified"}}));
    // A tombstone here would record the moved item as deleted.
    EXPECT_FALSE(app.store->deletedContent(open.string()).has_value());
    EXPECT_TRUE(
        app.logHas("fileWatcher: container move detected TSK-GRO-000001-plan.md open → done"));
    EXPECT_TRUE(
        app.logHas("fileWatcher: container move detected TSK-GRO-000001-plan.md open → blocked"));
    EXPECT_EQ(app.state->pendingUploads(), 4);
}

TEST_F(FileEvents, DeletionsRecordTheItemFoundByPathOrByContentId) {
    // The lower-case ID and the other slug rule out a match by path, so this file can be tied to
    // the item only through the content ID in its name, whatever its case. notes.md offers neither
    // way.
    auto renamedFile = itemPath.parent_path() / "tsk-gro-000001-other-slug.md";
    auto notes = root / "notes.md";
    app.state->handleFileEvents({event(itemPath, Type::deleted), event(renamedFile, Type::deleted),
                                 event(notes, Type::deleted)},
                                root);
    for (const auto& path : {itemPath, renamedFile}) {
        auto tombstone = app.store->deletedContent(path.string());
        // Fatal, because the lines below dereference the tombstone.
        ASSERT_TRUE(tombstone.has_value()) << path;
        EXPECT_EQ(tombstone->id, stored.id);
        EXPECT_EQ(tombstone->version, 7);
    }
    EXPECT_FALSE(app.store->deletedContent(notes.string()).has_value());
    EXPECT_TRUE(app.logHas("fileWatcher: deletion metadata not found for " + notes.string() +
                           " — will retry"));
    // The dirty record stays although no item was found, so the deletion is not forgotten. at()
    // throws if the record is absent, which fails the test.
    EXPECT_EQ(dirty().at(notes.string()), "deleted");
}

TEST_F(FileEvents, AMoveSplitOverTwoBatchesIsADeletionThenACreation) {
    // Going up two levels leaves the item's own status folder, so "done" becomes its sibling.
    auto done = itemPath.parent_path().parent_path() / "done" / itemPath.filename();
    // The deletion is already recorded when the second call brings the creation, so nothing is
    // paired: the tombstone stays and the new place counts as "created", not "modified".
    app.state->handleFileEvents({event(itemPath, Type::deleted)}, root);
    app.state->handleFileEvents({event(done, Type::created)}, root);
    EXPECT_EQ(dirty(), (std::map<std::string, std::string>{{itemPath.string(), "deleted"},
                                                           {done.string(), "created"}}));
    EXPECT_TRUE(app.store->deletedContent(itemPath.string()).has_value());
}

// Stores the folder and the handler instead of watching, so the test decides when batches arrive
// and on which thread. stop() leaves the handler in place.
class RecordingWatcher final : public desktop::FileWatcherProtocol {
  public:
    void start(const std::filesystem::path& folder, Handler handler) override {
        // The parameters hide the members of the same name, hence `this->`.
        this->folder = folder;
        this->handler = std::move(handler);
    }
    void stop() override {}
    std::filesystem::path folder;
    Handler handler;
};

TEST(FileEventsFromTheWatcher, BatchesAreHandledOneAtATimeInDeliveryOrder) {
    // The test keeps its own reference, to reach the handler after the services have been given
    // the watcher.
    auto watcher = std::make_shared<RecordingWatcher>();
    AppHarness app({.withSession = true, .customize = [&](AppState::Services& services) {
                        services.fileWatcher = watcher;
                    }});
    app.signInAndSync();
    ASSERT_TRUE(app.settle());
    auto root = app.dir.path() / "Tessaline" / "acme";
    EXPECT_EQ(watcher->folder, root);
    EXPECT_TRUE(app.logHas("fileWatcher: started watching " + root.string()));

    // A branch switch: every file deleted in one batch, made again in the next.
    std::vector<desktop::FileChangeEvent> deletions;
    std::vector<desktop::FileChangeEvent> creations;
    // Each path is deleted and then created. Batches handled in the wrong order would leave paths
    // marked "deleted".
    for (int i = 0; i < 200; ++i) {
        auto path = root / ("file" + std::to_string(i) + ".md");
        deletions.push_back(event(path, Type::deleted));
        creations.push_back(event(path, Type::created));
    }
    // Delivers from another thread. The join shows only that both handler calls have returned; the
    // records are awaited by running the queue below.
    std::thread delivery([&] {
        watcher->handler(deletions);
        watcher->handler(creations);
    });
    delivery.join();
    ASSERT_TRUE(app.queue->runUntil([&] {
        auto dirty = app.store->fetchDirtyFiles();
        // The count alone is not enough, since the deletions by themselves can already give 200
        // records. The wait ends only when all of them say "created".
        return dirty.size() == 200 &&
               std::all_of(dirty.begin(), dirty.end(), [](const core::DirtyFile& entry) {
                   return entry.changeType == "created";
               });
    }));
}

TEST(FileEventsWithoutStore, NothingIsWrittenOrLogged) {
    // With no store there is nowhere to record a change, so the event must pass without a log line
    // or a pending upload.
    AppHarness app({.withCloud = false, .withStore = false, .withOrchestrator = false});
    app.state->handleFileEvents({event("/w/a.md", Type::deleted)}, "/w");
    EXPECT_TRUE(app.logged->lines().empty());
    EXPECT_EQ(app.state->pendingUploads(), 0);
}

}  // namespace
}  // namespace tessaline::app

namespace tessaline::app {
namespace {

// Store and files are prepared before signInAndSync, as if an earlier run had synced the items and
// the user had then changed the folder.
TEST(OfflineEdits, FilesEditedWhileNotRunningAreMarkedBeforeTheFirstCycle) {
    AppHarness app({.withSession = true});
    auto orgId = app.cloud->organization().id;
    auto root = app.dir.path() / "Tessaline" / "acme";
    core::Space space = testsupport::space("unit", "Growth");
    std::vector<core::ContentItem> items;
    for (int i = 1; i <= 3; ++i) {
        auto item = testsupport::makeItem(testsupport::uuid(i), space.spaceId);
        item.contentId = "TSK-GRO-00000" + std::to_string(i);
        // This is no real hash of the text. The unchanged file must still be left out of the dirty
        // records, so an unequal cloud hash alone must not mark it as edited.
        item.contentHash = "the cloud's hash";
        items.push_back(item);
    }
    core::SyncStateResponse seed{};
    seed.spaces = std::vector<core::Space>{space};
    seed.content = items;
    app.store->applyFullSync(seed, orgId);
    auto pathOf = [&](const core::ContentItem& item) {
        return root / core::WorkspaceFileNaming::relativePath(item, space);
    };
    // Unchanged, edited, and gone.
    testsupport::writeFile(pathOf(items[0]), core::MarkdownSerializer::serialize(items[0]));
    testsupport::writeFile(pathOf(items[1]),
                           core::MarkdownSerializer::serialize(items[1]) + "An offline edit.\n");

    // A new file written offline, and files that are no items.
    auto newFile = pathOf(items[0]).parent_path() / "my-new-task.md";
    // Its name holds no content ID and no stored item has its path, so it is expected as
    // "created".
    testsupport::writeFile(newFile, "---\ntitle: New\ntype: task\n---\n\nBody\n");
    // These two also begin with front matter, so having it is not enough to make a file an item.
    testsupport::writeFile(root / "AGENTS.md", "---\ntitle: x\n---\n");
    testsupport::writeFile(root / "_capabilities/skills/a.md", "---\ntitle: x\n---\n");

    // No settle() follows: the records are expected as soon as this returns.
    app.signInAndSync();
    std::map<std::string, std::string> dirty;
    for (const auto& entry : app.store->fetchDirtyFiles())
        dirty[entry.path] = entry.changeType;
    EXPECT_EQ(dirty, (std::map<std::string, std::string>{{pathOf(items[1]).string(), "modified"},
                                                         {newFile.string(), "created"}}));
    // The third item has no file, yet it gets neither a dirty record nor a tombstone. A file found
    // absent at sign-in is not taken for a deletion.
    EXPECT_FALSE(app.store->deletedContent(pathOf(items[2]).string()).has_value());
}

}  // namespace
}  // namespace tessaline::app
