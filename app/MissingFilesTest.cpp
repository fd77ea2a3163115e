// Item files that went missing while the program was not running, checked at
// start against a real engine, store and workspace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/AppState.h"
#include "app/MakeAppState.h"
#include "core/workspace/MarkdownSerializer.h"
#include "testing/support/SyncHarness.h"
#include "testing/time/ManualMainQueue.h"

namespace tessaline::app::cycletest {
namespace {

using namespace ::tessaline::testsupport;

using ::testing::IsEmpty;

class MissingFiles : public ::testing::Test {
  protected:
    MissingFiles() {
        space = h.cloud->addSpace("unit", "Core");
        for (int i = 0; i < 3; ++i)
            items.push_back(h.cloud->createItem(space, "task", "Item " + std::to_string(i), "open",
                                                "Body " + std::to_string(i)));
        EXPECT_TRUE(h.cycle().isSuccess());
        for (const auto& item : items)
            downloaded.push_back(testsupport::readFile(h.fileOf(item)));
        state = AppState::create(AppState::Services{
            .mainQueue = std::make_shared<platform::ManualMainQueue>(h.clock),
            .clock = h.clock,
            .scheduler = h.scheduler,
            .workers = workers,
            .log = platform::Logger().to(logged),
            .localStore = h.store,
            .writeItemFile = itemFileWriter(h.engine),
        });
    }
    // The pool is stopped here, not by its last reference, which a job still
    // running could drop on one of the pool's own threads.
    ~MissingFiles() override {
        state->shutdown();
        workers->stop();
    }

