/*
 * Runs LocalDiscovery against a real SQLite store and real files in a temporary folder. Each test
 * writes item files, stores rows carrying the hashes of those files, then changes the folder
 * behind the store's back and looks at what is found. The check at start leaves its marks in the
 * store, where they are read back; the check of a moved folder returns its marks and adds the
 * paths it judged to the caller's set.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <unordered_set>

#include "core/store/SQLiteLocalStore.h"
#include "core/sync/LocalDiscovery.h"
#include "core/workspace/ConcreteWorkspaceManager.h"
#include "core/workspace/ItemFiles.h"
#include "platform/log/Log.h"
#include "testing/main/TempDir.h"

namespace tessaline::core {
namespace {
namespace fs = std::filesystem;
using platform::Uuid;
using tessaline::testsupport::readFile;
using tessaline::testsupport::TempDir;
using tessaline::testsupport::writeFile;

// Pads the number to twelve digits, so uuid(100) ends in 000000000100 and the text is 36
// characters, which with the terminator fills the buffer exactly. The result is dereferenced
// unchecked, so the number must not be negative.
Uuid uuid(int number) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", number);
    return *Uuid::parse(text);
}

// Files too large to be items (sparse: no disk used) are left as they are by
// the check at start, which still finds the edits in the other files.
TEST(LocalDiscoveryTest, TheCheckAtStartLeavesFilesTooLargeToBeItems) {
    TempDir dir;
    const fs::path root = dir / "org";
    const Uuid org = uuid(1);
    Space space{};
    space.spaceType = "unit";
    space.spaceId = uuid(100);
    space.spaceName = "Core";
    SQLiteLocalStore store((dir / "state.db").string());
    // The planner skips rows whose space is not among the stored ones, so without this no item
    // would have a place to check.
    store.replaceSpaces({space}, org);
    ConcreteWorkspaceManager workspace(root);
    std::vector<fs::path> files;
    for (int number : {2, 3}) {
        ContentItem item{};
        item.id = uuid(number);
        item.contentId = "TSK-COR-" + std::to_string(number);
        item.typeKey = "task";
        item.title = "Item";
        item.status = "open";
        item.spaceType = "unit";
        item.spaceId = space.spaceId;
        item.version = 1;
        workspace.writeItem(item, space);
        files.push_back(workspace.fileURL(item, space));
        // Taken from the file as written and set before the row is stored, so that an untouched
        // file matches its row and only later changes count as edits.
        item.contentHash = workspace.fileHash(files.back());
        store.applyChanges(
            {ChangeLogEntry{
                .seq = number, .operation = "update", .itemId = item.id, .spaceId = item.spaceId}},
            {item}, org);
    }
    writeFile(files[0], readFile(files[0]) + "An edit\n");
    // Grows the second item's file to 40 GiB. A file that cannot be hashed is seen as neither
    // regular nor absent, so it is not marked as an edit and not written again as missing.
    ASSERT_EQ(::truncate(files[1].c_str(), off_t{40} << 30), 0);
    const fs::path untracked = files[0].parent_path() / "new.md";
    writeFile(untracked, "---\ntype: task\ntitle: New\n---\n");
    // One byte over the bound. The front matter at its start has no id and would otherwise make it
    // a new item, so only its size keeps it from being marked.
    ASSERT_EQ(::truncate(untracked.c_str(), off_t{kMaxItemFileBytes} + 1), 0);

    auto lines = std::make_shared<platform::CaptureLogSink>();
    LocalDiscovery(store, platform::Logger().to(lines)).markOfflineEdits(org, root);

    std::vector<std::string> dirty;
    for (const DirtyFile& entry : store.fetchDirtyFiles())
        dirty.push_back(entry.path);
    EXPECT_THAT(dirty, ::testing::ElementsAre(files[0].string()));
    // markOfflineEdits catches what is thrown and logs it as an ERROR, so the absence of such a
    // line shows that the check ran to its end.
    EXPECT_THAT(lines->lines(), ::testing::Not(::testing::Contains(::testing::HasSubstr("ERROR"))));
    EXPECT_EQ(fs::file_size(files[1]), std::uintmax_t{40} << 30);
}

// The check for a space folder just moved judges the files of the space the
// store records there as the start would, leaves the marks the watcher made
// (but a deletion whose file is back), and leaves a folder no space holds
// and files outside the items' folders to the caller.
TEST(LocalDiscoveryTest, AMovedFolderIsJudgedAsTheStartWouldJudgeIt) {
    TempDir dir;
    const fs::path root = dir / "org";
    const Uuid org = uuid(1);
    Space space{};
    space.spaceType = "unit";
    space.spaceId = uuid(100);
    space.spaceName = "Core";
    SQLiteLocalStore store((dir / "state.db").string());
    store.replaceSpaces({space}, org);
    // The folder is matched by this record: type "unit" plus "s" and folder "core" give
    // root/units/core, the path passed below. Without the record no space would be found there and
    // the result would be empty.
    store.recordSpaceFolders({{"unit", space.spaceId, "Core", "core"}}, org);
    ConcreteWorkspaceManager workspace(root);
    std::vector<fs::path> files;
    for (int number : {2, 3, 4}) {
        ContentItem item{};
        item.id = uuid(number);
        item.contentId = "TSK-COR-" + std::to_string(number);
        item.typeKey = "task";
        item.title = "Item";
        item.status = "open";
        item.spaceType = "unit";
        item.spaceId = space.spaceId;
        item.version = 1;
        workspace.writeItem(item, space);
        files.push_back(workspace.fileURL(item, space));
        item.contentHash = workspace.fileHash(files.back());
        store.applyChanges(
            {ChangeLogEntry{
                .seq = number, .operation = "update", .itemId = item.id, .spaceId = item.spaceId}},
            {item}, org);
    }
    const fs::path unchanged = files[0];
    const fs::path edited = files[1];
    writeFile(edited, readFile(edited) + "An edit\n");
    // The bytes return unchanged while the "deleted" mark stays. The planner passes over paths
    // already marked, so the "modified" mark expected for this file comes from the separate look
    // at deletions whose file is a regular file again.
    const fs::path back = files[2];
    const std::string backText = readFile(back);
    fs::remove(back);
    store.markDirty(back.string(), "deleted");
    writeFile(back, backText);
    const fs::path fresh = back.parent_path() / "fresh.md";
    writeFile(fresh, "---\ntype: task\ntitle: Fresh\n---\n");
    // Differs from fresh.md only in being marked already, so it is expected among the judged files
    // but not among the new marks.
    const fs::path markedNew = back.parent_path() / "marked.md";
    writeFile(markedNew, "---\ntype: task\ntitle: Marked\n---\n");
    store.markDirty(markedNew.string(), "created");
    // Lies in the space folder but below no "content" folder, so it does not count as untracked
    // and is neither marked nor judged.
    const fs::path notes = root / "units/core/notes.md";
    writeFile(notes, "# Notes\n");
    LocalDiscovery discovery(store, platform::Logger());

    std::unordered_set<std::string> judged;
    // Keyed by path, as the order of the returned marks does not matter here.
    std::map<std::string, std::string> marks;
    for (const MarkDirty& mark :
         discovery.editsInMovedFolder(org, root, root / "units/core", judged))
        marks[mark.path] = mark.changeType;

    EXPECT_EQ(marks, (std::map<std::string, std::string>{{edited.string(), "modified"},
                                                         {back.string(), "modified"},
                                                         {fresh.string(), "created"}}));
    // Wider than the marks: the unchanged file and the one marked before were judged too, and the
    // caller must be able to tell them from files nobody looked at, such as notes.md.
    EXPECT_EQ(judged,
              (std::unordered_set<std::string>{unchanged.string(), edited.string(), back.string(),
                                               fresh.string(), markedNew.string()}));

    // Has front matter and lies below "content", so it would be judged if a space were recorded
    // for units/other. With none, the call returns before it walks the folder.
    writeFile(root / "units/other/content/tasks/open/stray.md", "---\ntype: task\n---\n");
    // The call only adds to the set, so the paths of the first call have to go before the set can
    // be expected to stay empty.
    judged.clear();
    EXPECT_THAT(discovery.editsInMovedFolder(org, root, root / "units/other", judged),
                ::testing::IsEmpty());
    EXPECT_THAT(judged, ::testing::IsEmpty());
}

}  // namespace
}  // namespace tessaline::core
