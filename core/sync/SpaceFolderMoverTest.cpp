#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/store/SQLiteLocalStore.h"
#include "core/sync/SpaceFolderMover.h"
#include "testing/main/TempDir.h"
#include "testing/support/Builders.h"

namespace tessaline::core {
namespace {

namespace fs = std::filesystem;
using testsupport::uuid;

const platform::Uuid kOrg = uuid(1);
const platform::Uuid kResearch = uuid("aaaaaaaa-0000-4000-8000-000000000001");
const platform::Uuid kDesign = uuid("bbbbbbbb-0000-4000-8000-000000000002");

std::map<std::string, std::string> filesBelow(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), root).string()] = testsupport::readFile(entry.path());
    }
    return files;
}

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

}  // namespace
}  // namespace tessaline::core
