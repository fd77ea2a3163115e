#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "core/store/SQLiteLocalStore.h"
#include "core/sync/SpaceFolderMover.h"
#include "core/sync/UnsentEdits.h"
#include "core/workspace/MarkdownSerializer.h"
#include "platform/fs/Sha256.h"
#include "testing/main/TempDir.h"
#include "testing/support/Builders.h"

namespace tessaline::core {
namespace {

namespace fs = std::filesystem;
using testsupport::filesBelow;
using testsupport::uuid;

const platform::Uuid kOrg = uuid(1);
const platform::Uuid kResearch = uuid("aaaaaaaa-0000-4000-8000-000000000001");
const platform::Uuid kDesign = uuid("bbbbbbbb-0000-4000-8000-000000000002");

// Wherever a kill stopped a move (the store's word and the disk at any step
// of it), the next call finishes it: every file ends in its space's new
// folder once, the marks of the files follow them, and no move is left
// recorded.
TEST(SpaceFolderMover, AMoveStoppedAnywhereIsFinished) {
    const std::string research = "a-research-file.md";
    const std::string design = "a-design-file.md";
    const std::string waiting = ".moving-bbbbbbbb000040008000000000000002";
    struct Case {
        const char* what;
        std::vector<SpaceFolderRecord> records;
        std::map<std::string, std::string> disk;  // path below the root -> text
    };
    const std::vector<Case> cases = {
        {"nothing moved yet",
         {{"unit", kResearch, "Discovery", "discovery", "units/research"}},
         {{"units/research/" + research, "R"}, {"units/research/notes.txt", "N"}}},
        {"moved, not recorded",
         {{"unit", kResearch, "Discovery", "discovery", "units/research"}},
         {{"units/discovery/" + research, "R"}, {"units/discovery/notes.txt", "N"}}},
        {"half merged into a folder of no space",
         {{"unit", kResearch, "Discovery", "discovery", "units/research"}},
         {{"units/research/" + research, "R"}, {"units/discovery/notes.txt", "N"}}},
        {"a swap: set aside, not recorded",
         {{"unit", kResearch, "Design", "design", "units/research"},
          {"unit", kDesign, "Research", "research", "units/design"}},
         {{"units/research/" + research, "R"}, {"units/" + waiting + "/" + design, "D"}}},
        {"a swap: set aside and one moved",
         {{"unit", kResearch, "Design", "design", "units/research"},
          {"unit", kDesign, "Research", "research", "units/" + waiting}},
         {{"units/design/" + research, "R"}, {"units/" + waiting + "/" + design, "D"}}},
        {"a swap: nothing moved yet",
         {{"unit", kResearch, "Design", "design", "units/research"},
          {"unit", kDesign, "Research", "research", "units/design"}},
         {{"units/research/" + research, "R"}, {"units/design/" + design, "D"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir root;
        SQLiteLocalStore store;
        store.recordSpaceFolders(c.records, kOrg);
        for (const auto& [path, text] : c.disk) {
            testsupport::writeFile(root.path() / path, text);
            store.markDirty((root.path() / path).string(), "modified");
        }
        std::vector<fs::path> hidden;
        std::vector<fs::path> released;
        SpaceFolderMover mover{
            .hide = [&](const fs::path& folder) { hidden.push_back(folder); },
            .release = [&](const platform::Uuid&, const fs::path&, const fs::path& folder,
                           std::vector<platform::PathSignature>) { released.push_back(folder); },
            .log = nullptr};

        mover.finishMoves(store, kOrg, root.path());

        std::map<std::string, std::string> expected;
        for (const auto& [path, text] : c.disk) {
            const std::string name = fs::path(path).filename().string();
            const bool ofResearch = name == research || name == "notes.txt";
            const std::string folder = c.records.size() == 1 ? "discovery"
                                       : ofResearch          ? "design"
                                                             : "research";
            expected["units/" + folder + "/" + name] = text;
        }
        EXPECT_EQ(filesBelow(root.path()), expected);
        std::set<std::string> marked;
        for (const DirtyFile& entry : store.fetchDirtyFiles())
            marked.insert(fs::relative(entry.path, root.path()).string());
        std::set<std::string> expectedMarks;
        for (const auto& [path, text] : expected)
            expectedMarks.insert(path);
        EXPECT_EQ(marked, expectedMarks);
        for (const SpaceFolderRecord& record : store.fetchSpaceFolders(kOrg))
            EXPECT_FALSE(record.movingFrom) << record.folder;
        std::sort(hidden.begin(), hidden.end());
        std::sort(released.begin(), released.end());
        EXPECT_EQ(hidden, released) << "every folder hidden is released";
        mover.finishMoves(store, kOrg, root.path());
        EXPECT_EQ(filesBelow(root.path()), expected) << "a second call changes nothing";
    }
}

std::set<std::string> markedBelow(SQLiteLocalStore& store, const fs::path& root) {
    std::set<std::string> marked;
    for (const DirtyFile& entry : store.fetchDirtyFiles())
        marked.insert(fs::relative(entry.path, root).string());
    return marked;
}

// A move stopped halfway, after which the download wrote the item into the
// new folder: the next call keeps the file the program wrote at the item's
// place (it is the item's stored row, or the base last written) and the copy
// still in the old folder goes whole into the quarantine, whether an older
// copy or the member's edit, so nothing is sent in the item's name. A stale
// copy in the new folder still gives way to the program's incoming file. The
// files' marks never go into the quarantine.
TEST(SpaceFolderMover, TheFileTheProgramWroteAfterAMoveStoppedHalfwayKeepsTheItemsPlace) {
    const std::string place = "content/tasks/todo/tsk-gro-000001-ship-it.md";
    auto version = [](std::int64_t number) {
        ContentItem row = testsupport::makeItem(uuid(50), kResearch);
        row.version = number;
        row.body = "Version " + std::to_string(number);
        return MarkdownSerializer::serialize(row);
    };
    const std::string edited = version(1) + "The member's words\n";
    struct Case {
        const char* what;
        std::int64_t storedVersion;
        std::optional<std::int64_t> baseVersion;
        std::string incoming;  // in the old folder
        std::string there;     // in the new folder
        std::string kept;
        std::string setAside;
    };
    const std::vector<Case> cases = {
        {"the row written, an older copy coming", 2, std::nullopt, version(1), version(2),
         version(2), version(1)},
        {"the row written, the member's edit coming", 2, 2, edited, version(2), version(2), edited},
        {"the base written, the row moved on since", 3, 2, version(1), version(2), version(2),
         version(1)},
        {"the row coming, a stale copy there", 2, 2, version(2), version(1), version(2),
         version(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir root;
        SQLiteLocalStore store;
        store.recordSpaceFolders({{"unit", kResearch, "Discovery", "discovery", "units/research"}},
                                 kOrg);
        ContentItem row = testsupport::makeItem(uuid(50), kResearch);
        row.version = c.storedVersion;
        row.body = "Version " + std::to_string(c.storedVersion);
        store.applyChanges({{.seq = 1, .operation = "update", .itemId = row.id}}, {row}, kOrg);
        if (c.baseVersion)
            store.recordFileBases({{row.id, platform::sha256Hex(version(*c.baseVersion))}});
        for (const auto& [folder, text] :
             std::map<std::string, std::string>{{"research", c.incoming}, {"discovery", c.there}}) {
            testsupport::writeFile(root / "units" / folder / place, text);
            store.markDirty((root / "units" / folder / place).string(), "modified");
        }

        SpaceFolderMover{}.finishMoves(store, kOrg, root.path());

        const std::map<std::string, std::string> expected = {
            {"units/discovery/" + place, c.kept},
            {".quarantine/tsk-gro-000001-ship-it_conflict.md", c.setAside}};
        EXPECT_EQ(filesBelow(root.path()), expected);
        EXPECT_FALSE(fs::exists(root / "units/research"));
        // Marks stay with the item's place, whose file is judged by its bytes:
        // one in the quarantine would have the copy there sent as an edit.
        EXPECT_EQ(markedBelow(store, root.path()),
                  std::set<std::string>{"units/discovery/" + place});
        EXPECT_FALSE(holdsUnsentEdit(
            platform::sha256Hex(c.kept), row,
            c.baseVersion ? std::optional(platform::sha256Hex(version(*c.baseVersion)))
                          : std::nullopt))
            << "the file at the item's place is not sent";
    }
}

// A move stopped halfway with two files at an item's place, one in each
// folder: the member's unsent edit keeps the place, whichever side it comes
// from, against the program's copy of the same or an older version, which goes
// to the quarantine unannounced; the edit keeps its mark and is what the
// upload sends. A file of the member's set aside (the other of two edits, an
// edit behind the newer version the program wrote) is announced as a
// conflict copy.
TEST(SpaceFolderMover, TheMembersEditKeepsTheItemsPlaceAgainstTheProgramsCopy) {
    const std::string place = "content/tasks/todo/tsk-gro-000001-ship-it.md";
    auto version = [](std::int64_t number, const std::string& words = "") {
        ContentItem row = testsupport::makeItem(uuid(50), kResearch);
        row.version = number;
        row.body = "Version " + std::to_string(number) + words;
        return MarkdownSerializer::serialize(row);
    };
    const std::string mine = ", the member's words";
    const std::string theirs = ", another editor's words";
    struct Case {
        const char* what;
        std::int64_t storedVersion;
        std::int64_t baseVersion;
        std::string incoming;  // in the old folder
        std::string there;     // in the new folder
        std::string kept;
        std::string setAside;
        std::int64_t announced;  // the member's files set aside
    };
    const std::vector<Case> cases = {
        {"the edit coming, the program's copy of its version there", 1, 1, version(1, mine),
         version(1), version(1, mine), version(1), 0},
        {"the edit coming, the program's older copy there", 2, 1, version(2, mine), version(1),
         version(2, mine), version(1), 0},
        {"the program's copy of its version coming, the edit there", 1, 1, version(1),
         version(1, mine), version(1, mine), version(1), 0},
        {"the program's older copy coming, the edit there", 2, 1, version(1), version(2, mine),
         version(2, mine), version(1), 0},
        {"two edits of one version", 1, 1, version(1, mine), version(1, theirs), version(1, mine),
         version(1, theirs), 1},
        {"an edit of an older version coming, the program's newer copy there", 2, 2,
         version(1, mine), version(2), version(2), version(1, mine), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir root;
        SQLiteLocalStore store;
        store.recordSpaceFolders({{"unit", kResearch, "Discovery", "discovery", "units/research"}},
                                 kOrg);
        ContentItem row = testsupport::makeItem(uuid(50), kResearch);
        row.version = c.storedVersion;
        row.body = "Version " + std::to_string(c.storedVersion);
        store.applyChanges({{.seq = 1, .operation = "update", .itemId = row.id}}, {row}, kOrg);
        const std::string base = platform::sha256Hex(version(c.baseVersion));
        store.recordFileBases({{row.id, base}});
        for (const auto& [folder, text] :
             std::map<std::string, std::string>{{"research", c.incoming}, {"discovery", c.there}}) {
            testsupport::writeFile(root / "units" / folder / place, text);
            if (text.find("words") != std::string::npos)
                store.markDirty((root / "units" / folder / place).string(), "modified");
        }
        std::vector<std::int64_t> announced;

        SpaceFolderMover{.announceConflicts = [&](std::int64_t count) {
            announced.push_back(count);
        }}.finishMoves(store, kOrg, root.path());

        const std::map<std::string, std::string> expected = {
            {"units/discovery/" + place, c.kept},
            {".quarantine/tsk-gro-000001-ship-it_conflict.md", c.setAside}};
        EXPECT_EQ(filesBelow(root.path()), expected);
        EXPECT_EQ(markedBelow(store, root.path()),
                  std::set<std::string>{"units/discovery/" + place});
        EXPECT_EQ(holdsUnsentEdit(platform::sha256Hex(c.kept), row, base),
                  c.kept.find("words") != std::string::npos)
            << "the member's edit at the item's place is sent";
        EXPECT_EQ(announced, c.announced == 0 ? std::vector<std::int64_t>{}
                                              : std::vector<std::int64_t>{c.announced});
    }
}

// A folder of the waiting name that the program did not make (anybody can:
// the space's id is in its items' files) never takes the place of the
// space's own folder: the folder the store names moves with the member's
// files and marks, and the stranger is left as it is. In a trade of names
// the program sets the files aside into it, and takes them on from there.
TEST(SpaceFolderMover, AWaitingFolderItDidNotMakeNeverStandsInForTheSpacesFolder) {
    const std::string waitingOfResearch = "units/.moving-aaaaaaaa000040008000000000000001";
    const std::string waitingOfDesign = "units/.moving-bbbbbbbb000040008000000000000002";
    struct Case {
        const char* what;
        std::vector<SpaceFolderRecord> records;
        std::map<std::string, std::string> disk;  // the member's files, each marked
        std::vector<std::string> emptyFolders;
        std::map<std::string, std::string> after;
        // Which of the old and waiting folders are still there.
        std::set<std::string> left;
    };
    const std::vector<Case> cases = {
        {"an empty one beside a move not begun",
         {{"unit", kResearch, "Discovery", "discovery", "units/research"}},
         {{"units/research/edited.md", "the member's edit"}, {"units/research/notes.txt", "N"}},
         {waitingOfResearch},
         {{"units/discovery/edited.md", "the member's edit"}, {"units/discovery/notes.txt", "N"}},
         {waitingOfResearch}},
        {"one with a file beside a move done but not recorded",
         {{"unit", kResearch, "Discovery", "discovery", "units/research"}},
         {{"units/discovery/edited.md", "the member's edit"},
          {waitingOfResearch + "/stranger.txt", "S"}},
         {},
         {{"units/discovery/edited.md", "the member's edit"},
          {waitingOfResearch + "/stranger.txt", "S"}},
         {waitingOfResearch}},
        {"an empty one in a trade of names not begun",
         {{"unit", kResearch, "Design", "design", "units/research"},
          {"unit", kDesign, "Research", "research", "units/design"}},
         {{"units/research/r.md", "R"}, {"units/design/d.md", "D"}},
         {waitingOfDesign},
         {{"units/design/r.md", "R"}, {"units/research/d.md", "D"}},
         {"units/research"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir root;
        SQLiteLocalStore store;
        store.recordSpaceFolders(c.records, kOrg);
        for (const auto& [path, text] : c.disk) {
            testsupport::writeFile(root / path, text);
            store.markDirty((root / path).string(), "modified");
        }
        for (const std::string& folder : c.emptyFolders)
            fs::create_directories(root / folder);

        SpaceFolderMover{}.finishMoves(store, kOrg, root.path());

        EXPECT_EQ(filesBelow(root.path()), c.after);
        std::set<std::string> expectedMarks;
        for (const auto& [path, text] : c.after)
            expectedMarks.insert(path);
        EXPECT_EQ(markedBelow(store, root.path()), expectedMarks);
        std::set<std::string> left;
        for (const std::string& folder :
             std::vector<std::string>{"units/research", waitingOfResearch, waitingOfDesign})
            if (fs::exists(root / folder))
                left.insert(folder);
        EXPECT_EQ(left, c.left);
        for (const SpaceFolderRecord& record : store.fetchSpaceFolders(kOrg))
            EXPECT_FALSE(record.movingFrom) << record.folder;
    }
}

}  // namespace
}  // namespace tessaline::core
