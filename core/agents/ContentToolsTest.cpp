/*
 * Runs the content tools on real files in a temporary workspace and compares their answer texts,
 * the bytes left on disk and the changes recorded for the next sync. Two pure helpers, the
 * front-matter edit and the type code, are tested first from tables of inputs and results. The
 * other tests share a fixture that joins a tool object to one known space, a hand-set clock and a
 * list of recorded changes. Several of them take the path or id of a new item out of the create
 * answer and use it to look at the file or to call the next tool. Races with a save or a folder
 * rename are staged from callbacks that the tools run in the middle of a call, so no threads are
 * needed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/agents/ContentTools.h"
#include "core/workspace/ItemFiles.h"
#include "platform/fs/Sha256.h"
#include "testing/main/TempDir.h"
#include "testing/time/ManualClock.h"

namespace tessaline::core {
namespace {

using platform::Json;
using tessaline::testsupport::readFile;
using tessaline::testsupport::TempDir;
using tessaline::testsupport::writeFile;
namespace fs = std::filesystem;

TEST(UpdateFrontmatterFieldTest, ReplacesOrInsertsOnlyInsideTheFrontMatter) {
    struct Case {
        std::string text, key, value, expected;
    };
    // Besides plain replacement and insertion, the table fixes that a repeated key is set on both
    // of its lines, and that text without an opening or a closing delimiter comes back as it was.
    // With CRLF line ends the delimiters are still recognised, but the line written ends in a bare
    // "\n" while its neighbours keep "\r\n". A line break or a quote in a value is escaped, so the
    // field stays on one line and cannot end the front matter early.
    const std::vector<Case> cases{
        {"---\ntitle: old\n---\ntitle: x\n", "title", "new",
         "---\ntitle: \"new\"\n---\ntitle: x\n"},
        {"---\nid: 1\n---\nbody", "archived_at", "t", "---\nid: 1\narchived_at: \"t\"\n---\nbody"},
        {"---\ns: 1\ns: 2\n---\n", "s", "v", "---\ns: \"v\"\ns: \"v\"\n---\n"},
        // A key that only starts another key's name is a different field.
        {"---\ntitles: a\n---\n", "title", "b", "---\ntitles: a\ntitle: \"b\"\n---\n"},
        {"---\ntitle: a\n  ---  \nbody\n---\n", "title", "b",
         "---\ntitle: \"b\"\n  ---  \nbody\n---\n"},
        {"no front matter\n", "title", "b", "no front matter\n"},
        {"---\ntitle: a\n", "title", "b", "---\ntitle: a\n"},
        {"---\r\ntitle: a\r\n---\r\nbody\r\n", "title", "b",
         "---\r\ntitle: \"b\"\n---\r\nbody\r\n"},
        {"---\ntitle: a\n---\n", "title", "line\nbreak \"q\"",
         "---\ntitle: \"line\\nbreak \\\"q\\\"\"\n---\n"},
    };
    for (const Case& c : cases) {
        // The input text is printed on failure because the cases have no names of their own.
        EXPECT_EQ(updateFrontmatterField(c.text, c.key, c.value), c.expected) << c.text;
    }
}

TEST(TypeCodeTest, KnownTypesHaveTheirCodeOthersTheirFirstLetters) {
    // "task" and "note" show that the known codes are not just the first letters, which would be
    // TAS and NOT. Other keys are cut to three characters and put in upper case: "ab" is short and
    // stays AB, and in "x_y-z" the underscore counts as one of the three, giving X_Y.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"task", "TSK"},   {"decision", "DEC"}, {"note", "NTE"},  {"expense", "EXP"},
        {"ticket", "TIC"}, {"ab", "AB"},        {"x_y-z", "X_Y"},
    };
    for (const auto& [key, code] : cases)
        EXPECT_EQ(typeCodeFor(key), code) << key;
}

class ContentToolsTest : public ::testing::Test {
  protected:
    // The callbacks capture this and read or fill other members, so a tool object must not outlive
    // its fixture. The container namer gives the status itself as the folder name, which is why
    // the expected paths below read "tasks/<status>/...".
    ContentToolsTest()
        : tools_(
              root_.path(),
              [this](const std::string& id) -> std::optional<fs::path> {
                  if (id == "space")
                      return space_;
                  return std::nullopt;
              },
              [](const std::string&, const std::string& status, platform::Instant) {
                  return status;
              },
              [this](const std::string& path, const std::string& change) {
                  dirty_.push_back({path, change});
              },
              clock_) {
        // As the store's space finder, which answers only a folder that is there.
        fs::create_directories(space_);
    }

    // Cuts the path out of a create answer: it lies between the first " at " (four characters) and
    // the first line break. It suits only a successful answer, so callers assert that the call did
    // not fail before they use it.
    fs::path createdPath(const ToolResult& result) {
        std::string text = result.text;
        auto at = text.find(" at ");
        auto end = text.find('\n');
        return text.substr(at + 4, end - at - 4);
    }

    // The order of the members matters, since they are initialised as declared: space_ is built
    // from root_, and tools_ takes the root path and the clock, so it comes last.
    TempDir root_;
    const fs::path space_ = root_.path() / "org/units/team";
    std::vector<std::pair<std::string, std::string>> dirty_;
    // The instant has a fraction of .900 on purpose: the dates written into files are expected as
    // 10:20:30Z, so the fraction is cut off and not rounded up to 31.
    std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(
        *platform::parseISO8601("2025-03-01T10:20:30.900Z"));
    ContentTools tools_;
};

TEST_F(ContentToolsTest, CreateNamesTheFileFromTypeAndTitle) {
    // The type folder is the key with an "s" added, even for "ab", and a call without a status
    // lands in "draft". In the title, "Hello, World!" becomes "hello-world": lower case, one
    // hyphen for the comma and space together, none for the mark at the end. A title of nothing
    // but marks leaves that part of the name empty, and "é" is kept as it is.
    const std::vector<std::pair<Json, std::string>> cases{
        {{{"type_key", "ticket"}, {"title", "Hello, World!"}},
         "tickets/draft/TIC-000000-hello-world.md"},
        {{{"type_key", "ab"}, {"title", "x"}, {"status", "open"}}, "abs/open/AB-000000-x.md"},
        {{{"type_key", "task"}, {"title", "?!."}}, "tasks/draft/TSK-000000-.md"},
        {{{"type_key", "note"}, {"title", "Café au lait"}},
         "notes/draft/NTE-000000-café-au-lait.md"},
    };
    // The pair is copied, not bound by reference, because the table is const and the space id is
    // added to the arguments here.
    for (auto [arguments, relative] : cases) {
        arguments["space_id"] = "space";
        ToolResult result = tools_.handleCreateContent(arguments);
        ASSERT_FALSE(result.isError) << result.text;
        EXPECT_EQ(createdPath(result), root_.path() / "org/units/team/content" / relative);
        EXPECT_TRUE(fs::is_regular_file(createdPath(result))) << relative;
    }
    // Nothing but the new files: no staging files are left behind.
    for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
}

TEST_F(ContentToolsTest, AStatusIsRefusedOnlyWhereTheSyncCouldNotNameItsFolder) {
    const std::vector<std::pair<std::string, std::string>> accepted{
        {"in progress", "tasks/in progress/TSK-000000-x.md"},
        {"à faire", "tasks/à faire/TSK-000000-x.md"},
        // No status folder: the sync places such an item in its type folder.
        {"", "tasks/TSK-000000-x.md"},
    };
    for (const auto& [status, relative] : accepted) {
        ToolResult result = tools_.handleCreateContent(
            {{"space_id", "space"}, {"type_key", "task"}, {"title", "x"}, {"status", status}});
        ASSERT_FALSE(result.isError) << status << ": " << result.text;
        EXPECT_EQ(createdPath(result), root_.path() / "org/units/team/content" / relative);
        EXPECT_TRUE(fs::is_regular_file(createdPath(result))) << status;
    }
    // The first two would name the type folder itself or its parent, the third would make two
    // folders of one status. The last needs its explicit length: built from the literal alone, the
    // string would stop at the zero byte and be the acceptable status "a".
    for (const std::string& status :
         std::vector<std::string>{".", "..", "a/b", std::string("a\0b", 3)}) {
        ToolResult result = tools_.handleCreateContent(
            {{"space_id", "space"}, {"type_key", "task"}, {"title", "y"}, {"status", status}});
        EXPECT_TRUE(result.isError) << status;
        EXPECT_TRUE(result.text.starts_with("Invalid status: " + status + " (")) << result.text;
    }
    // A folder "a" here would mean that "a/b" had been split and partly created before it was
    // refused.
    EXPECT_FALSE(fs::exists(root_.path() / "org/units/team/content/tasks/a"));
}

TEST_F(ContentToolsTest, WritesAreRecordedForTheNextSync) {
    ToolResult created = tools_.handleCreateContent(
        {{"space_id", "space"}, {"type_key", "task"}, {"title", "A \"quoted\" title"}});
    ASSERT_FALSE(created.isError) << created.text;
    std::string path = createdPath(created).string();
    EXPECT_NE(readFile(path).find("title: \"A \\\"quoted\\\" title\"\n"), std::string::npos);
    // The label "Content ID: " is 12 characters long and the id runs to the end of the answer, so
    // text added after it would become part of the id and break the look-ups below.
    std::string id = created.text.substr(created.text.find("Content ID: ") + 12);
    // An update that names no field still rewrites the file, because it sets the update date, and
    // so it is recorded as well.
    EXPECT_FALSE(tools_.handleUpdateContent({{"content_id", id}}).isError);
    EXPECT_FALSE(tools_.handleArchiveContent({{"content_id", id}}).isError);
    EXPECT_TRUE(tools_.handleArchiveContent({{"content_id", "missing"}}).isError);
    // Three records for four calls after the create began the list would be wrong: the create, the
    // update and the first archive each leave one, and the failed archive leaves none. The path is
    // the same in all three, so archiving an item does not move its file.
    EXPECT_EQ(dirty_, (std::vector<std::pair<std::string, std::string>>{
                          {path, "created"}, {path, "modified"}, {path, "modified"}}));
}

// The bound counts the whole file, front matter included: a write that
// would fill it exactly is made, one byte more is refused with the bound
// named, and leaves the disk (no file, no folder, no temporary file) and the
// records for the next sync as they were.
TEST_F(ContentToolsTest, AWriteWhoseFileWouldBeOverTheBoundIsRefused) {
    const fs::path existing = root_.path() / "org/units/team/content/tasks/open/T-1.md";
    const std::string frontMatter =
        "---\nid: t1\nstatus: open\nupdated_date: \"2025-01-01T00:00:00Z\"\n---\n\n";
    // The verb is more than a label: it is also the word the error text must hold after "Failed to
    // ".
    struct Case {
        std::string verb;
        // Makes what the call edits, with `body` as its body where it has one.
        std::function<void(const std::string& body)> setUp;
        // Calls the tool so that the file it writes holds `body` as its body.
        std::function<ToolResult(const std::string& body)> call;
    };
    // The large body enters at a different point in each case. Create and update get it from the
    // call, while archive has no body argument, so there it must already be in the file that is
    // set up. Create also makes the space folder again, because the loop deletes the whole "org"
    // tree between its steps.
    const std::vector<Case> cases{
        {"create file", [&](const std::string&) { fs::create_directories(space_); },
         [&](const std::string& body) {
             return tools_.handleCreateContent({{"space_id", "space"},
                                                {"type_key", "task"},
                                                {"title", "Big"},
                                                {"status", "open"},
                                                {"body", body}});
         }},
        {"update", [&](const std::string&) { writeFile(existing, frontMatter + "old\n"); },
         [&](const std::string& body) {
             return tools_.handleUpdateContent({{"content_id", "t1"}, {"body", body}});
         }},
        {"archive", [&](const std::string& body) { writeFile(existing, frontMatter + body); },
         [&](const std::string&) {
             return tools_.handleArchiveContent({{"content_id", "t1"}});
         }},
    };
    // Every entry below the root, a file by the hash of its bytes.
    auto disk = [&] {
        // Folders are listed too, so that an empty folder left by a refused write shows up as a
        // difference. Hashes stand in for the texts to keep a failed comparison from printing
        // megabytes.
        std::map<std::string, std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
            entries[entry.path().string()] =
                entry.is_directory() ? "folder" : platform::sha256Hex(readFile(entry.path()));
        }
        return entries;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verb);
        // What the file holds besides its body, from a write with an empty one.
        c.setUp("");
        ToolResult empty = c.call("");
        ASSERT_FALSE(empty.isError) << empty.text;
        const fs::path file = c.verb == "create file" ? createdPath(empty) : existing;
        // The frame is measured, not computed, so it takes in the delimiters, the generated fields
        // and any line breaks the tool adds around a body. If it were 200 bytes, the body "over"
        // would have the bound minus 199 bytes and make a file one byte too large, and "fits"
        // would have the bound minus 200 and fill it exactly.
        const std::size_t frame = fs::file_size(file);
        // Starting from an empty tree matters for create: the later call must be free to use the
        // same file name again, as "file" is checked once more after the write that fits.
        fs::remove_all(root_.path() / "org");
        dirty_.clear();

        const std::string over(kMaxItemFileBytes + 1 - frame, 'x');
        // For archive, the file made here is still within the bound, since its status grows from
        // open to "archived" in quotes only during the edit. It can therefore be read, and the
        // refusal comes from the size of the result, not from the look-up.
        c.setUp(over);
        // Taken after the set-up, so that the comparison shows only what the refused call did.
        const auto before = disk();
        ToolResult refused = c.call(over);
        EXPECT_TRUE(refused.isError);
        EXPECT_EQ(refused.text, "Failed to " + c.verb +
                                    ": the file would hold more than the 4 MiB an item file "
                                    "may hold");
        EXPECT_EQ(disk(), before);
        EXPECT_TRUE(dirty_.empty());

        const std::string fits(kMaxItemFileBytes - frame, 'x');
        c.setUp(fits);
        ToolResult accepted = c.call(fits);
        ASSERT_FALSE(accepted.isError) << accepted.text;
        EXPECT_EQ(fs::file_size(file), kMaxItemFileBytes);
        EXPECT_EQ(dirty_.size(), 1u);
        fs::remove_all(root_.path() / "org");
        dirty_.clear();
    }
}

// A member's save landing between a tool's read and its write is edited
// again, so both end in the file; a file saved again on every try is left as
// last saved, and the agent is told to try again.
TEST_F(ContentToolsTest, AnEditNeverReplacesASaveItDidNotRead) {
    const fs::path file = root_.path() / "org/units/team/content/tasks/open/T-1.md";
    // The number in the body tells the saves apart, so a test can see which one the final file was
    // built from.
    auto saved = [](int n) {
        return "---\nid: t1\nstatus: open\n---\n\nthe member's save " + std::to_string(n) + "\n";
    };
    struct Case {
        std::string verb;
        std::function<ToolResult()> call;
        std::string change;  // a line the tool's edit puts in the file
    };
    const std::vector<Case> cases{
        {"update",
         [&] {
             return tools_.handleUpdateContent({{"content_id", "t1"}, {"priority", "high"}});
         },
         "priority: \"high\"\n"},
        {"archive",
         [&] {
             return tools_.handleArchiveContent({{"content_id", "t1"}});
         },
         "status: \"archived\"\n"},
    };
    for (const Case& c : cases) {
        // One save spoils the first try only: the tool reads save 0, finds save 1 in its place,
        // reads again, and the second try goes through. Three saves spoil three tries, after which
        // the tool gives up. A fourth try would meet no new save and succeed, so this value is
        // tied to the number of tries and must change with it.
        for (int savesBeforeTheWrite : {1, 3}) {
            SCOPED_TRACE(c.verb + " with " + std::to_string(savesBeforeTheWrite) + " saves");
            writeFile(file, saved(0));
            dirty_.clear();
            int saves = 0;
            // The hook refers to this pass's counter, so it has to be set anew in each pass before
            // the tool is called.
            tools_.setBeforeReplace([&](const fs::path& path) {
                if (saves < savesBeforeTheWrite)
                    writeFile(path, saved(++saves));
            });
            ToolResult result = c.call();
            const std::string text = readFile(file);
            if (savesBeforeTheWrite < 3) {
                ASSERT_FALSE(result.isError) << result.text;
                // Both the text of the save and the tool's own line must be there: the first alone
                // would mean a lost edit, the second alone a lost save.
                EXPECT_NE(text.find("the member's save 1\n"), std::string::npos) << text;
                EXPECT_NE(text.find(c.change), std::string::npos) << text;
                EXPECT_EQ(dirty_.size(), 1u);
            } else {
                EXPECT_TRUE(result.isError);
                EXPECT_EQ(result.text, "Failed to " + c.verb +
                                           ": T-1.md kept changing on disk while the change was "
                                           "being written; it is left as it is, try again");
                // The last save must stand byte for byte, without a trace of the edit that was
                // given up.
                EXPECT_EQ(text, saved(3));
                EXPECT_TRUE(dirty_.empty());
            }
            // In the three-save case this also shows that the tool did not give up early: the
            // counter reaches 3 only if the hook ran for each of three tries.
            EXPECT_EQ(saves, savesBeforeTheWrite);
            // The item must be the one file in its folder, so temporary files of the tries that
            // failed have been removed too.
            EXPECT_EQ(tessaline::testsupport::filesBelow(file.parent_path()).size(), 1u);
        }
    }
}

TEST_F(ContentToolsTest, UpdateWithOnlyTheIdChangesOnlyUpdatedDate) {
    fs::path file = root_.path() / "org/units/team/content/tasks/open/T-1.md";
    writeFile(file, "---\nid: abc\nupdated_date: old\n---\n\nbody\n");
    EXPECT_EQ(tools_.handleUpdateContent({{"content_id", "abc"}}).text, "Updated T-1.md");
    std::string text = readFile(file);
    EXPECT_TRUE(text.starts_with("---\nid: abc\nupdated_date: \"20")) << text;
    EXPECT_TRUE(text.ends_with("Z\"\n---\n\nbody\n")) << text;
    // The whole text is compared, so a status, a title or any other field added by an update that
    // did not ask for it would fail here.
    EXPECT_EQ(text, "---\nid: abc\nupdated_date: \"2025-03-01T10:20:30Z\"\n---\n\nbody\n");
}

TEST_F(ContentToolsTest, BodyReplacementKeepsTheFrontMatter) {
    // The file lies directly in the workspace root, outside the space's folder: look-ups walk the
    // whole workspace and are not limited to known spaces.
    fs::path file = root_.path() / "a.md";
    // The first text has a second "---" line inside its body, and the second one ends right at its
    // delimiter with no line break. Both must end alike: one break closes the delimiter line, two
    // more give blank lines, and the new body gets a final line break.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"---\nid: b1\n---\n\nold body\n---\nmore\n", "---\n\n\nnew\n"},
        {"---\nid: b1\n---", "---\n\n\nnew\n"},
    };
    for (const auto& [before, ending] : cases) {
        writeFile(file, before);
        EXPECT_FALSE(tools_.handleUpdateContent({{"content_id", "b1"}, {"body", "new"}}).isError);
        std::string text = readFile(file);
        EXPECT_TRUE(text.ends_with(ending)) << text;
    }
}

TEST_F(ContentToolsTest, AFileWithoutClosingDelimiterIsRefusedNotReportedAsChanged) {
    fs::path file = root_.path() / "org/units/team/content/tasks/open/T-9.md";
    // The id can still be found in such a file, so the calls get past the look-up and fail in the
    // edit. That is why the answers give the reason and not "Content item not found".
    const std::string unclosed = "---\nid: b9\ntitle: Open ended\n";
    writeFile(file, unclosed);
    const std::string reason =
        "the file has no closing \"---\" line, so it has no front matter to change";
    auto updated = tools_.handleUpdateContent({{"content_id", "b9"}, {"status", "done"}});
    EXPECT_TRUE(updated.isError);
    EXPECT_EQ(updated.text, "Failed to update: " + reason);
    auto archived = tools_.handleArchiveContent({{"content_id", "b9"}});
    EXPECT_TRUE(archived.isError);
    EXPECT_EQ(archived.text, "Failed to archive: " + reason);
    EXPECT_EQ(readFile(file), unclosed);
    EXPECT_TRUE(dirty_.empty());
}

TEST_F(ContentToolsTest, FilesThatAreNotItemsAreLeftOut) {
    writeFile(root_.path() / "org/AGENTS.md", "needle\n");
    writeFile(root_.path() / "org/AGENTS-extra.md", "needle\n");
    writeFile(root_.path() / "org/.quarantine/a.md", "needle\n");
    writeFile(root_.path() / "org/.hidden/b.md", "needle\n");
    writeFile(root_.path() / "org/notes.txt", "needle\n");
    writeFile(root_.path() / "org/upper.MD", "needle\n");
    // A lone 0xE9 byte is "é" in Latin-1 but not valid UTF-8, so the file is left out for its
    // content although its name would do.
    writeFile(root_.path() / "org/latin1.md", "needle \xE9\n");
    // The link has an item's name and leads to a regular file that holds the word, so it would
    // turn up in the search if links were followed.
    fs::create_symlink(root_.path() / "org/notes.txt", root_.path() / "org/link.md");
    // Nothing writes to it: reading it would block the search for good.
    ASSERT_EQ(::mkfifo((root_.path() / "org/pipe.md").c_str(), 0600), 0);
    EXPECT_EQ(tools_.handleSearch({{"query", "needle"}}).text, "No results found for: needle");
    EXPECT_EQ(tools_.handleListContent({}).text, "No content items found.");
    writeFile(root_.path() / "org/item.md", "---\nid: i1\n---\nNeedle\n");
    // With a real item present the same search finds exactly one, so the empty answers above come
    // from the filter and not from a search that finds nothing. "Needle" matches without regard to
    // case, and the excerpt starts at the front matter with its line breaks turned into spaces.
    EXPECT_EQ(tools_.handleSearch({{"query", "needle"}}).text,
              "Found 1 results:\n\n1. item.md\n   --- id: i1 --- Needle ...");
}

TEST_F(ContentToolsTest, CreateNeverWritesThroughALinkedFolder) {
    // Each folder on the way to a new file, in turn, is a link to a folder
    // outside the workspace that looks like the real one.
    const fs::path space = root_.path() / "org/units/team";
    // The list runs from the outermost folder to the innermost, so a check of only the last
    // folder, or only the space folder, would fail on some entry.
    const std::vector<std::string> linked{"org",
                                          "org/units",
                                          "org/units/team",
                                          "org/units/team/content",
                                          "org/units/team/content/tasks",
                                          "org/units/team/content/tasks/open"};
    for (const std::string& folder : linked) {
        TempDir outside("tessaline-outside");
        const fs::path real = root_.path() / folder;
        fs::create_directories(real.parent_path());
        fs::create_directories(outside.path() / "copy");
        // Moves the real folder, or an empty one if there is none yet, out of the workspace and
        // leaves a link in its place. A rename works only within one file system, so both
        // temporary folders must lie on the same one.
        fs::rename(fs::exists(real) ? real : outside.path() / "copy", outside.path() / "target");
        fs::create_directory_symlink(outside.path() / "target", real);
        // With the whole path present behind the link, a tool that followed it would manage to
        // write the file. The refusal can then only be due to the link, not to a missing folder.
        fs::create_directories(space / "content/tasks/open");  // through the link

        ToolResult result = tools_.handleCreateContent(
            {{"space_id", "space"}, {"type_key", "task"}, {"title", "Escape"}, {"status", "open"}});
        EXPECT_TRUE(result.isError) << folder << ": " << result.text;
        EXPECT_TRUE(
            result.text.starts_with("Failed to create file: refused to write through a "
                                    "symbolic link or outside the workspace: "))
            << result.text;
        // Folders outside are expected, as the test made them itself; only a regular file would
        // show that a write had escaped.
        for (const auto& entry : fs::recursive_directory_iterator(outside.path())) {
            EXPECT_FALSE(entry.is_regular_file()) << folder << ": " << entry.path();
        }
        // Removing the path takes away the link and not what it points to. The real folder must be
        // moved back before "outside" goes out of scope and deletes its content, since the next
        // passes build on it.
        fs::remove(real);
        fs::rename(outside.path() / "target", real);
    }
    EXPECT_TRUE(dirty_.empty());
    // The same kind of call works once the links are gone, so the refusals above were not caused
    // by the arguments or by a damaged tree.
    ToolResult result = tools_.handleCreateContent(
        {{"space_id", "space"}, {"type_key", "task"}, {"title", "Stays"}, {"status", "open"}});
    EXPECT_FALSE(result.isError) << result.text;
}

// The tray moves a space's folder whole when the space (or its organisation)
// is renamed. A create that read the space's records just before must not
// make the old folder again: its file would belong to no space and never
// upload. It is refused with an answer that says to try again, and the
// next call, reading the new records, writes the file in the moved folder.
TEST_F(ContentToolsTest, ACreateNeverMakesAMovedSpaceFolderAgain) {
    struct Case {
        std::string moved, to, spaceAfter;
    };
    // The first case moves the space folder itself, the second a folder above it, which leaves
    // none of the old path in place. Making missing parents again would go unnoticed if only the
    // first were tested.
    const std::vector<Case> cases{
        {"org/units/team", "org/units/renamed", "org/units/renamed"},
        {"org", "org-renamed", "org-renamed/units/team"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moved);
        std::vector<std::pair<std::string, std::string>> dirty;
        bool moveAfterLookUp = true;
        ContentTools tools(
            root_.path(),
            [&](const std::string&) -> std::optional<fs::path> {
                if (!moveAfterLookUp)
                    return root_.path() / c.spaceAfter;
                // The rename happens inside the look-up, and the old path is returned after it.
                // That puts the move exactly between reading the records and writing the file, the
                // moment that matters.
                fs::rename(root_.path() / c.moved, root_.path() / c.to);
                return space_;
            },
            [](const std::string&, const std::string& status, platform::Instant) { return status; },
            [&](const std::string& path, const std::string& change) {
                dirty.push_back({path, change});
            },
            clock_);
        const Json arguments{
            {"space_id", "space"}, {"type_key", "task"}, {"title", "x"}, {"status", "open"}};

        ToolResult refused = tools.handleCreateContent(arguments);
        EXPECT_TRUE(refused.isError);
        EXPECT_EQ(refused.text, "Failed to create file: the space's folder " + space_.string() +
                                    " moved or is missing; try again");
        EXPECT_FALSE(fs::exists(root_.path() / c.moved));
        // Only folders may be left, under the old name or the new: a file here would be an item or
        // a temporary file from the refused call.
        for (const auto& entry : fs::recursive_directory_iterator(root_.path()))
            EXPECT_TRUE(entry.is_directory()) << entry.path();
        EXPECT_FALSE(fs::exists(root_.path() / c.spaceAfter / "content"));
        EXPECT_TRUE(dirty.empty());

        // From now on the finder answers with the new folder, as it would once the records have
        // been updated.
        moveAfterLookUp = false;
        ToolResult created = tools.handleCreateContent(arguments);
        ASSERT_FALSE(created.isError) << created.text;
        EXPECT_TRUE(created.text.starts_with("Created ")) << created.text;
        const fs::path file = root_.path() / c.spaceAfter / "content/tasks/open/TSK-000000-x.md";
        EXPECT_EQ(createdPath(created), file);
        EXPECT_TRUE(fs::is_regular_file(file));
        EXPECT_FALSE(fs::exists(root_.path() / c.moved));
        EXPECT_EQ(dirty,
                  (std::vector<std::pair<std::string, std::string>>{{file.string(), "created"}}));

        // Puts the tree back as the fixture made it, because the next case again renames a folder
        // from the original path.
        fs::remove_all(root_.path() / c.to);
        fs::create_directories(space_);
    }
}

TEST_F(ContentToolsTest, LookupsFindIdsBareOrQuotedButNothingHiddenLinkedOrEmpty) {
    TempDir outside("tessaline-outside");
    writeFile(outside.path() / "T-9.md", "---\nid: linked\n---\n");
    fs::create_directories(root_.path() / "org");
    fs::create_directory_symlink(outside.path(), root_.path() / "org/linked");
    writeFile(root_.path() / "org/.quarantine/T-8.md", "---\nid: hidden\n---\n");
    // Both files also carry an empty content_id, once as a pair of quotes and once as nothing
    // after the key. An empty id in a call would match them if empty values were compared like
    // others.
    const std::string quoted = "---\nid: \"quoted\"\ncontent_id: \"\"\n---\n";
    const std::string bare = "---\nid: bare\ncontent_id: \nstatus: open\n---\n";
    writeFile(root_.path() / "org/T-1.md", quoted);
    writeFile(root_.path() / "org/T-2.md", bare);
    // An empty second value stands for "not found". "bar" and "Bare" rule out matching by prefix
    // or without regard to case, and "open" rules out taking another field's value for an id.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"quoted", quoted}, {"bare", bare}, {"bar", ""}, {"Bare", ""},
        {"hidden", ""},     {"linked", ""}, {"", ""},    {"open", ""},
    };
    for (const auto& [id, text] : cases) {
        ToolResult result = tools_.handleGetContent({{"content_id", id}});
        // A successful answer is the file's text unchanged, front matter included.
        EXPECT_EQ(result.text, text.empty() ? "Content item not found: " + id : text) << id;
        EXPECT_EQ(result.isError, text.empty()) << id;
    }
    // An empty id edits nothing.
    EXPECT_TRUE(tools_.handleUpdateContent({{"content_id", ""}, {"title", "x"}}).isError);
    EXPECT_TRUE(tools_.handleArchiveContent({{"content_id", ""}}).isError);
    EXPECT_EQ(readFile(root_.path() / "org/T-1.md"), quoted);
    EXPECT_EQ(readFile(root_.path() / "org/T-2.md"), bare);
    EXPECT_TRUE(dirty_.empty());
}

// Files too large to be items (sparse: no disk used) are passed over by
// listings and searches, which still answer for the others; a look-up of
// one's id answers an error naming the bound.
TEST_F(ContentToolsTest, FilesTooLargeToBeItemsArePassedOverAndNamedWhenAskedFor) {
    const fs::path folder = root_.path() / "org/units/team/content/tasks/open";
    writeFile(folder / "T-1.md", "---\nid: small\ntype: task\n---\nneedle\n");
    // One file is a single byte over the bound and pins the limit; the other, at 40 GiB, could
    // hardly be loaded at all, so its size has to be checked before reading. The shift is done in
    // off_t because 40 << 30 does not fit in an int.
    const std::map<std::string, off_t> oversized{{"T-2.md", off_t{kMaxItemFileBytes} + 1},
                                                 {"T-3.md", off_t{40} << 30}};
    for (const auto& [name, size] : oversized) {
        writeFile(folder / name, "---\nid: " + name + "\ntype: task\n---\nneedle\n");
        // Growing the file this way keeps its first bytes, so the id, the type and the search word
        // are still at the front and would match if the tools read only a part of it.
        ASSERT_EQ(::truncate((folder / name).c_str(), size), 0);
    }
    ToolResult search = tools_.handleSearch({{"query", "needle"}});
    EXPECT_TRUE(search.text.starts_with("Found 1 results:\n\n1. T-1.md\n")) << search.text;
    EXPECT_EQ(tools_.handleListContent({{"type_key", "task"}}).text,
              "Content items (1):\n- T-1.md");
    EXPECT_FALSE(tools_.handleGetContent({{"content_id", "small"}}).isError);
    for (const auto& [name, size] : oversized) {
        for (const ToolResult& result : {tools_.handleGetContent({{"content_id", name}}),
                                         tools_.handleUpdateContent({{"content_id", name}}),
                                         tools_.handleArchiveContent({{"content_id", name}})}) {
            EXPECT_TRUE(result.isError) << name;
            EXPECT_EQ(result.text, "Content item " + name + " is in " + (folder / name).string() +
                                       ", which holds more than the 4 MiB an item file may "
                                       "hold: it is not read.");
        }
        // The update and archive calls must not have cut the file down or replaced it.
        EXPECT_EQ(fs::file_size(folder / name), size);
    }
    EXPECT_TRUE(dirty_.empty());
}

TEST_F(ContentToolsTest, AMissingRootCannotBeScanned) {
    // Constructing the tools on a missing root is not an error; the failure shows only when a call
    // scans the folder. The recorder and the clock are left at their defaults, as none of these
    // calls writes.
    ContentTools missing(
        root_.path() / "absent", [](const std::string&) { return std::nullopt; },
        [](const std::string&, const std::string& s, platform::Instant) { return s; });
    for (const ToolResult& result :
         {missing.handleSearch({{"query", "x"}}), missing.handleListContent({}),
          missing.handleGetContent({{"content_id", "x"}})}) {
        EXPECT_EQ(result.text, "Cannot scan workspace");
        EXPECT_TRUE(result.isError);
    }
    // Listing spaces differs from the calls above: with a missing root it says that there are
    // none, not that the scan failed.
    EXPECT_EQ(missing.handleListSpaces().text, "No spaces found in workspace.");
}

}  // namespace
}  // namespace tessaline::core
