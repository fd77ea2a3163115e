/*
 * Runs setAsideFilesAtItemPlaces on two small folder trees, "from" and "to", that both hold a file
 * at content/tasks/T-1.md. Each case builds its trees in a fresh temporary root, makes one call,
 * then compares each path and its bytes below the root with an expected map, so a file that was
 * lost, altered or moved by mistake shows up as well. The tests differ in what decides the winner:
 * no predicate at all, a predicate that recognises the program's own file, or the id and version
 * inside the two files.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/sync/ItemPlacesInTheWay.h"
#include "core/workspace/MarkdownSerializer.h"
#include "testing/main/TempDir.h"
#include "testing/support/Builders.h"

namespace tessaline::core {
namespace {

namespace fs = std::filesystem;
using testsupport::filesBelow;
using testsupport::readFile;
using testsupport::writeFile;

// Only the stranger at an item file's place goes, and only into a real
// quarantine folder: a link there would take it out of the workspace.
TEST(ItemPlacesInTheWay, SetsAsideOnlyWhatTakesAnItemsPlaceAndOnlyIntoTheQuarantine) {
    struct Case {
        const char* what;
        bool quarantineIsALink;
        // Paths relative to the root with their contents, for the whole tree and not only the
        // contested place, so the bystanders notes.md and T-2.md are checked too.
        std::map<std::string, std::string> after;
    };
    const std::vector<Case> cases = {
        {"a usable quarantine",
         false,
         {{"from/content/tasks/T-1.md", "item"},
          {"from/notes.md", "moving notes"},
          {"to/notes.md", "notes of no space"},
          {"to/content/tasks/T-2.md", "another"},
          {".quarantine/T-1_conflict.md", "a stranger"}}},
        {"a quarantine that is a link",
         true,
         {{"from/content/tasks/T-1.md", "item"},
          {"from/notes.md", "moving notes"},
          {"to/notes.md", "notes of no space"},
          {"to/content/tasks/T-2.md", "another"},
          {"to/content/tasks/T-1.md", "a stranger"}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        testsupport::TempDir root;
        // The target of the link lies outside the root, so a file carried through the link would
        // vanish from the first tree and turn up here.
        testsupport::TempDir elsewhere;
        writeFile(root / "from/content/tasks/T-1.md", "item");
        writeFile(root / "from/notes.md", "moving notes");
        writeFile(root / "to/notes.md", "notes of no space");
        writeFile(root / "to/content/tasks/T-2.md", "another");
        writeFile(root / "to/content/tasks/T-1.md", "a stranger");
        // The link leads to an existing, writable folder: a move through it could succeed, so it
        // has to be refused because it is a link and not because the move fails.
        if (test.quarantineIsALink)
            fs::create_directory_symlink(elsewhere.path(), root / ".quarantine");
        std::vector<std::string> logged;

        const std::vector<SetAsideFile> setAside = setAsideFilesAtItemPlaces(
            root / "from", root / "to", 0, nullptr, nullptr, root / ".quarantine",
            platform::conflictCopyName, [&](std::string_view line) { logged.emplace_back(line); });

        EXPECT_EQ(filesBelow(root.path()), test.after);
        EXPECT_TRUE(fs::is_empty(elsewhere.path()));
        // With the link, the stranger stays where it was, nothing is reported as set aside, and
        // one log line tells of it; with a real quarantine the move is reported in the result and
        // the log stays silent.
        EXPECT_EQ(setAside.size(), test.quarantineIsALink ? 0u : 1u);
        EXPECT_EQ(logged.size(), test.quarantineIsALink ? 1u : 0u);
    }
}

// Of two files at an item's place, the one this program wrote there keeps it,
// whichever side it is on, and the other goes whole into the quarantine.
TEST(ItemPlacesInTheWay, TheFileWrittenForTheItemKeepsItsPlace) {
    struct Case {
        const char* what;
        std::string incoming;
        std::string there;
        std::string kept;
        std::string setAside;
        // The tree that loses its file, "from" or "to"; the expected map and the expected source
        // path are both derived from it.
        const char* setAsideFrom;
    };
    const std::vector<Case> cases = {
        {"the program's file there", "an older copy", "written", "written", "an older copy",
         "from"},
        {"the program's file coming", "written", "a stranger", "written", "a stranger", "to"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        testsupport::TempDir root;
        writeFile(root / "from/content/tasks/T-1.md", test.incoming);
        writeFile(root / "to/content/tasks/T-1.md", test.there);
        // Recognises the program's file by its contents alone. In each case exactly one of the two
        // files reads "written", so the same predicate picks the file there in the first case and
        // the incoming one in the second.
        const WrittenForItem written = [](const fs::path& file) {
            return readFile(file) == "written";
        };

        const std::vector<SetAsideFile> setAside =
            setAsideFilesAtItemPlaces(root / "from", root / "to", 0, written, nullptr,
                                      root / ".quarantine", platform::conflictCopyName, nullptr);

        // The winner stays in its own tree, since the call only clears the way and does not carry
        // "from" over. In the first case the older copy leaves "from", so "written" is expected at
        // to/content/tasks/T-1.md; in the second it is still waiting below "from".
        std::map<std::string, std::string> after = {
            {".quarantine/T-1_conflict.md", test.setAside},
            {std::string(test.setAsideFrom) == "from" ? "to/content/tasks/T-1.md"
                                                      : "from/content/tasks/T-1.md",
             test.kept}};
        EXPECT_EQ(filesBelow(root.path()), after);
        // An assertion rather than an expectation, because the next line indexes the vector and an
        // empty one must end the test first.
        ASSERT_EQ(setAside.size(), 1u);
        EXPECT_EQ(setAside[0].from, root / test.setAsideFrom / "content/tasks/T-1.md");
    }
}

// A move stopped halfway, after which the download wrote the item's newer
// version into the new folder and the member edited it there: that edit
// keeps the item's place and the older copy still coming is set aside. A file
// there of the same version or an earlier one, or of another item, is set
// aside for the incoming file as before.
TEST(ItemPlacesInTheWay, AnEditOfALaterVersionKeepsItsPlace) {
    // Builds a real item file, so that its id and version can be read back from it. The first
    // argument picks the id: version(1, 1, ...) and version(1, 2, ...) are two versions of one
    // item, while version(2, 2, ...) is another item.
    auto version = [](int item, std::int64_t number, const std::string& body) {
        ContentItem row = testsupport::makeItem(testsupport::uuid(item));
        row.version = number;
        row.body = body;
        return MarkdownSerializer::serialize(row);
    };
    struct Case {
        const char* what;
        std::string incoming;
        std::string there;
        const char* setAsideFrom;
    };
    // The file there wins only with the same id and a strictly higher version: 2 against an
    // incoming 1 keeps its place, while 2 against 2 and 1 against 2 lose it. A higher version does
    // not help a file of another item, and plain "notes" has no version to compare.
    const std::vector<Case> cases = {
        {"an edit of a later version there", version(1, 1, "older"), version(1, 2, "newer, edited"),
         "from"},
        {"an edit of the same version there", version(1, 2, "newer"),
         version(1, 2, "newer, edited"), "to"},
        {"an earlier version there", version(1, 2, "newer"), version(1, 1, "older, edited"), "to"},
        {"a later version of another item there", version(1, 1, "older"), version(2, 2, "another"),
         "to"},
        {"a file there that is no item's", version(1, 1, "older"), "notes", "to"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        testsupport::TempDir root;
        writeFile(root / "from/content/tasks/T-1.md", test.incoming);
        writeFile(root / "to/content/tasks/T-1.md", test.there);
        // Claims neither file for the program, so that the outcome rests on the ids and versions
        // alone.
        const WrittenForItem nothingWritten = [](const fs::path&) { return false; };

        const std::vector<SetAsideFile> setAside =
            setAsideFilesAtItemPlaces(root / "from", root / "to", 0, nothingWritten, nullptr,
                                      root / ".quarantine", platform::conflictCopyName, nullptr);

        const bool fromSource = std::string(test.setAsideFrom) == "from";
        // The quarantined copy is compared byte for byte with the losing text, so an edit that
        // loses its place is still kept whole.
        const std::map<std::string, std::string> after = {
            {".quarantine/T-1_conflict.md", fromSource ? test.incoming : test.there},
            {fromSource ? "to/content/tasks/T-1.md" : "from/content/tasks/T-1.md",
             fromSource ? test.there : test.incoming}};
        EXPECT_EQ(filesBelow(root.path()), after);
        ASSERT_EQ(setAside.size(), 1u);
        // The result names the place the file was taken from, not its new place in the quarantine.
        EXPECT_EQ(setAside[0].from, root / test.setAsideFrom / "content/tasks/T-1.md");
    }
}

}  // namespace
}  // namespace tessaline::core