    // The check the start runs, watched as a cycle is: every change of an
    // item file falls on a path hidden from the watcher, and none stays
    // hidden once the engine's release delay has passed.
    void checkAtStart() {
        h.recorder->settle();
        (void)h.recorder->take();
        h.watcher.resetSeen();
        state->markOfflineEdits(h.orgId, h.root);
        h.scheduler->advance(std::chrono::seconds(3));
        h.recorder->settle();
        const auto stray = unsuppressedChanges(h.recorder->take(), h.watcher.seen(), h.root, {});
        EXPECT_THAT(stray, IsEmpty());
        EXPECT_THAT(h.watcher.current(), IsEmpty());
    }
    bool logged_(const std::string& line) const {
        auto lines = logged->lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    SyncHarness h{overFakeCloud()};
    core::Space space;
    std::vector<core::ContentItem> items;
    std::vector<std::string> downloaded;
    std::shared_ptr<platform::CaptureLogSink> logged = std::make_shared<platform::CaptureLogSink>();
    std::shared_ptr<platform::WorkerPool> workers = platform::makeThreadWorkerPool();
    std::shared_ptr<AppState> state;
};

TEST_F(MissingFiles, AFileGoneUnseenIsWrittenAgainARecordedDeletionUploads) {
    // Gone without a trace; deleted while the watcher ran; moved to another
    // status folder while the program was not running.
    const fs::path gone = h.fileOf(items[0]);
    fs::remove(gone);
    h.userDelete(*h.row(items[1].id));
    const fs::path movedFrom = h.fileOf(items[2]);
    const fs::path movedTo = movedFrom.parent_path().parent_path() / "done" / movedFrom.filename();
    fs::create_directories(movedTo.parent_path());
    fs::rename(movedFrom, movedTo);

    checkAtStart();

    ASSERT_TRUE(fs::exists(gone));
    EXPECT_EQ(testsupport::readFile(gone), downloaded[0]);
    EXPECT_FALSE(fs::exists(h.fileOf(items[1])));
    EXPECT_FALSE(fs::exists(movedFrom));
    EXPECT_EQ(h.dirtyPaths(),
              (std::set<std::string>{h.fileOf(items[1]).string(), movedTo.string()}));
    EXPECT_TRUE(
        logged_("performInitialSync: 1 files missing since the program last ran written "
                "again from the store"));

    ASSERT_TRUE(h.cycle().isSuccess());
    EXPECT_EQ(h.cloud->item(items[0].id)->version, items[0].version);
    EXPECT_TRUE(h.cloud->item(items[1].id)->archivedAt.has_value());
    EXPECT_EQ(h.cloud->item(items[2].id)->status, "done");
    EXPECT_THAT(h.differencesFromCloud(), IsEmpty());
    EXPECT_THAT(h.dirtyPaths(), IsEmpty());
}

// An archived item has no file by design, whether the cloud archived it or
// the member's deletion did: the start must not bring it back.
TEST_F(MissingFiles, AnArchivedItemStaysWithoutAFile) {
    const fs::path archivedThere = h.fileOf(items[0]);
    const fs::path deletedHere = h.fileOf(items[1]);
    h.cloud->archiveItem(items[0].id);
    h.userDelete(*h.row(items[1].id));
    ASSERT_TRUE(h.cycle().isSuccess());
    ASSERT_FALSE(fs::exists(archivedThere));
    ASSERT_TRUE(h.cloud->item(items[1].id)->archivedAt.has_value());

    checkAtStart();

    EXPECT_FALSE(fs::exists(archivedThere));
    EXPECT_FALSE(fs::exists(deletedHere));
    EXPECT_THAT(h.dirtyPaths(), IsEmpty());
    ASSERT_TRUE(h.cycle().isSuccess());
    EXPECT_THAT(h.differencesFromCloud(), IsEmpty());
}

// A status move the watcher marked before the program was killed: the start
// must not write the item again at its old place (two files, one id).
TEST_F(MissingFiles, AMoveMarkedBeforeAKillIsNotUndone) {
    const fs::path movedFrom = h.fileOf(items[0]);
    const fs::path movedTo = movedFrom.parent_path().parent_path() / "done" / movedFrom.filename();
    fs::create_directories(movedTo.parent_path());
    fs::rename(movedFrom, movedTo);
    h.store->markDirty(movedTo.string(), "modified");

    checkAtStart();

    EXPECT_FALSE(fs::exists(movedFrom));
    EXPECT_EQ(h.dirtyPaths(), (std::set<std::string>{movedTo.string()}));
    ASSERT_TRUE(h.cycle().isSuccess());
    EXPECT_EQ(h.cloud->item(items[0].id)->status, "done");
    EXPECT_THAT(h.differencesFromCloud(), IsEmpty());
}

// A sync cycle can run while the start checks the files (an agent asks for
// one as the program comes up). The row the check read is then older than
// what that cycle wrote at the missing place, and the cursor has passed the
// change: a stale row written over it would stay until the item changes again.
TEST_F(MissingFiles, TheCloudsVersionWrittenMeanwhileIsNotReplacedByTheRow) {
    const fs::path gone = h.fileOf(items[0]);
    fs::remove(gone);
    core::ContentItem edited = *h.cloud->item(items[0].id);
    edited.body = "Edited on the cloud";
    h.cloud->putItem(edited);
    auto writer = itemFileWriter(h.engine);
    auto racing = AppState::create(AppState::Services{
        .mainQueue = std::make_shared<platform::ManualMainQueue>(h.clock),
        .clock = h.clock,
        .scheduler = h.scheduler,
        .workers = workers,
        .log = platform::Logger().to(logged),
        .localStore = h.store,
        .writeItemFile =
            [&](const core::ContentItem& item, const core::Space& itemSpace) {
                EXPECT_TRUE(h.cycle().isSuccess());
                writer(item, itemSpace);
            },
    });

    racing->markOfflineEdits(h.orgId, h.root);
    racing->shutdown();

    ASSERT_TRUE(fs::exists(gone));
    EXPECT_EQ(testsupport::readFile(gone),
              core::MarkdownSerializer::serialize(*h.cloud->item(items[0].id)));
    ASSERT_TRUE(h.cycle().isSuccess());
    EXPECT_THAT(h.differencesFromCloud(), IsEmpty());
    EXPECT_THAT(h.dirtyPaths(), IsEmpty());
}

TEST_F(MissingFiles, NothingIsWrittenOutsideTheWorkspace) {
    const fs::path outside = h.home / "outside";
    fs::create_directories(outside);
    const core::ContentItem row = *h.row(items[0].id);
    const fs::path folder = h.fileOf(items[0]).parent_path();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool refused;  // the write was tried and refused
    };
    const std::vector<Case> cases = {
        {"the status folder is a link out of the workspace",
         [&] {
             fs::remove_all(folder);
             fs::create_directory_symlink(outside, folder);
         },
         true},
        {"the item file's place holds a link out of the workspace",
         [&] {
             fs::remove(h.fileOf(items[0]));
             fs::create_symlink(outside / "target.md", h.fileOf(items[0]));
         },
         false},
        {"a stored row whose names climb out",
         [&] {
             auto hostile = row;
             hostile.contentId = "../../../../../outside/escape";
             hostile.slug = "../../escape";
             h.store->upsertContentItems({hostile});
             fs::remove(h.fileOf(items[0]));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logged->clear();
        c.arrange();
        checkAtStart();
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_FALSE(fs::exists(outside / "target.md"));
        for (const auto& entry : fs::recursive_directory_iterator(h.home))
            EXPECT_EQ(entry.path().filename().string().find("escape"), std::string::npos)
                << entry.path();
        bool refusal = false;
        for (const auto& line : logged->lines())
            refusal =
                refusal || line.starts_with("performInitialSync: could not write missing file");
        EXPECT_EQ(refusal, c.refused);
        // Put back as the download left it.
        fs::remove_all(folder);
        h.store->upsertContentItems({row});
        for (std::size_t i = 0; i < items.size(); ++i)
            testsupport::writeFile(h.fileOf(items[i]), downloaded[i]);
    }
}

}  // namespace
}  // namespace tessaline::app::cycletest
