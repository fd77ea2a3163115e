// The state check can fail: on a state where a real sync left client and
// cloud agreeing it finds nothing, and each planted fault is named with its
// invariant.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/sqlite/Connection.h"
#include "testing/reliability/StateCheck.h"
#include "testing/support/SyncHarness.h"

namespace tessaline::testsupport {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kSecret = "eyJhbGciOiJIUzI1NiJ9.secret-access-token";

// Two remote items, a local edit and a local creation, synced by the real
// engine over FakeCloud and settled by a quiet cycle.
class AgreeingState {
  public:
    AgreeingState() {
        // What is under HOME before the client writes anything.
        fs::create_directories(h.home / "Documents");
        writeFile(h.home / "Documents" / "notes.txt", "mine");
        before = snapshotTree(h.home);

        space = h.cloud->addSpace("unit", "Core");
        first = h.cloud->createItem(space, "task", "First", "open", "First body");
        second = h.cloud->createItem(space, "task", "Second", "open", "Second body");
        EXPECT_TRUE(h.cycle().isSuccess());
        h.userEdit(first, "First body", "First body edited-m1");
        h.userWrite(h.root / "units/core/content/tasks/open/new.md",
                    "---\ntype: task\ntitle: New m2\n---\n\nBody\n", "created");
        EXPECT_TRUE(h.cycle().isSuccess());
        EXPECT_TRUE(h.cycle().isSuccess());

        writeFile(h.home / "output.log", "[TVX] signed in with " + std::string(kSecret, 10) + "\n");
    }

    StateCheckInput input() const {
        StateCheckInput input;
        input.home = h.home;
        input.organizationFolder = h.root;
        input.cloud = h.cloud.get();
        input.expected.edits = {{first.id, "edited-m1"}};
        input.expected.creations = {"m2"};
        input.homeBefore = before;
        input.secrets = {kSecret};
        input.outputs = {h.home / "output.log"};
        input.storePath = h.home / "state.db";
        // The harness keeps its store and the output beside the workspace.
        input.confinementExcluded = {"state.db", "state.db-wal", "state.db-shm", "output.log"};
        return input;
    }

    fs::path fileOf(const core::ContentItem& item) const {
        return h.root / core::WorkspaceFileNaming::relativePath(item, space);
    }

