#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/sync/DownloadPlanner.h"
#include "core/sync/UnsentEdits.h"
#include "core/workspace/ItemFiles.h"
#include "core/workspace/MarkdownSerializer.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "testing/support/SyncHarness.h"

namespace tessaline::core::synctest {
namespace {

using namespace ::tessaline::testsupport;

using Kind = DownloadAction::Kind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const fs::path kRoot = "/w/acme";

// One planned action as the tables state it.
struct Planned {
    Kind kind;
    std::string path;  // relative to the root
    bool keepSeen = false;
    bool cloudChanged = true;

    friend bool operator==(const Planned&, const Planned&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Planned& p) {
        return out << static_cast<int>(p.kind) << " " << p.path << (p.keepSeen ? " keep" : "")
                   << (p.cloudChanged ? "" : " unchanged");
    }
};

std::vector<Planned> planned(const DownloadStep& step) {
    std::vector<Planned> out;
    for (const DownloadAction& action : step.actions)
        out.push_back({action.kind, action.path.lexically_relative(kRoot).string(), action.keepSeen,
                       action.cloudChanged});
    return out;
}

class DownloadPlannerTest : public ::testing::Test {
  protected:
    Space sales = makeSpace(100, "unit", "Sales Team");
    Space ops = makeSpace(101, "unit", "Ops");
    ContentItem v1 = makeItem(1, "TSK-1", sales);

