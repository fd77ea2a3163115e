/*
 * Checks the planner against made-up observations, so no file is written or read: paths below a
 * pretend root, hashes that may be any text, and rows built in memory. The fixture supplies one
 * space and two of its items, one a version ahead of a kept older copy. Most tests hand rows and
 * spaces to a planner, fill an OfflineObservation, and compare the described actions of plan() as
 * text, order included. The others look at what feeds that step: which rows get a place, and which
 * walked entries count as untracked. Tables of cases vary one fact at a time, so neighbouring
 * cases show what tips the decision.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/sync/OfflineEditPlanner.h"
#include "core/sync/UnsentEdits.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/fs/Sha256.h"
#include "testing/support/DiscoveryTesting.h"
#include "testing/support/SyncHarness.h"

namespace tessaline::core::synctest {
namespace {

using namespace ::tessaline::testsupport;

using ::testing::ElementsAreArray;
using Type = fs::file_type;

const fs::path kRoot = "/w";
// Holds the count 1 in its text, so it fits the cases that mark a single file; a plan with three
// marks has to spell out its own line.
const std::string kSummary =
    "log performInitialSync: 1 files edited while the program was not running marked for upload";

// Each line passed in must end with its own newline, or the closing fence would run on from the
// last one. The parse result is dereferenced unchecked, so the lines must form front matter the
// parser accepts.
FrontMatter frontMatter(const std::string& lines) {
    return MarkdownSerializer::parseFrontMatter("---\n" + lines + "---\n\nBody\n")->frontMatter;
}

class OfflineEditPlannerTest : public ::testing::Test {
  protected:
    // The order matters: v1 is copied before the version and body change, so it shares the row's
    // id and path but renders to other bytes. The content hash is plain text that no rendering
    // hashes to, which keeps a match with the cloud's hash apart from a match with the rendered
    // row.
    OfflineEditPlannerTest() {
        row.contentHash = "the cloud's hash";
        other.contentHash = "the cloud's hash";
        v1 = row;
        row.version = 2;
        row.body = "Body of v2";
    }
    // Uses the fixture's space, so it holds for items of that space alone.
    std::string pathOf(const ContentItem& item) const {
        return (kRoot / WorkspaceFileNaming::relativePath(item, space)).string();
    }
    // A folder beside the item's status folder, as a move leaves it.
    std::string movedPathOf(const ContentItem& item) const {
        return (fs::path(pathOf(item)).parent_path().parent_path() / "done" /
                fs::path(pathOf(item)).filename())
            .string();
    }
    // The hash is taken as given, so a word such as "edited" can stand for bytes that match
    // nothing known.
    static ItemFileSnapshot file(std::string hash) {
        return {.kind = ItemFileSnapshot::Kind::regular, .hash = std::move(hash)};
    }

    // Must stay above the items: members are initialised in the order they are declared, and the
    // items are built from it.
    Space space = makeSpace(100, "unit", "Growth");
    ContentItem row = makeItem(1, "TSK-GRO-000001", space);
    ContentItem v1;  // the row before the change batch that made it v2
    ContentItem other = makeItem(2, "TSK-GRO-000002", space);
};

// One row at v2 with one possible file. A file whose hash is that of the rendered row, the cloud's
// hash or the base yields nothing; "edited" matches none of these and is marked, unless its path
// is dirty already.
TEST_F(OfflineEditPlannerTest, ItemFilesAreJudgedByWhatThisProgramWroteOrTheRow) {
    const std::string path = pathOf(row);
    const std::string base = platform::sha256Hex(MarkdownSerializer::serialize(v1));
    const std::string mark = "mark modified " + path + " (start)";
    // Hides the fixture's item of the same name within this test.
    const ItemFileSnapshot other{.kind = ItemFileSnapshot::Kind::other};
    struct Case {
        const char* name;
        std::optional<ItemFileSnapshot> file;
        std::optional<std::string> base;
        bool dirty;
        bool deletionRecorded;
        std::vector<std::string> actions;
    };
    // The same v1 bytes appear with and without a base: with it they are known as the program's
    // own writing and left alone, without it they count as an edit. An empty action list also
    // means no summary line.
    const std::vector<Case> cases = {
        {"the row as the download renders it", file(renderedHash(row)), base, false, false, {}},
        {"the cloud's hash of it", file("the cloud's hash"), std::nullopt, false, false, {}},
        // The base names bytes written for v1; the row has moved on to v2
        // since (a change batch stored it before its file was written).
        {"the bytes of its base, behind a newer row", file(base), base, false, false, {}},
        {"an edit", file("edited"), base, false, false, {mark, kSummary}},
        {"an edit, written before bases were kept",
         file("edited"),
         std::nullopt,
         false,
         false,
         {mark, kSummary}},
        {"the bytes of v1 with no base to name them",
         file(base),
         std::nullopt,
         false,
         false,
         {mark, kSummary}},
        {"an edit already marked", file("edited"), base, true, false, {}},
        {"gone unseen",
         std::nullopt,
         base,
         false,
         false,
         {"write again " + path + " from " + row.id.lower() + " v2"}},
        {"gone, its deletion recorded", std::nullopt, base, false, true, {}},
        {"gone, already marked", std::nullopt, base, true, false, {}},
        // A link, a folder, or a file that could not be read.
        {"another kind of entry in its place", other, base, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OfflineObservation seen;
        // No entry at all is how an observation says that the place held nothing, so an absent
        // file must not be stored as an empty snapshot.
        if (c.file)
            seen.itemFiles[path] = *c.file;
        if (c.base)
            seen.bases[row.id] = *c.base;
        if (c.dirty)
            seen.dirtyPaths.insert(path);
        if (c.deletionRecorded)
            seen.recordedDeletions.insert(path);
        OfflineEditPlanner planner({row}, {space}, kRoot);
        EXPECT_THAT(describe(planner.plan(seen)), ElementsAreArray(c.actions));
    }
}

TEST_F(OfflineEditPlannerTest, OnlyItemsThatShouldHaveAFileHaveAPlace) {
    ContentItem archived = makeItem(3, "TSK-GRO-000003", space);
    archived.archivedAt = instant("2025-03-01T10:30:00Z");
    // Space 101 is made for this item but not handed to the planner, which therefore finds no
    // folder for it.
    ContentItem spaceless = makeItem(4, "TSK-GRO-000004", makeSpace(101, "unit", "Gone"));
    // Both the key and the slug try to climb out of the workspace, so neither can supply a usable
    // file name.
    ContentItem nameless = makeItem(5, "../../../escape", space);
    nameless.slug = "../../escape";
    // The second good item comes last, which shows that the three skipped rows neither end the
    // list nor disturb its order.
    OfflineEditPlanner planner({row, archived, spaceless, nameless, other}, {space}, kRoot);
    std::vector<std::string> places;
    for (const auto& place : planner.places())
        places.push_back(place.path);
    EXPECT_THAT(places, ElementsAreArray({pathOf(row), pathOf(other)}));
    // None of them is written again, though no file is there.
    EXPECT_THAT(
        describe(planner.plan({})),
        ElementsAreArray({"write again " + pathOf(row) + " from " + row.id.lower() + " v2",
                          "write again " + pathOf(other) + " from " + other.id.lower() + " v1"}));
}

// The first item's file is missing in every case and the second's is in place. The plan therefore
// writes the first again unless an untracked file carries its id.
TEST_F(OfflineEditPlannerTest, FilesAwayFromEveryPlaceAreNewOrMovedItems) {
    const std::string moved = movedPathOf(row);
    // Still ends in .md and sorts as a second claimant; the first file in the list takes the item
    // and this one gets no mark.
    const std::string movedAgain = movedPathOf(row) + ".copy.md";
    const std::string fresh = (kRoot / "units/growth/content/tasks/todo/my-new-task.md").string();
    const std::string idOf = "id: " + row.id.lower() + "\n";
    const std::string restoreRow = "write again " + pathOf(row) + " from " + row.id.lower() + " v2";
    const std::string renderedOther = renderedHash(other);
    struct Case {
        const char* name;
        std::vector<UntrackedFile> untracked;
        std::set<std::string> dirty;
        std::vector<std::string> actions;
    };
    // Front matter without an id makes a new item, while an id that cannot be read as a UUID makes
    // neither a new nor a moved one. A claim on the missing item replaces its rewrite even when
    // the mark exists already, leaving that plan empty.
    const std::vector<Case> cases = {
        {"no front matter", {{fresh, std::nullopt}}, {}, {restoreRow}},
        {"a new item",
         {{fresh, frontMatter("title: New\n")}},
         {},
         {"mark created " + fresh + " (start)", kSummary, restoreRow}},
        {"a new item already marked",
         {{fresh, frontMatter("title: New\n")}},
         {fresh},
         {restoreRow}},
        {"a missing item's file, moved",
         {{moved, frontMatter(idOf)}},
         {},
         {"mark modified " + moved + " (start)", kSummary}},
        // The watcher saw the move before the program ended: the item's file
        // is not written again at its old place.
        {"a moved file already marked", {{moved, frontMatter(idOf)}}, {moved}, {}},
        {"two files claim one missing item",
         {{moved, frontMatter(idOf)}, {movedAgain, frontMatter(idOf)}},
         {},
         {"mark modified " + moved + " (start)", kSummary}},
        {"a copy of an item whose file is in place",
         {{moved, frontMatter("id: " + other.id.lower() + "\n")}},
         {},
         {restoreRow}},
        {"an id that is no UUID", {{moved, frontMatter("id: 42\n")}}, {}, {restoreRow}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second item's file has its rendered hash, so it adds no action and any difference
        // comes from the untracked files.
        OfflineObservation seen{.itemFiles = {{pathOf(other), file(renderedOther)}},
                                .untracked = c.untracked,
                                .dirtyPaths = {c.dirty.begin(), c.dirty.end()}};
        OfflineEditPlanner planner({row, other}, {space}, kRoot);
        EXPECT_THAT(describe(planner.plan(seen)), ElementsAreArray(c.actions));
    }
}

TEST_F(OfflineEditPlannerTest, MarksComeFirstAndAreCountedOnce) {
    const std::string fresh = (kRoot / "units/growth/content/tasks/todo/my-new-task.md").string();
    OfflineObservation seen{
        .itemFiles = {{pathOf(row), file("edited")}, {pathOf(other), file("edited too")}},
        .untracked = {{fresh, frontMatter("title: New\n")}},
    };
    // Left out of the observed files, so it counts as gone unseen.
    ContentItem gone = makeItem(3, "TSK-GRO-000003", space);
    // The missing item stands between the two edited ones, yet its rewrite is expected last:
    // actions are grouped by kind, not by row. Two modified and one created file give the 3 in the
    // single summary line.
    OfflineEditPlanner planner({row, gone, other}, {space}, kRoot);
    EXPECT_THAT(
        describe(planner.plan(seen)),
        ElementsAreArray(std::vector<std::string>{
            "mark modified " + pathOf(row) + " (start)",
            "mark modified " + pathOf(other) + " (start)", "mark created " + fresh + " (start)",
            "log performInitialSync: 3 files edited while the program was not "
            "running marked for upload",
            "write again " + pathOf(gone) + " from " + gone.id.lower() + " v1"}));
}

TEST_F(OfflineEditPlannerTest, OnlyMarkdownBelowAContentFolderAwayFromEveryPlaceIsLookedAt) {
    OfflineEditPlanner planner({row}, {space}, kRoot);
    const fs::path folder = kRoot / "units/growth/content/tasks/todo";
    struct Case {
        platform::DirectoryEntry entry;
        bool untracked;
    };
    // The same new.md passes as a regular file and fails as a link, so the type counts as well as
    // the path. The item's own path is refused though nothing was observed there, because places
    // come from the rows. The extension is matched by case, and a file directly in the content
    // folder qualifies.
    const std::vector<Case> cases = {
        {{folder / "new.md", Type::regular}, true},
        {{kRoot / "units/growth/content/notes.md", Type::regular}, true},
        {{pathOf(row), Type::regular}, false},
        {{folder / "AGENTS.md", Type::regular}, false},
        {{folder / "new.txt", Type::regular}, false},
        {{folder / "new.MD", Type::regular}, false},
        {{folder / "new.md", Type::symlink}, false},
        {{folder / "sub.md", Type::directory}, false},
        {{kRoot / "_capabilities/skills/a.md", Type::regular}, false},
        {{kRoot / "units/growth/AGENTS.md", Type::regular}, false},
        {{kRoot / "units/growth/readme.md", Type::regular}, false},
        {{kRoot / "units/growth/content/tasks/attachments/TSK-GRO-000001/notes.md", Type::regular},
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(planner.isUntracked(c.entry), c.untracked) << c.entry.path;
}

}  // namespace
}  // namespace tessaline::core::synctest