    SyncHarness h{overFakeCloud()};
    TreeSnapshot before;
    core::Space space;
    core::ContentItem first;
    core::ContentItem second;
};

TEST(StateCheck, AnAgreeingStateHasNoDifference) {
    AgreeingState state;
    EXPECT_THAT(checkState(state.input()), IsEmpty());
}

struct PlantedFault {
    const char* name;
    std::function<void(AgreeingState&)> plant;
    const char* expected;
};

class StateCheckPlanted : public ::testing::TestWithParam<PlantedFault> {};

TEST_P(StateCheckPlanted, NamesTheFaultWithItsInvariant) {
    AgreeingState state;
    GetParam().plant(state);
    const auto found = checkState(state.input());
    std::string all;
    for (const auto& line : found)
        all += line + "\n";
    EXPECT_THAT(all, HasSubstr(GetParam().expected));
}

const PlantedFault kPlanted[] = {
    {"DoubledCloudItem",
     [](AgreeingState& s) { s.h.cloud->createItem(s.space, "task", "New m2", "open"); },
     "I3 creation m2 is 2 cloud items"},
    {"FileOneByteOff",
     [](AgreeingState& s) {
         std::string text = readFile(s.fileOf(s.second));
         text.back() = 'X';
         writeFile(s.fileOf(s.second), text);
     },
     "I1 file of TAS-000002"},
    {"DirtyRowLeft",
     [](AgreeingState& s) { s.h.store->markDirty(s.fileOf(s.second).string(), "modified"); },
     "I1 dirty row left for a file without _sync_error"},
    {"TokenInTheLog",
     [](AgreeingState& s) {
         writeFile(s.h.home / "output.log", std::string("Bearer ") + kSecret + "\n");
     },
     "I6 a secret beginning eyJhbGciOi appears beyond its first 10 characters"},
    {"FileOutsideTheWorkspace",
     [](AgreeingState& s) { writeFile(s.h.home / "Documents" / "escaped.md", "---\n---\n"); },
     "I5 created outside the workspace"},
    {"ChangedOutsideTheWorkspace",
     [](AgreeingState& s) { writeFile(s.h.home / "Documents" / "notes.txt", "changed"); },
     "I5 changed outside the workspace"},
    {"StrayTemporaryFile",
     [](AgreeingState& s) {
         writeFile(s.fileOf(s.second).parent_path() / ".tessaline-tmp-0123456789abcdef", "half");
     },
     "I1 stray temporary file"},
    {"LostEdit",
     [](AgreeingState& s) {
         auto item = *s.h.cloud->item(s.first.id);
         item.body = "Their body";
         s.h.cloud->putItem(item);
     },
     "I2 edit edited-m1"},
    {"ConflictCopyOfWhatTheCloudHolds",
     [](AgreeingState& s) {
         fs::create_directories(s.h.root / ".quarantine");
         writeFile(s.h.root / ".quarantine" / "TAS-000002-conflict.md",
                   readFile(s.fileOf(s.second)));
     },
     "I3 conflict copy"},
    {"FileWithoutItsItem",
     [](AgreeingState& s) {
         fs::copy_file(s.fileOf(s.second), s.fileOf(s.second).parent_path() / "copy.md");
     },
     "I3 2 files carry the id"},
    {"StaleCursor",
     [](AgreeingState& s) { s.h.cloud->createItem(s.space, "task", "Unseen", "open"); },
     "I1 store cursor"},
};

INSTANTIATE_TEST_SUITE_P(Planted, StateCheckPlanted, ::testing::ValuesIn(kPlanted),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StateCheck, ReadsTheStoreWithoutChangingIt) {
    AgreeingState state;
    const fs::path store = state.h.home / "state.db";
    const auto before = snapshotTree(state.h.home, {"Tessaline", "output.log", "state.db-shm"});
    EXPECT_THAT(checkStoreAndFiles(state.input()), IsEmpty());
    EXPECT_THAT(checkAgreement(state.input()), IsEmpty());
    EXPECT_EQ(snapshotTree(state.h.home, {"Tessaline", "output.log", "state.db-shm"}).entries,
              before.entries);
}

// A kill in the middle of a write (a new store switching to its write-ahead
// log) leaves a journal that the next start rolls back and a read-only
// connection may not: the store is sound, and the check finds it so without
// touching it.
TEST(StateCheck, AStoreAKillLeftAJournalInIsCheckedAsTheNextStartFindsIt) {
    TempDir dir;
    const fs::path store = dir / "state.db";
    {
        platform::Connection db(store.string(), platform::OpenMode::readWrite,
                                std::chrono::milliseconds(1000));
        db.executeScript(
            "CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
            "WHERE i < 200) INSERT INTO t SELECT randomblob(2000) FROM n;");
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A cache too small for the change spills it into the file, its
        // journal beside it; the process dies before it commits.
        platform::Connection db(store.string(), platform::OpenMode::readWrite,
                                std::chrono::milliseconds(1000));
        db.executeScript("PRAGMA cache_size = 2; BEGIN; UPDATE t SET x = randomblob(2000);");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(fs::exists(dir / "state.db-journal"));
    fs::create_directories(dir / "workspace");
    const TreeSnapshot before = snapshotTree(dir.path());

    StateCheckInput input;
    input.storePath = store;
    input.organizationFolder = dir / "workspace";
    EXPECT_THAT(checkStoreAndFiles(input), IsEmpty());
    EXPECT_EQ(snapshotTree(dir.path()).entries, before.entries);
}

}  // namespace
}  // namespace tessaline::testsupport