    ContentItem version(int number, std::string body = "Body") const {
        ContentItem item = v1;
        item.version = number;
        item.body = std::move(body);
        return item;
    }
    std::string rel(const ContentItem& item, const Space& space) const {
        return WorkspaceFileNaming::relativePath(item, space);
    }
    fs::path path(const ContentItem& item, const Space& space) const {
        return kRoot / rel(item, space);
    }
    // The facts of a workspace where the program wrote v1 of the item.
    DownloadFacts written(const ContentItem& row) const {
        DownloadFacts facts{.operation = "performIncrementalSync", .root = kRoot};
        facts.stored.emplace(row.id, row);
        facts.storedSpaces.emplace(sales.spaceId, sales);
        facts.storedSpaces.emplace(ops.spaceId, ops);
        facts.bases.emplace(v1.id, renderedHash(v1));
        facts.files.emplace(path(v1, sales).string(),
                            ItemFileSnapshot::ofBytes(MarkdownSerializer::serialize(v1), false));
        return facts;
    }
    static void save(DownloadFacts& facts, const fs::path& file, const std::string& bytes,
                     bool reported) {
        facts.files.insert_or_assign(file.string(), ItemFileSnapshot::ofBytes(bytes, true));
        if (reported)
            facts.dirty.insert(file.string());
    }
};

// What a write of the cloud's item does with the file at its place, by what
// the file holds and what the store says of it.
TEST_F(DownloadPlannerTest, AWriteKeepsOnlyBytesThisProgramDidNotWriteOrSend) {
    const std::string edited = MarkdownSerializer::serialize(version(1, "My edit"));
    struct Case {
        const char* name;
        ContentItem storedRow;             // as the store holds it when the plan is made
        std::optional<std::string> bytes;  // saved over v1's file (nothing: v1 as written)
        bool reported;
        ContentItem incoming;
        std::vector<Planned> expected;
        bool pending;
        std::size_t unreportedLines;
    };
    const std::string file = rel(v1, sales);
    const std::vector<Case> cases = {
        {"the file as written, the cloud's next version",
         version(1),
         std::nullopt,
         false,
         version(2, "Cloud"),
         {{Kind::write, file}},
         false,
         0},
        // The batch's own row already stored: the file is still what was
        // written for v1, no edit of anybody.
        {"the file as written, its row advanced by the same batch",
         version(2, "Cloud"),
         std::nullopt,
         false,
         version(2, "Cloud"),
         {{Kind::write, file, false, false}},
         false,
         0},
        {"a reported edit, the cloud changed too",
         version(1),
         edited,
         true,
         version(2, "Cloud"),
         {{Kind::write, file, true}},
         false,
         0},
        {"a reported edit, the cloud unchanged", version(1), edited, true, version(1), {}, true, 0},
        // Marked, but holding what this program wrote: the cloud's fuller
        // rendering of the same version goes in.
        {"a mark on what this program wrote, the cloud unchanged",
         version(1),
         MarkdownSerializer::serialize(v1),
         true,
         version(1),
         {{Kind::write, file, false, false}},
         false,
         0},
        {"an edit nobody reported, the cloud changed too",
         version(1),
         edited,
         false,
         version(2, "Cloud"),
         {{Kind::write, file, true}},
         false,
         1},
        {"a reported edit the cloud's version holds",
         version(1),
         edited,
         true,
         version(2, "My edit"),
         {{Kind::write, file}},
         false,
         0},
        {"a reported save of the bytes the cloud now sends",
         version(1),
         MarkdownSerializer::serialize(version(2, "Cloud")),
         true,
         version(2, "Cloud"),
         {{Kind::write, file}},
         false,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadFacts facts = written(c.storedRow);
        if (c.bytes)
            save(facts, path(v1, sales), *c.bytes, c.reported);
        DownloadPlanner planner(std::move(facts));
        EXPECT_EQ(planner.noteUnreportedEdits({v1.id}).size(), c.unreportedLines);
        bool pending = false;
        const DownloadStep step = planner.write(c.incoming, sales, false, &pending);
        EXPECT_EQ(planned(step), c.expected);
        EXPECT_EQ(pending, c.pending);
    }
}

TEST_F(DownloadPlannerTest, RemovalsSetAsideOnlyWhatHoldsAnEdit) {
    ContentItem archived = version(2);
    archived.archivedAt = instant("2025-03-01T00:00:00Z");
    const std::string file = rel(v1, sales);
    struct Case {
        const char* name;
        std::optional<std::string> bytes;
        bool reported;
        std::vector<Planned> expected;
    };
    const std::vector<Case> cases = {
        {"as written", std::nullopt, false, {{Kind::remove, file}}},
        {"a reported edit", "my notes", true, {{Kind::remove, file, true}}},
        {"an unreported edit", "my notes", false, {{Kind::remove, file, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadFacts facts = written(v1);
        if (c.bytes)
            save(facts, path(v1, sales), *c.bytes, c.reported);
        DownloadPlanner planner(std::move(facts));
        planner.noteUnreportedEdits({v1.id});
        EXPECT_EQ(planned(planner.archive(archived, sales, "")), c.expected);
    }
    // Nothing there: nothing to do.
    DownloadFacts empty = written(v1);
    empty.files.clear();
    EXPECT_THAT(DownloadPlanner(std::move(empty)).archive(archived, sales, "").actions, IsEmpty());
}

// The watcher reports a save only after a second or so: every file a step
// replaces, moves or removes is judged by its bytes, with no mark, wherever
// the item's file is found.
TEST_F(DownloadPlannerTest, EveryStepKeepsAnEditNobodyReportedWhereverItsFileIs) {
    const std::string edited = MarkdownSerializer::serialize(version(1, "My edit"));
    ContentItem archived = version(2);
    archived.archivedAt = instant("2025-03-01T00:00:00Z");
    ContentItem renamed = version(2);
    renamed.slug = "new-name";
    ContentItem moved = version(2);
    moved.spaceId = ops.spaceId;
    moved.spaceType = ops.spaceType;
    ContentItem cloudBody = version(2, "Cloud");
    ContentItem cloudDone = version(2);
    cloudDone.status = "done";
    ContentItem draggedTo = v1;
    draggedTo.status = "done";  // the folder the member dragged its file to
    const std::string file = rel(v1, sales);
    struct Case {
        const char* name;
        // Where the edit was saved; v1's file stays only where this is its place.
        fs::path savedAt;
        std::function<DownloadStep(DownloadPlanner&)> plan;
        std::vector<Planned> expected;
    };
    const std::vector<Case> cases = {
        {"archived (or its space revoked)",
         path(v1, sales),
         [&](DownloadPlanner& p) { return p.archive(archived, sales, ""); },
         {{Kind::remove, file, true}}},
        {"no longer in the organisation",
         path(v1, sales),
         [&](DownloadPlanner& p) { return p.prune(v1, sales, ""); },
         {{Kind::remove, file, true}}},
        {"renamed",
         path(v1, sales),
         [&](DownloadPlanner& p) { return p.write(renamed, sales); },
         {{Kind::write, rel(renamed, sales)}, {Kind::remove, file, true}}},
        {"moved to another space",
         path(v1, sales),
         [&](DownloadPlanner& p) { return p.move(moved, sales, ops); },
         {{Kind::remove, file, true}, {Kind::write, rel(moved, ops)}}},
        {"dragged to another status folder, the cloud's body changed",
         path(draggedTo, sales),
         [&](DownloadPlanner& p) { return p.write(cloudBody, sales, true); },
         {{Kind::relocate, file, true}, {Kind::write, file, true}}},
        {"dragged to the status folder the cloud now gives it",
         path(draggedTo, sales),
         [&](DownloadPlanner& p) { return p.write(cloudDone, sales, true); },
         {{Kind::write, rel(cloudDone, sales), true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadFacts facts = written(v1);
        if (c.savedAt != path(v1, sales))
            facts.files.erase(path(v1, sales).string());
        save(facts, c.savedAt, edited, false);
        facts.relocations.emplace(v1.id, c.savedAt);
        DownloadPlanner planner(std::move(facts));
        EXPECT_EQ(planned(c.plan(planner)), c.expected);
    }
}

// A renamed item is written at its new place and its old file goes, unless
// an earlier step of the same download wrote another item there.
TEST_F(DownloadPlannerTest, AStalePathGoesUnlessAnotherItemWasWrittenThere) {
    ContentItem renamed = version(2);
    renamed.slug = "new-name";
    DownloadPlanner planner(written(v1));
    EXPECT_EQ(
        planned(planner.write(renamed, sales)),
        (std::vector<Planned>{{Kind::write, rel(renamed, sales)}, {Kind::remove, rel(v1, sales)}}));

    ContentItem other = makeItem(2, "TSK-1", sales);  // the same file name
    DownloadPlanner second(written(v1));
    EXPECT_EQ(planned(second.write(other, sales)).size(), 1u);
    EXPECT_THAT(second.write(renamed, sales).actions,
                ElementsAre(::testing::Field(&DownloadAction::kind, Kind::write)));
}

TEST_F(DownloadPlannerTest, AMoveKeepsWhatIsInItsWayAndAnEditOnItsWay) {
    ContentItem moved = version(2);
    moved.spaceId = ops.spaceId;
    moved.spaceType = ops.spaceType;
    const std::string source = rel(v1, sales);
    const std::string target = rel(moved, ops);
    struct Case {
        const char* name;
        std::optional<std::string> sourceBytes;
        std::optional<std::string> targetBytes;
        std::vector<Planned> expected;
        // Whether the plan read the target's front matter (a file whose
        // bytes are its item's own, looked at for its stored row, is not).
        bool targetRead = true;
    };
    const std::string anotherItem =
        "---\nid: " + uuid(77).lower() + "\ncontent_id: OTHER-1\n---\nbody\n";
    const std::string itself = MarkdownSerializer::serialize(v1);
    const std::vector<Case> cases = {
        {"a clean move",
         std::nullopt,
         std::nullopt,
         {{Kind::remove, source}, {Kind::write, target}}},
        {"an edit on its way",
         "my edit",
         std::nullopt,
         {{Kind::remove, source, true}, {Kind::write, target}}},
        {"another item's file in its way",
         std::nullopt,
         anotherItem,
         {{Kind::remove, source}, {Kind::setAside, target}, {Kind::write, target}}},
        {"its own copy in its way",
         std::nullopt,
         itself,
         {{Kind::remove, source}, {Kind::remove, target}, {Kind::write, target}}},
        {"the cloud's item already written there, read by its hash alone",
         std::nullopt,
         MarkdownSerializer::serialize(moved),
         {{Kind::remove, source}, {Kind::remove, target}, {Kind::write, target}},
         false},
        {"an unread file of other bytes in its way",
         std::nullopt,
         anotherItem,
         {{Kind::remove, source}, {Kind::setAside, target}, {Kind::write, target}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadFacts facts = written(v1);
        if (c.sourceBytes)
            save(facts, path(v1, sales), *c.sourceBytes, true);
        if (c.targetBytes && c.targetRead)
            save(facts, kRoot / target, *c.targetBytes, false);
        if (c.targetBytes && !c.targetRead)
            facts.files.insert_or_assign((kRoot / target).string(),
                                         ItemFileSnapshot::ofBytes(*c.targetBytes, false));
        DownloadPlanner planner(std::move(facts));
        EXPECT_EQ(planned(planner.move(moved, sales, ops)), c.expected);
    }
}

TEST_F(DownloadPlannerTest, AFileDraggedToAnotherStatusFolderIsMovedBackBeforeTheWrite) {
    ContentItem done = version(2);
    done.status = "done";
    DownloadFacts facts = written(v1);
    facts.relocations.emplace(v1.id, path(v1, sales));
    DownloadPlanner planner(std::move(facts));
    const DownloadStep step = planner.write(done, sales, true);
    EXPECT_EQ(planned(step), (std::vector<Planned>{{Kind::relocate, rel(done, sales)},
                                                   {Kind::write, rel(done, sales)}}));
    EXPECT_EQ(step.actions[0].line, "moved TSK-1.md from todo → done");
}

// An item's file found in another status folder than the cloud's version
// places it in moves there only for a status the cloud holds that this
// program did not send from another place of the file; a drag still to send
// stays, and no second file of the item is written beside it.
TEST_F(DownloadPlannerTest, AFileInAnotherStatusFolderFollowsOnlyAStatusNotSentFromElsewhere) {
    ContentItem sentDone = version(1);
    sentDone.status = "done";  // sent from the todo folder, answered as v2
    ContentItem answerDone = version(2);
    answerDone.status = "done";
    ContentItem draggedTo = v1;
    draggedTo.status = "done";
    const fs::path todo = path(v1, sales);
    const fs::path done = path(draggedTo, sales);
    const SentUpload sentFromTodo{v1.id, renderedHash(version(1, "Sent")), todo.string(), 1, 2};
    struct Case {
        const char* name;
        ContentItem storedRow;
        std::optional<SentUpload> sent;
        fs::path fileAt;  // where the item's one file lies
        ContentItem fileHolds;
        bool marked;
        ContentItem incoming;
        std::vector<Planned> expected;
        bool pending;
    };
    const std::vector<Case> cases = {
        {"an edit sent from todo, the file dragged to done while it was on its way",
         version(1),
         sentFromTodo,
         done,
         version(1, "Sent"),
         true,
         version(2, "Sent"),
         {},
         true},
        {"the same, before the watcher reported the drag",
         version(1),
         sentFromTodo,
         done,
         version(1, "Sent"),
         false,
         version(2, "Sent"),
         {{Kind::markDirty, rel(draggedTo, sales)}},
         true},
        {"a status sent from the folder the file still lies in",
         sentDone,
         SentUpload{v1.id, renderedHash(sentDone), todo.string(), 1, 2},
         todo,
         sentDone,
         false,
         answerDone,
         {{Kind::relocate, rel(answerDone, sales)}, {Kind::write, rel(answerDone, sales)}},
         false},
        {"a drag not sent yet, somebody else's version in the cloud",
         version(1),
         std::nullopt,
         done,
         version(1),
         true,
         version(2, "Cloud"),
         {},
         true},
        {"a drag nobody reported, somebody else's version in the cloud",
         version(1),
         std::nullopt,
         done,
         version(1),
         false,
         version(2, "Cloud"),
         {{Kind::relocate, rel(v1, sales)}, {Kind::write, rel(v1, sales)}},
         false},
        {"a drag not sent yet, the cloud's version unchanged",
         version(1),
         std::nullopt,
         done,
         version(1, "My edit"),
         true,
         version(1),
         {},
         true},
        {"a drag nobody reported, the cloud's version unchanged",
         version(1),
         std::nullopt,
         done,
         version(1),
         false,
         version(1),
         {{Kind::markDirty, rel(draggedTo, sales)}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadFacts facts = written(c.storedRow);
        facts.files.erase(todo.string());
        // The place the file was dragged from keeps the mark of an edit made there.
        if (c.fileAt != todo)
            facts.dirty.insert(todo.string());
        save(facts, c.fileAt, MarkdownSerializer::serialize(c.fileHolds), false);
        if (c.marked)
            facts.dirty.insert(c.fileAt.string());
        if (c.sent)
            facts.sent.emplace(v1.id, *c.sent);
        facts.relocations.emplace(v1.id, c.fileAt);
        DownloadPlanner planner(std::move(facts));
        bool pending = false;
        EXPECT_EQ(planned(planner.write(c.incoming, sales, true, &pending)), c.expected);
        EXPECT_EQ(pending, c.pending);
    }
}

// A version whose file would hold more than an item file may moves none of
// its item's files: the step holds its write alone, for the applier to
// refuse, and the plan's later steps find the files as they were.
TEST_F(DownloadPlannerTest, AVersionOverTheBoundPlansItsWriteAlone) {
    const std::string large(kMaxItemFileBytes, 'x');
    ContentItem renamed = version(2, large);
    renamed.slug = "new-name";
    ContentItem dragged = version(2, large);
    dragged.status = "done";
    ContentItem moved = version(2, large);
    moved.spaceId = ops.spaceId;
    moved.spaceType = ops.spaceType;
    struct Case {
        const char* name;
        std::function<DownloadStep(DownloadPlanner&)> plan;
        std::string at;
    };
    const std::vector<Case> cases = {
        {"renamed", [&](DownloadPlanner& p) { return p.write(renamed, sales); },
         rel(renamed, sales)},
        {"dragged back", [&](DownloadPlanner& p) { return p.write(dragged, sales, true); },
         rel(dragged, sales)},
        {"moved", [&](DownloadPlanner& p) { return p.move(moved, sales, ops); }, rel(moved, ops)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadFacts facts = written(v1);
        facts.relocations.emplace(v1.id, path(v1, sales));
        DownloadPlanner planner(std::move(facts));
        EXPECT_EQ(planned(c.plan(planner)), (std::vector<Planned>{{Kind::write, c.at}}));
        ContentItem next = version(3);
        next.slug = "new-name";
        EXPECT_EQ(planned(planner.write(next, sales)),
                  (std::vector<Planned>{{Kind::write, rel(next, sales)},
                                        {Kind::remove, rel(v1, sales)}}));
    }
}

// The cloud's newer version of an item whose file holds an unsent edit: no
// conflict only when it is the answer to this program's last upload and the
// file is an edit of the bytes that upload sent (read from that file, on the
// same base). Such an answer (the row kept the version sent when the file
// could not take it, a status edit that moves it, say) leaves the edit in
// its file, moved to its place if need be, for the upload; any other file
// based on an older version is the member's conflict.
TEST_F(DownloadPlannerTest, AnEditIsNoConflictWithVersionsOnlyThisProgramMadeSinceItsRow) {
    const std::string edited = MarkdownSerializer::serialize(version(1, "Later edit"));
    ContentItem sentDone = version(1);
    sentDone.status = "done";  // sent from the todo folder, answered as v2
    ContentItem answerDone = version(2);
    answerDone.status = "done";
    const std::string file = rel(v1, sales);
    const std::string done = rel(answerDone, sales);
    struct Case {
        const char* name;
        ContentItem storedRow;
        bool reported;
        std::optional<SentUpload> sent;
        ContentItem incoming;
        std::vector<Planned> expected;
        bool pending;
    };
    const std::vector<Case> cases = {
        {"reported, only the answer to this program's upload since",
         version(1),
         true,
         SentUpload{v1.id, "h-sent", path(v1, sales).string(), 1, 2},
         version(2, "Sent"),
         {},
         true},
        {"unreported, only the answer to this program's upload since",
         version(1),
         false,
         SentUpload{v1.id, "h-sent", path(v1, sales).string(), 1, 2},
         version(2, "Sent"),
         {{Kind::markDirty, file}},
         true},
        {"a run of this program's uploads from the file since",
         version(1),
         true,
         SentUpload{v1.id, "h-sent", path(v1, sales).string(), 1, 4},
         version(4, "Sent"),
         {},
         true},
        {"no upload of this program since",
         version(1),
         true,
         std::nullopt,
         version(2, "Cloud"),
         {{Kind::write, file, true}},
         false},
        {"somebody else's version after this program's",
         version(1),
         true,
         SentUpload{v1.id, "h-sent", path(v1, sales).string(), 1, 2},
         version(3, "Cloud"),
         {{Kind::write, file, true}},
         false},
        {"this program's uploads only after somebody else's version",
         version(1),
         true,
         SentUpload{v1.id, "h-sent", path(v1, sales).string(), 2, 3},
         version(3, "Cloud"),
         {{Kind::write, file, true}},
         false},
        {"only the answer to this program's upload since, sent from another file",
         version(1),
         true,
         SentUpload{v1.id, "h-sent", (kRoot / "units/left/todo/TSK-1.md").string(), 1, 2},
         version(2, "Sent"),
         {{Kind::write, file, true}},
         false},
        {"a status sent from the old folder, answered by this program's upload",
         sentDone,
         true,
         SentUpload{v1.id, "h-sent", path(v1, sales).string(), 1, 2},
         answerDone,
         {{Kind::relocate, done, false, false}, {Kind::markDirty, done}},
         true},
        {"a status sent from the old folder, changed elsewhere since",
         sentDone,
         true,
         std::nullopt,
         answerDone,
         {{Kind::relocate, done, true}, {Kind::write, done, true}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadFacts facts = written(c.storedRow);
        save(facts, path(v1, sales), edited, c.reported);
        facts.relocations.emplace(v1.id, path(v1, sales));
        if (c.sent)
            facts.sent.emplace(v1.id, *c.sent);
        DownloadPlanner planner(std::move(facts));
        planner.noteUnreportedEdits({v1.id});
        bool pending = false;
        EXPECT_EQ(planned(planner.write(c.incoming, sales, true, &pending)), c.expected);
        EXPECT_EQ(pending, c.pending);
    }
}

}  // namespace
}  // namespace tessaline::core::synctest
