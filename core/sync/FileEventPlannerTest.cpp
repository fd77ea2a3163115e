/*
 * Feeds event batches to the planner and compares the described actions, in order, with expected
 * strings. The fixture supplies two stored items of one space, builds paths under a fixed root,
 * and runs each batch through a new planner with a lookup over both items. The tests cover pairing
 * into moves, how a deletion finds its item, the attachments folder, and when the lookup is needed
 * at all.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/sync/FileEventPlanner.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "testing/support/DiscoveryTesting.h"
#include "testing/support/SyncHarness.h"

namespace tessaline::core::synctest {
namespace {

using namespace ::tessaline::testsupport;

using ::testing::ElementsAreArray;
using Kind = LocalFileEvent::Kind;

const fs::path kRoot = "/w";

class FileEventPlannerTest : public ::testing::Test {
  protected:
    // The body runs after the member initialisers below, so it adjusts items that are already
    // built. Version 7 shows up as "v7" in the expected deletion records, and the lower-case
    // content id sets up the row that a file name's id cannot match.
    FileEventPlannerTest() {
        item.version = 7;
        lowerCased.contentId = "tsk-gro-000002";
    }
    std::string pathOf(const ContentItem& row) const {
        return (kRoot / WorkspaceFileNaming::relativePath(row, space)).string();
    }
    // For example, in("open", "a.md") gives /w/units/growth/content/tasks/open/a.md.
    std::string in(const char* container, const std::string& name) const {
        return (kRoot / "units/growth/content/tasks" / container / name).string();
    }
    // The lookup is passed for every batch, also where no deletion needs it, so the result depends
    // on the events alone.
    std::vector<std::string> plan(std::vector<LocalFileEvent> events) const {
        FileEventPlanner planner(std::move(events), kRoot);
        return describe(planner.plan(DeletionLookup({item, lowerCased}, {space}, kRoot)));
    }
    // The text expected for a deletion whose item was found; the id is written in lower case and
    // the version follows it.
    std::string recorded(const std::string& path, const ContentItem& row) const {
        return "record deletion " + path + " as " + row.id.lower() + " v" +
               std::to_string(row.version);
    }

    // Must stay declared before the items: members are initialised in declaration order, and both
    // items are built from the space.
    Space space = makeSpace(100, "unit", "Growth");
    ContentItem item = makeItem(1, "TSK-GRO-000001", space, "open");
    ContentItem lowerCased = makeItem(2, "TSK-GRO-000002", space, "open");
};

TEST_F(FileEventPlannerTest, AStatusFolderMoveIsOneEditAtTheNewPlace) {
    // Starts with the content id of the fixture's first item, so a deletion of this name that
    // pairs with nothing is still recorded as that item.
    const std::string name = "TSK-GRO-000001-plan.md";
    struct Case {
        const char* name;
        std::vector<LocalFileEvent> events;
        std::vector<std::string> actions;
    };
    // Two creations for one deletion give two moves, in the order of the creations, each with a
    // log line and a mark. With the creation first the result is the same, since all creations are
    // indexed before any deletion is looked at. In the last case the deletion is dropped before
    // pairing, which leaves the creation an ordinary one.
    const std::vector<Case> cases = {
        {"a move",
         {{in("open", name), Kind::deleted}, {in("done", name), Kind::created}},
         {"log fileWatcher: container move detected " + name + " open → done",
          "mark modified " + in("done", name) + " (move)"}},
        {"one deletion, two creations",
         {{in("open", name), Kind::deleted},
          {in("done", name), Kind::created},
          {in("blocked", name), Kind::created}},
         {"log fileWatcher: container move detected " + name + " open → done",
          "mark modified " + in("done", name) + " (move)",
          "log fileWatcher: container move detected " + name + " open → blocked",
          "mark modified " + in("blocked", name) + " (move)"}},
        {"the creation first",
         {{in("done", name), Kind::created}, {in("open", name), Kind::deleted}},
         {"log fileWatcher: container move detected " + name + " open → done",
          "mark modified " + in("done", name) + " (move)"}},
        {"another name",
         {{in("open", name), Kind::deleted}, {in("done", "other.md"), Kind::created}},
         {"mark deleted " + in("open", name) + " (event)", recorded(in("open", name), item),
          "mark created " + in("done", "other.md") + " (event)"}},
        {"a folder that is no status folder",
         {{(kRoot / "units/growth/content/docs/a" / name).string(), Kind::deleted},
          {(kRoot / "units/growth/content/docs/b" / name).string(), Kind::created}},
         {"mark deleted " + (kRoot / "units/growth/content/docs/a" / name).string() + " (event)",
          recorded((kRoot / "units/growth/content/docs/a" / name).string(), item),
          "mark created " + (kRoot / "units/growth/content/docs/b" / name).string() + " (event)"}},
        {"a rename takes no part in pairing",
         {{in("open", name), Kind::renamed}, {in("done", name), Kind::renamed}},
         {"mark renamed " + in("open", name) + " (event)",
          "mark renamed " + in("done", name) + " (event)"}},
        {"modified twice",
         {{in("open", name), Kind::modified}, {in("open", name), Kind::modified}},
         {"mark modified " + in("open", name) + " (event)",
          "mark modified " + in("open", name) + " (event)"}},
        {"out of the attachments folder: a new file",
         {{in("attachments", name), Kind::deleted}, {in("done", name), Kind::created}},
         {"mark created " + in("done", name) + " (event)"}},
    };
    // The trace names the case in a failure message, as EXPECT_THAT does not stop the loop. The
    // matcher checks order and count, so an extra action fails as well.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(plan(c.events), ElementsAreArray(c.actions));
    }
}

TEST_F(FileEventPlannerTest, ADeletionRecordsTheItemFoundByPathOrByContentId) {
    const std::string notes = (kRoot / "notes.md").string();
    // Neither the slug nor the letter case is the stored one: the id is upper-cased to
    // TSK-GRO-000001 and finds the item by its content id.
    const std::string renamed = in("open", "tsk-gro-000001-other-slug.md");
    const std::string lower = in("open", "tsk-gro-000002-x.md");
    struct Case {
        std::string path;
        std::string action;
    };
    const std::vector<Case> cases = {
        {pathOf(item), recorded(pathOf(item), item)},
        {renamed, recorded(renamed, item)},
        {notes, "deletion unknown " + notes},
        // The id a file name gives is upper-cased; a stored id in lower case
        // is never found that way.
        {lower, "deletion unknown " + lower},
    };
    // Each path is a batch of its own, so no creation can pair with it and the deletion must reach
    // the lookup.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_THAT(plan({{c.path, Kind::deleted}}),
                    ElementsAreArray({"mark deleted " + c.path + " (event)", c.action}));
    }
    // Without stored rows (no organisation, or the store failed) nothing is found.
    FileEventPlanner planner({{pathOf(item), Kind::deleted}}, kRoot);
    // The same path is recorded in the first case above, so only the empty lookup makes the
    // difference here.
    EXPECT_THAT(describe(planner.plan({})),
                ElementsAreArray({"mark deleted " + pathOf(item) + " (event)",
                                  "deletion unknown " + pathOf(item)}));
}

// An attachment named after its item: its deletion must not archive the item.
TEST_F(FileEventPlannerTest, NothingInAnAttachmentsFolderIsMarked) {
    const std::string attachment = in("attachments", "TSK-GRO-000001/TSK-GRO-000001-plan.md");
    // Every kind is tried, and the list must be empty: not even a dirty mark may come out.
    for (const Kind kind : {Kind::created, Kind::modified, Kind::deleted, Kind::renamed})
        EXPECT_THAT(plan({{attachment, kind}}), ::testing::IsEmpty());
}

TEST_F(FileEventPlannerTest, TheStoredRowsAreNeededOnlyForADeletionNoMoveExplains) {
    const std::string name = "TSK-GRO-000001-plan.md";
    struct Case {
        const char* name;
        std::vector<LocalFileEvent> events;
        bool needed;
    };
    // The last case has a matched and an unmatched deletion in one batch: one that no move
    // explains is enough for true, though the first deletion alone would give false.
    const std::vector<Case> cases = {
        {"a move", {{in("open", name), Kind::deleted}, {in("done", name), Kind::created}}, false},
        {"edits and creations",
         {{in("open", name), Kind::modified}, {in("open", "new.md"), Kind::created}},
         false},
        {"a deletion", {{in("open", name), Kind::deleted}}, true},
        {"an attachment's deletion", {{in("attachments", name), Kind::deleted}}, false},
        {"a move and a deletion",
         {{in("open", name), Kind::deleted},
          {in("done", name), Kind::created},
          {in("open", "other.md"), Kind::deleted}},
         true},
    };
    // Pairing happens in the constructor, so the answer is ready without a call to plan. The
    // events are copied in, which leaves the table unchanged.
    for (const auto& c : cases)
        EXPECT_EQ(FileEventPlanner(c.events, kRoot).needsDeletionLookup(), c.needed) << c.name;
}

}  // namespace
}  // namespace tessaline::core::synctest
