/*
 * Tests how the sync engine deals with local edits that cannot go to the cloud: moving conflicted
 * files into the quarantine, marking rejected files with the reason, and finding the space a new
 * file belongs to from its folder. Each test writes real files below a temporary root, calls the
 * engine and then checks the disk, the log lines, the announced totals and the calls that hide a
 * path from the watcher ("+") and show it again ("-"). Stamps in names and marks come from the
 * harness clock, which starts at 2025-03-01 10:30:00 UTC and moves when the scheduler is advanced.
 * Advancing also fires the delayed releases, so where a test advances decides both the expected
 * names and the expected watcher calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/SessionBusTesting.h"
#include "testing/support/SyncHarness.h"

namespace tessaline::core::synctest {
namespace {

using namespace ::tessaline::testsupport;

using ::testing::ElementsAre;

// Declared in this namespace, these two short names are found before the POSIX read and write at
// global scope.
std::string read(const fs::path& path) {
    return ::tessaline::testsupport::readFile(path);
}
void write(const fs::path& path, const std::string& bytes) {
    ::tessaline::testsupport::writeFile(path, bytes);
}

// GoogleTest builds a new fixture for each test. The exact counts of copies, log lines and
// announcements below rely on that.
class ConflictTest : public ::testing::Test, public SyncHarness {
  protected:
    // The name turns into the folder sales-team under units, which several tests spell out as a
    // literal path; changing it here means changing those paths too.
    Space sales = makeSpace(100, "unit", "Sales Team");
};

TEST_F(ConflictTest, ConflictedFilesMoveIntoQuarantineAndAreAnnounced) {
    // One item that can be moved and three that cannot: a space left out of the map passed in, a
    // file never written, and a content id that would climb out of the folder if joined as a path.
    // One call takes all four, so an item that is skipped must not stop the rest.
    ContentItem present = makeItem(1, "TSK-1", sales);
    ContentItem noSpace = makeItem(2, "TSK-2", makeSpace(999, "unit", "Gone"));
    ContentItem noFile = makeItem(3, "TSK-3", sales);
    ContentItem hostile = makeItem(4, "../../escape", sales);
    write(fileOf(present, sales), "local edit");
    auto engine = makeEngine();

    engine->handleConflict({present, noSpace, noFile, hostile}, {{sales.spaceId, sales}});

    EXPECT_FALSE(fs::exists(fileOf(present, sales)));
    std::vector<fs::path> copies = quarantined();
    ASSERT_EQ(copies.size(), 1u);
    // The time in the name is 10:30:00 with its colons written as dashes; the marks written into
    // front matter keep the colons.
    EXPECT_EQ(copies[0].filename(), "TSK-1_conflict_2025-03-01T10-30-00Z.md");
    EXPECT_EQ(read(copies[0]), "local edit");
    EXPECT_EQ(lines().front(),
              "handleConflict: quarantined TSK-1 → TSK-1_conflict_2025-03-01T10-30-00Z.md");
    // The total is the number of conflicts handed in, not of files moved: 4 announced against 1
    // copy.
    EXPECT_THAT(announced, ElementsAre(4));
    // Hidden from the watcher until two seconds after the move: reported as a
    // deletion, it would archive the item.
    const std::string path = fileOf(present, sales).string();
    EXPECT_THAT(watcher.calls(), ElementsAre("+" + path));

    // A second conflict of the same item within the second moves its file
    // aside under a numbered name: the first copy is never written over,
    // and the refused file never stays in place.
    write(fileOf(present, sales), "second edit");
    // The clock has not moved since the first call, so both copies get the same stamp and only the
    // number can tell them apart.
    engine->handleConflict({present}, {{sales.spaceId, sales}});
    EXPECT_FALSE(fs::exists(fileOf(present, sales)));
    copies = quarantined();
    ASSERT_EQ(copies.size(), 2u);
    // The copies are looked up by name, so the check does not depend on the order in which the
    // folder is listed.
    EXPECT_EQ(read(copies[0].parent_path() / "TSK-1_conflict_2025-03-01T10-30-00Z.md"),
              "local edit");
    EXPECT_EQ(read(copies[0].parent_path() / "TSK-1_conflict_2025-03-01T10-30-00Z-2.md"),
              "second edit");
    scheduler->advance(std::chrono::seconds(2));
    // Two moves hid the same path, yet it must be shown again exactly once.
    EXPECT_EQ(std::ranges::count(watcher.calls(), "-" + path), 1);
}

// Other processes of the member's session learn of conflicts from the
// engine's own announcement, on the session bus.
TEST_F(ConflictTest, ConflictsAreAnnouncedOnTheSessionBus) {
    // Outside a private bus the test runs itself again on one and takes that run's result; inside
    // it, the branch is skipped and the real checks run. The string passed below must stay equal
    // to this test's own name.
    if (!platform::testing::onPrivateBus()) {
        if (!platform::testing::haveDbusRunSession())
            GTEST_SKIP() << "no dbus-run-session";
        EXPECT_TRUE(platform::testing::passesOnAPrivateBus(
            "ConflictTest.ConflictsAreAnnouncedOnTheSessionBus"));
        return;
    }
    // The listener has to exist before the conflict is handled: a bus signal is not kept for those
    // who subscribe later.
    platform::testing::SignalListener listener("/com/tessaline", "com.tessaline",
                                               "syncConflictDetected");
    ContentItem present = makeItem(1, "TSK-1", sales);
    ContentItem noFile = makeItem(2, "TSK-2", sales);
    write(fileOf(present, sales), "local edit");
    auto engine = makeEngine();
    // A copy of the harness environment with one member replaced, so the second engine differs
    // from the first only in announcing on the real bus.
    SyncEngineEnvironment environment = engine->environment();
    environment.announceConflicts = announceConflictsOnSessionBus;
    ConcreteSyncEngine announcing(engine->deps(), environment);

    announcing.handleConflict({present, noFile}, {{sales.spaceId, sales}});

    // The signal carries 2 although one file is moved, since the item without a file still counts
    // as a conflict.
    EXPECT_EQ(listener.next(), 2);
    EXPECT_EQ(quarantined().size(), 1u);
}

// The upload's refused edits: a file is moved aside only while it holds the
// bytes sent, and only below the root through no link; the move is hidden
// from the watcher, or its report as a deletion would archive the item. The
// download that follows brings the cloud's version, the files it does not
// bring are written back from their rows, and every refused edit counts.
TEST_F(ConflictTest, ARefusedEditMovesAsideOnlyWhileItsFileHoldsWhatWasSent) {
    const platform::Uuid org = uuid(1);
    ContentItem sent = makeItem(1, "TSK-1", sales);
    ContentItem savedAgain = makeItem(2, "TSK-2", sales);
    ContentItem linked = makeItem(3, "TSK-3", sales);
    ContentItem outside = makeItem(4, "TSK-4", sales);
    reply(snapshot(10, {sales}, {sent, savedAgain, linked, outside}));
    ASSERT_TRUE(makeEngine()->performFullSync(org).isSuccess());
    // Lets the releases scheduled by the full sync fire before the calls are cleared, and moves
    // the clock to 10:30:05, the stamp expected in the names below.
    scheduler->advance(std::chrono::seconds(5));
    logSink->clear();
    watcher.clearCalls();

    // Builds an edit as the upload would have sent it: the hash is taken from the file just after
    // the write. The item is taken by value, so the caller's keeps its own hash.
    auto refusedEdit = [&](ContentItem item, const fs::path& file, const std::string& bytes) {
        write(file, bytes);
        item.contentHash = workspace->fileHash(file);
        return RefusedEdit{item, file.string()};
    };
    const fs::path sentFile = fileOf(sent, sales);
    RefusedEdit first = refusedEdit(sent, sentFile, "sent edit");
    RefusedEdit second = refusedEdit(savedAgain, fileOf(savedAgain, sales), "sent edit 2");
    // Written after the hash was taken, so the file no longer matches what was sent and must stay
    // where it is.
    write(fileOf(savedAgain, sales), "saved again");
    // A folder of the workspace that is a link to one outside it.
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // The third path reads as being below the root but leads outside it, so comparing path text
    // alone would let it through.
    fs::create_directory_symlink(elsewhere, root / "units/sales-team/content/linked");
    RefusedEdit third =
        refusedEdit(linked, root / "units/sales-team/content/linked/TSK-3.md", "sent edit 3");
    RefusedEdit fourth = refusedEdit(outside, dir.path() / "TSK-4.md", "sent edit 4");
    // A copy of the same item made within the second keeps its name.
    write(root / ".quarantine/TSK-1_conflict_2025-03-01T10-30-05Z.md", "earlier copy");
    // The download brings no changes, so TSK-1, whose file has just been moved aside, can only
    // return by being written back from its stored row.
    reply(changes(10, std::nullopt, {}, {}));

    makeEngine()->handleConflict({.orgId = org, .edits = {first, second, third, fourth}});

    EXPECT_EQ(read(root / ".quarantine/TSK-1_conflict_2025-03-01T10-30-05Z-2.md"), "sent edit");
    EXPECT_EQ(read(root / ".quarantine/TSK-1_conflict_2025-03-01T10-30-05Z.md"), "earlier copy");
    // The earlier copy and the new one of TSK-1; none of the other three edits adds a file.
    EXPECT_EQ(quarantined().size(), 2u);
    EXPECT_EQ(read(fileOf(savedAgain, sales)), "saved again");
    EXPECT_EQ(read(elsewhere / "TSK-3.md"), "sent edit 3");
    EXPECT_EQ(read(dir.path() / "TSK-4.md"), "sent edit 4");
    // The list is exact and in order. TSK-4, outside the root, gets no line at all, while TSK-3
    // gets one whose ending is error text and is left unchecked.
    EXPECT_THAT(lines(),
                ElementsAre("handleConflict: quarantined TSK-1 → "
                            "TSK-1_conflict_2025-03-01T10-30-05Z-2.md",
                            "uploadChanges: TSK-2 changed since it was sent — left in place for "
                            "the next run",
                            ::testing::StartsWith("handleConflict: cannot quarantine TSK-3: "),
                            "performIncrementalSync: processed 0 attachments",
                            "handleConflict: wrote back TSK-1 v1"));
    EXPECT_THAT(read(sentFile), ::testing::HasSubstr("Body"));
    // Only the first and last calls are checked: the path must be hidden before anything else
    // happens and shown again last, after the write-back.
    EXPECT_EQ(watcher.calls().front(), "+" + sentFile.string());
    scheduler->advance(std::chrono::seconds(2));
    EXPECT_EQ(watcher.calls().back(), "-" + sentFile.string());
    EXPECT_TRUE(store->real.fetchDirtyFiles().empty());
    EXPECT_THAT(announced, ElementsAre(4));
}

TEST_F(ConflictTest, AnEmptyConflictListOnlyMakesTheQuarantineFolder) {
    makeEngine()->handleConflict({}, {});
    EXPECT_TRUE(fs::is_directory(root / ".quarantine"));
    EXPECT_TRUE(lines().empty());
    // No conflicts means no announcement, not an announcement of zero.
    EXPECT_TRUE(announced.empty());
}

// The reason must read back through the YAML reader exactly as the member
// should see it, whatever the server or the network put in it.
TEST_F(ConflictTest, RejectionMarksReadBackAsTheReason) {
    struct Case {
        std::string reason;
        std::string readBack;
    };
    // Double quotes become single ones, backslashes survive even right before the closing quote,
    // and each control or line-separating character becomes one space. So "\r\n" gives two spaces,
    // while the two bytes \xc2\x85 and the three bytes \xe2\x80\xa8 are one character each and
    // give one.
    const std::vector<Case> cases = {
        {"title is required", "title is required"},
        {"bad \"status\" value", "bad 'status' value"},
        {"line one\nline two", "line one line two"},
        {"C:\\path\\to", "C:\\path\\to"},
        {"ends with a backslash\\", "ends with a backslash\\"},
        {"carriage\r\nreturn", "carriage  return"},
        {"tab\there and bell\a", "tab here and bell "},
        {"next line\xc2\x85 and separator\xe2\x80\xa8.", "next line  and separator ."},
    };
    const fs::path file = root / "units/sales-team/content/tasks/todo/new.md";
    auto engine = makeEngine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // Written anew for each case, so no marks from the previous reason remain.
        write(file, "---\ntitle: New\n---\n\nBody\n");
        engine->injectSyncError(file, c.reason);
        std::optional<ParsedFrontMatter> parsed = workspace->readFrontMatter(file);
        ASSERT_TRUE(parsed.has_value()) << read(file);
        const platform::YamlValue& error = parsed->frontMatter.at("_sync_error");
        ASSERT_TRUE(error.isText());
        EXPECT_EQ(error.asText(), c.readBack);
        EXPECT_EQ(parsed->frontMatter.at("_rejected_at").asText(), "2025-03-01T10:30:00Z");
        EXPECT_EQ(parsed->body, "Body");
    }
}

TEST_F(ConflictTest, ASecondRejectionReplacesTheMarks) {
    const fs::path file = root / "units/sales-team/content/tasks/todo/new.md";
    // The old marks sit between two real fields and the closing fence has trailing spaces. This
    // shows that only the mark lines are taken out, the new ones go just before the fence, and all
    // other bytes stay.
    write(file,
          "---\ntitle: New\n_sync_error: \"old\"\n_rejected_at: \"2020-01-01T00:00:00Z\"\n"
          "status: todo\n---  \n\nBody\n");
    auto engine = makeEngine();

    engine->injectSyncError(file, "newer");

    EXPECT_EQ(read(file),
              "---\ntitle: New\nstatus: todo\n_sync_error: \"newer\"\n"
              "_rejected_at: \"2025-03-01T10:30:00Z\"\n---  \n\nBody\n");
    EXPECT_THAT(lines(), ElementsAre("injectSyncError: marked new.md with _sync_error"));
    const std::string path = file.string();
    EXPECT_THAT(watcher.calls(), ElementsAre("+" + path));
    scheduler->advance(std::chrono::seconds(2));
    EXPECT_THAT(watcher.calls(), ElementsAre("+" + path, "-" + path));
}

TEST_F(ConflictTest, FilesThatCannotBeMarkedStayAsTheyAre) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string line;  // empty: no line
    };
    // A file that does not open with a fence has no front matter; one that opens with it but uses
    // CRLF line ends, or never closes it, is malformed. A lone "---" is passed over without a
    // word.
    const std::vector<Case> cases = {
        {"plain.md", "no front matter\n", "injectSyncError: no frontmatter in plain.md"},
        {"crlf.md", "---\r\ntitle: x\r\n---\r\nbody\r\n",
         "injectSyncError: malformed frontmatter in crlf.md"},
        {"open.md", "---\ntitle: x\nbody\n", "injectSyncError: malformed frontmatter in open.md"},
        {"single.md", "---", ""},
    };
    auto engine = makeEngine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logSink->clear();
        const fs::path file = root / "units/sales-team/content/tasks/todo" / c.name;
        write(file, c.bytes);
        engine->injectSyncError(file, "refused");
        EXPECT_EQ(read(file), c.bytes);
        if (c.line.empty()) {
            EXPECT_TRUE(lines().empty());
        } else {
            EXPECT_THAT(lines(), ElementsAre(c.line));
        }
    }

    // Outside the workspace, or reached through a link: never rewritten.
    const fs::path outside = dir.path() / "outside.md";
    write(outside, "---\ntitle: x\n---\n");
    logSink->clear();
    engine->injectSyncError(outside, "refused");
    EXPECT_EQ(read(outside), "---\ntitle: x\n---\n");
    fs::create_directories(root / "units");
    fs::create_directory_symlink(dir.path(), root / "units/link");
    engine->injectSyncError(root / "units/link/outside.md", "refused");
    EXPECT_EQ(read(outside), "---\ntitle: x\n---\n");
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_THAT(lines()[0], ::testing::StartsWith("injectSyncError: failed for outside.md: "));
    // The calls were not cleared since the start, so this covers the loop as well: a path is not
    // hidden from the watcher when its file is not rewritten.
    EXPECT_TRUE(watcher.calls().empty());
}

TEST_F(ConflictTest, NewFilesFindTheirSpaceByFolder) {
    // Spaces 1 and 4 both map to the folder sales-team; the cases expect the one listed first.
    const std::vector<Space> spaces = {
        makeSpace(1, "unit", "Sales Team"), makeSpace(2, "project", "Launch 2025"),
        makeSpace(3, "member", "Ada L."), makeSpace(4, "unit", "sales team")};
    const std::string r = root.string();
    struct Case {
        std::string path;
        std::optional<SpacePlacement> expected;
        std::string line;
    };
    // Paths may be absolute or relative to the root, and the plural folder gives the singular
    // type. A path without the content folder or with an unknown top folder yields nothing
    // silently; only a known type whose folder fits no space is logged.
    const std::vector<Case> cases = {
        {r + "/units/sales-team/content/tasks/new.md", SpacePlacement{"unit", uuid(1)}, ""},
        {"units/sales-team/content/new.md", SpacePlacement{"unit", uuid(1)}, ""},
        {r + "/projects/launch-2025/content/docs/a.md", SpacePlacement{"project", uuid(2)}, ""},
        {r + "/members/ada-l/content/notes/a.md", SpacePlacement{"member", uuid(3)}, ""},
        {r + "/units/sales-team/new.md", std::nullopt, ""},
        {r + "/teams/x/content/a.md", std::nullopt, ""},
        {r + "/units/marketing/content/tasks/a.md", std::nullopt,
         "resolveSpaceFromPath: no space match for unit/marketing"},
    };
    auto engine = makeEngine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        logSink->clear();
        EXPECT_EQ(engine->resolveSpaceFromPath(c.path, spaces), c.expected);
        if (c.line.empty()) {
            EXPECT_TRUE(lines().empty());
        } else {
            EXPECT_THAT(lines(), ElementsAre(c.line));
        }
    }
}

// An item whose file name is as long as the program gives still has its
// refused file kept aside, and every later copy of it within the second,
// under names cut to fit: the content id gives way, the stamp and count stay.
TEST_F(ConflictTest, CopiesOfAnItemWithTheLongestNameFitAndCount) {
    // 4 + 236 = 240 characters, and 243 with ".md", which still fits the usual limit of 255 for a
    // file name.
    const std::string contentId = "TSK-" + std::string(236, '7');
    ContentItem item = makeItem(1, contentId, sales);
    ASSERT_EQ(fileOf(item, sales).filename().string().size(), 243u);
    // "_conflict_" takes 10 characters, the stamp 20 and ".md" 3, which leaves 255 - 33 = 222 for
    // the content id. A count such as "-2" takes two more, hence the 220 below.
    const std::string kept = contentId.substr(0, 222);
    auto engine = makeEngine();

    write(fileOf(item, sales), "local edit");
    engine->handleConflict({item}, {{sales.spaceId, sales}});
    write(fileOf(item, sales), "second edit");
    engine->handleConflict({item}, {{sales.spaceId, sales}});
    // Takes bytes instead of a file but shares the numbering of the moved files, so it gets -3; it
    // returns the bare name, not a path.
    const std::string written = engine->writeQuarantineCopy("third copy", contentId);

    EXPECT_FALSE(fs::exists(fileOf(item, sales)));
    const fs::path quarantine = root / ".quarantine";
    EXPECT_EQ(read(quarantine / (kept + "_conflict_2025-03-01T10-30-00Z.md")), "local edit");
    EXPECT_EQ(read(quarantine / (kept.substr(0, 220) + "_conflict_2025-03-01T10-30-00Z-2.md")),
              "second edit");
    EXPECT_EQ(written, kept.substr(0, 220) + "_conflict_2025-03-01T10-30-00Z-3.md");
    EXPECT_EQ(read(quarantine / written), "third copy");
    // The plain name comes back although a copy already holds it: the number is added only when a
    // copy is made.
    EXPECT_EQ(engine->conflictName(contentId), kept + "_conflict_2025-03-01T10-30-00Z.md");
    for (const fs::path& copy : quarantined())
        EXPECT_EQ(copy.filename().string().size(), 255u);
}

}  // namespace
}  // namespace tessaline::core::synctest
