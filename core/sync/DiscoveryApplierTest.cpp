/*
 * Sends batches of actions through a DiscoveryApplier and checks what reached the store and which
 * lines were logged, in order. Failures are set by naming a store call in `store.failing`, or by a
 * writer that throws; `store.real` is then read to see what was in fact written.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/sync/DiscoveryApplier.h"
#include "testing/support/SyncHarness.h"

namespace tessaline::core::synctest {
namespace {

using namespace ::tessaline::testsupport;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Origin = MarkDirty::Origin;

// GoogleTest builds a new fixture for each test, so none sees another's marks or log lines.
// Members are initialised in the order declared: `dir` must stay above `store`, which takes its
// file path from it, and `space` above `item`.
class DiscoveryApplierTest : public ::testing::Test {
  protected:
    // Keyed by path, so the checks do not depend on the order in which the store returns its
    // entries.
    std::map<std::string, std::string> dirty() {
        std::map<std::string, std::string> out;
        for (const auto& entry : store.real.fetchDirtyFiles())
            out[entry.path] = entry.changeType;
        return out;
    }
    // Each call builds a new applier, so between two calls in one test only the store and the log
    // carry over. The default writer is empty.
    void apply(const std::vector<DiscoveryAction>& actions,
               DiscoveryApplier::ItemFileWriter writer = {}) {
        DiscoveryApplier(store, platform::Logger().to(logged), std::move(writer)).apply(actions);
    }

    ::tessaline::testsupport::TempDir dir;
    ScriptedStore store{(dir.path() / "state.db").string()};
    std::shared_ptr<platform::CaptureLogSink> logged = std::make_shared<platform::CaptureLogSink>();
    Space space = makeSpace(100, "unit", "Growth");
    ContentItem item = makeItem(1, "TSK-GRO-000001", space);
    // A batch of watcher events: a deletion of a known item, one of an
    // unknown file, and a move.
    const std::vector<DiscoveryAction> batch = {
        MarkDirty{"/w/a.md", "deleted", Origin::fileEvent},
        RecordDeletion{"/w/a.md", {uuid(1), 7}},
        MarkDirty{"/w/notes.md", "deleted", Origin::fileEvent},
        DeletionUnknown{"/w/notes.md"},
        LogLine{"fileWatcher: container move detected a.md open → done"},
        MarkDirty{"/w/done/a.md", "modified", Origin::containerMove},
    };
};

TEST_F(DiscoveryApplierTest, ABatchIsWrittenInOrder) {
    apply(batch);
    EXPECT_EQ(dirty(), (std::map<std::string, std::string>{{"/w/a.md", "deleted"},
                                                           {"/w/notes.md", "deleted"},
                                                           {"/w/done/a.md", "modified"}}));
    // The id and version 7 arrive as the RecordDeletion step gave them, while notes.md is marked
    // but has no record.
    EXPECT_EQ(store.real.deletedContent("/w/a.md"), (DeletedContent{uuid(1), 7}));
    EXPECT_FALSE(store.real.deletedContent("/w/notes.md").has_value());
    EXPECT_THAT(logged->lines(),
                ElementsAre("fileWatcher: deletion metadata not found for /w/notes.md — will retry",
                            "fileWatcher: container move detected a.md open → done"));
}

// A store that refuses a write: the event is logged and left at that, so no
// deletion is recorded for a file that is not marked; the rest goes on.
TEST_F(DiscoveryApplierTest, ARefusedWriteOfAnEventIsLoggedAndTheOthersGoOn) {
    store.failing = {"markDirty"};
    apply(batch);
    EXPECT_THAT(dirty(), IsEmpty());
    EXPECT_FALSE(store.real.deletedContent("/w/a.md").has_value());
    // Six actions leave four lines: the two deletion steps behind refused marks say nothing, not
    // even "will retry" for notes.md.
    EXPECT_THAT(logged->lines(),
                ElementsAre("fileWatcher: failed to mark dirty: markDirty failed",
                            "fileWatcher: failed to mark dirty: markDirty failed",
                            "fileWatcher: container move detected a.md open → done",
                            "fileWatcher: failed to mark container move dirty: markDirty failed"));

    // The log is cleared so that the next check sees the second run alone; the first run left no
    // marks, so the same batch can serve again.
    logged->clear();
    store.failing = {"recordDeletedContent"};
    apply(batch);
    // All three marks stand, that of /w/a.md included: a failed deletion record does not take back
    // its mark.
    EXPECT_EQ(dirty().size(), 3u);
    EXPECT_THAT(logged->lines(),
                ElementsAre("fileWatcher: failed to record deletion metadata for /w/a.md: "
                            "recordDeletedContent failed",
                            "fileWatcher: deletion metadata not found for /w/notes.md — will retry",
                            "fileWatcher: container move detected a.md open → done"));
}

TEST_F(DiscoveryApplierTest, ARefusedMarkEndsTheCheckAtStart) {
    store.failing = {"markDirty"};
    int writes = 0;
    // The refused mark comes first, so a writer call would show that the loop went on after it.
    EXPECT_THROW(apply({MarkDirty{"/w/a.md", "modified", Origin::startCheck},
                        WriteMissingFile{item, space, "/w/b.md"}},
                       [&](const ContentItem&, const Space&) { ++writes; }),
                 std::runtime_error);
    EXPECT_EQ(writes, 0);
    // The error reaches the caller as an exception and is not logged as well.
    EXPECT_THAT(logged->lines(), IsEmpty());
}

TEST_F(DiscoveryApplierTest, MissingFilesAreWrittenAgainOneByOne) {
    const std::vector<DiscoveryAction> restores = {
        WriteMissingFile{item, space, "/w/a.md"},
        WriteMissingFile{item, space, "/w/b.md"},
        WriteMissingFile{item, space, "/w/c.md"},
    };
    int calls = 0;
    // The counter goes up before the throw, so it counts attempts: three calls, the second
    // refused, leave two files for the closing line.
    apply(restores, [&](const ContentItem&, const Space&) {
        if (++calls == 2)
            throw std::runtime_error("refused");
    });
    EXPECT_EQ(calls, 3);
    EXPECT_THAT(
        logged->lines(),
        ElementsAre("performInitialSync: could not write missing file /w/b.md again: refused",
                    "performInitialSync: 2 files missing since the program last ran "
                    "written again from the store"));

    // Without a writer they stay missing, quietly.
    logged->clear();
    // No file is counted as restored either, so the closing line is left out too.
    apply(restores);
    EXPECT_THAT(logged->lines(), IsEmpty());
}

}  // namespace
}  // namespace tessaline::core::synctest
