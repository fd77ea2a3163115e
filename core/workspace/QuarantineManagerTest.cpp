/*
 * Runs QuarantineManager on real files in a temporary folder and checks what ends up on disk after
 * files are quarantined, listed, restored and revalidated. The workspace root is a subfolder of
 * the temporary folder, so a test can put files beside the root and prove that they are neither
 * read nor moved. Some tests quarantine a file through the manager; others write straight into
 * ".quarantine" to set up a state, such as a copy without a note. Time comes from a clock that
 * moves when told to, so whole notes can be compared as text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "core/workspace/ConcreteContentValidator.h"
#include "core/workspace/QuarantineManager.h"
#include "platform/fs/SafePath.h"
#include "platform/time/Clock.h"
#include "testing/main/TempDir.h"
#include "testing/time/ManualClock.h"

namespace tessaline::core {
namespace {
namespace fs = std::filesystem;
using tessaline::testsupport::readFile;
using tessaline::testsupport::TempDir;
using tessaline::testsupport::writeFile;

// Relative to the root and to ".quarantine" alike, since a quarantined file keeps its path; tests
// join it to either one.
const std::string kReport = "units/alpha/content/tasks/open/report.md";

const std::string kValidItem =
    "---\n"
    "id: 0d3c9a52-7f1e-4b8a-9c2d-5e6f7a8b9c0d\n"
    "type: task\n"
    "title: Fine\n"
    "created_by: 11111111-2222-4333-8444-555555555555\n"
    "created_date: '2025-03-01T10:20:30.123Z'\n"
    "updated_date: '2025-03-01T10:20:30.123Z'\n"
    "---\n";

// Members are initialised in the order declared, so dir must come before root, and root and clock
// before manager, which is built from both.
class QuarantineTest : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path root = dir / "org";
    // The .999 is deliberate: a note records whole seconds, so the expected text has 10:20:30, and
    // rounding up to 10:20:31 would fail.
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(
        *platform::parseISO8601("2025-03-01T10:20:30.999Z"));
    QuarantineManager manager{root, clock};
    fs::path quarantine = root / ".quarantine";
};

TEST_F(QuarantineTest, NoteText) {
    EXPECT_EQ(
        QuarantineManager::noteText(
            kReport, {"Missing required field: title", "Invalid priority 'x\"y'. Valid values: a"},
            "2025-03-01T10:20:30Z"),
        "---\n"
        "quarantined_at: \"2025-03-01T10:20:30Z\"\n"
        "original_path: \"units/alpha/content/tasks/open/report.md\"\n"
        "reasons:\n"
        "  - \"Missing required field: title\"\n"
        "  - \"Invalid priority 'x\"y'. Valid values: a\"\n"
        "---\n"
        "\n"
        "# Quarantined File\n"
        "\n"
        "This file was quarantined because it failed content validation.\n"
        "Fix the issues listed above and the file will be restored on the next sync "
        "cycle.\n"
        "\n"
        "## Original Location\n"
        "\n"
        "`units/alpha/content/tasks/open/report.md`");
    // Without reasons the line below "reasons:" stays, but empty. The text ends at the closing
    // backtick with no newline, as it does with reasons.
    EXPECT_EQ(QuarantineManager::noteText("a.md", {}, "T"),
              "---\nquarantined_at: \"T\"\noriginal_path: \"a.md\"\nreasons:\n\n---\n\n"
              "# Quarantined File\n\n"
              "This file was quarantined because it failed content validation.\n"
              "Fix the issues listed above and the file will be restored on the next sync "
              "cycle.\n\n## Original Location\n\n`a.md`");
}

TEST_F(QuarantineTest, QuarantineAndRestore) {
    writeFile(root / kReport, "first");
    manager.quarantine(root / kReport, {"r1", "r2"});
    EXPECT_FALSE(fs::exists(root / kReport));
    EXPECT_EQ(readFile(quarantine / kReport), "first");
    std::string note = readFile(quarantine / "units/alpha/content/tasks/open/report.quarantine.md");
    EXPECT_TRUE(std::regex_search(
        note, std::regex("^---\nquarantined_at: \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"\n"
                         "original_path: \"units/alpha/content/tasks/open/report.md\"\n"
                         "reasons:\n  - \"r1\"\n  - \"r2\"\n---\n")))
        << note;
    EXPECT_EQ(note, QuarantineManager::noteText(kReport, {"r1", "r2"}, "2025-03-01T10:20:30Z"));

    // a second quarantine replaces the copy and its note
    clock->advance(std::chrono::hours{25});
    writeFile(root / kReport, "second");
    manager.quarantine(root / kReport, {"r3"});
    EXPECT_EQ(readFile(quarantine / kReport), "second");
    // 25 hours after 2025-03-01T10:20:30Z is 11:20:30 the next day, so both the date and the hour
    // must change. A note left from the first round would show the old time and r1, r2.
    EXPECT_EQ(readFile(quarantine / "units/alpha/content/tasks/open/report.quarantine.md"),
              QuarantineManager::noteText(kReport, {"r3"}, "2025-03-02T11:20:30Z"));
    EXPECT_NE(readFile(quarantine / "units/alpha/content/tasks/open/report.quarantine.md")
                  .find("  - \"r3\"\n---"),
              std::string::npos);

    // One entry, although the folder holds two files: the note beside the copy is not listed.
    EXPECT_EQ(manager.listQuarantined(),
              (std::vector<QuarantinedFile>{{kReport, quarantine / kReport}}));
    manager.restoreQuarantined(kReport);
    EXPECT_EQ(readFile(root / kReport), "second");
    EXPECT_FALSE(fs::exists(quarantine / kReport));
    EXPECT_FALSE(fs::exists(quarantine / "units/alpha/content/tasks/open/report.quarantine.md"));

    // the root's own path inside the relative path stays in it
    std::string nested = "a" + root.string() + "/b.md";
    // With a root of /t/org, nested is "a/t/org/b.md" and the full path holds the root twice. Just
    // the leading one may be cut off; removing each occurrence would lose the inner folders.
    writeFile(root / nested, "nested");
    manager.quarantine(root / nested, {});
    EXPECT_EQ(readFile(quarantine / nested), "nested");
    manager.restoreQuarantined(nested);
    EXPECT_EQ(readFile(root / nested), "nested");

    // a conflict copy placed without a note restores the same way
    writeFile(quarantine / "units/alpha/x.md", "copy");
    manager.restoreQuarantined("units/alpha/x.md");
    EXPECT_EQ(readFile(root / "units/alpha/x.md"), "copy");
}

TEST_F(QuarantineTest, RestoreFailures) {
    try {
        manager.restoreQuarantined("units/none.md");
        // FAIL returns from the test, so a call that throws nothing cannot pass unnoticed.
        FAIL();
    } catch (const QuarantineError& error) {
        EXPECT_EQ(error.kind(), QuarantineError::Kind::fileNotFound);
        EXPECT_EQ(error.detail(), "units/none.md");
    }
    // the file at the original place is newer: it is kept and the copy stays
    writeFile(quarantine / kReport, "old");
    writeFile(root / kReport, "newer");
    try {
        manager.restoreQuarantined(kReport);
        FAIL();
    } catch (const QuarantineError& error) {
        EXPECT_EQ(error.kind(), QuarantineError::Kind::restoreFailed);
    }
    // A refused restore must leave both sides as they were, with neither file moved or replaced.
    EXPECT_EQ(readFile(root / kReport), "newer");
    EXPECT_EQ(readFile(quarantine / kReport), "old");
}

TEST_F(QuarantineTest, PathsOutsideTheRootAreRefused) {
    writeFile(dir / "sentinel.md", "keep");
    writeFile(quarantine / "a.md", "q");
    // "../sentinel.md" reaches the sentinel when joined to the root, "../../sentinel.md" when
    // joined to ".quarantine". The empty path and "./a.md" climb nowhere but are refused too, the
    // latter although a.md is in quarantine. The kind expected is restoreFailed, not fileNotFound,
    // even where no such file exists.
    for (const char* bad : {"../sentinel.md", "../../sentinel.md", "/etc/passwd", "a/../../x.md",
                            "", "..", "./a.md"}) {
        SCOPED_TRACE(bad);
        try {
            manager.restoreQuarantined(bad);
            FAIL();
        } catch (const QuarantineError& error) {
            EXPECT_EQ(error.kind(), QuarantineError::Kind::restoreFailed);
        }
    }
    EXPECT_THROW(manager.quarantine(dir / "sentinel.md", {"x"}), platform::UnsafePathError);
    // This path begins with the root as written and leaves it through "..", so comparing the
    // leading part is not enough.
    EXPECT_THROW(manager.quarantine(root / ".." / "sentinel.md", {"x"}), platform::UnsafePathError);
    // "org-other" starts with the letters of "org": the root must match as a whole folder name,
    // not as a text prefix.
    writeFile(dir / "org-other/f.md", "x");
    EXPECT_THROW(manager.quarantine(dir / "org-other/f.md", {"x"}), platform::UnsafePathError);
    EXPECT_EQ(readFile(dir / "sentinel.md"), "keep");
    EXPECT_TRUE(fs::exists(dir / "org-other/f.md"));
}

// A ".quarantine" or an item folder that is a link to elsewhere would carry
// files out of the root, or bring files from elsewhere in.
TEST_F(QuarantineTest, LinksBelowTheRootAreNeverFollowed) {
    fs::path outside = dir / "outside";
    writeFile(outside / "units/a/x.md", "outside");
    writeFile(root / "units/a/x.md", "inside");
    // The target holds a file at the same relative path, so following the link would make it show
    // up in the list.
    fs::create_symlink(outside, quarantine);
    EXPECT_THROW(manager.quarantine(root / "units/a/x.md", {"r"}), platform::UnsafePathError);
    EXPECT_TRUE(manager.listQuarantined().empty());
    EXPECT_THROW(manager.restoreQuarantined("units/a/x.md"), QuarantineError);
    EXPECT_EQ(readFile(root / "units/a/x.md"), "inside");

    // Removes the link itself, not the folder it points to, which the second half still needs.
    fs::remove(quarantine);
    fs::create_symlink(outside / "units", root / "units/linked");
    EXPECT_THROW(manager.quarantine(root / "units/linked/a/x.md", {"r"}),
                 platform::UnsafePathError);
    EXPECT_EQ(readFile(outside / "units/a/x.md"), "outside");
    // The refusal comes before anything is created, so not even an empty ".quarantine" is left.
    EXPECT_FALSE(fs::exists(quarantine));
}

TEST_F(QuarantineTest, ListSkipsNotesHiddenAndOtherFiles) {
    // No ".quarantine" exists yet, which counts as an empty list, not an error.
    EXPECT_TRUE(manager.listQuarantined().empty());
    // Expected in the list are x.md and conflict.md, which needs no note. "y.MD" shows that the
    // extension is matched by case, and ".dir/w.md" that a hidden folder hides its contents.
    for (const char* path : {"units/a/x.md", "units/a/x.quarantine.md", "units/a/y.MD",
                             "units/a/z.txt", ".hidden.md", ".dir/w.md", "conflict.md"}) {
        writeFile(quarantine / path, "x");
    }
    // A folder whose name ends in ".md" is not a regular file and must be left out.
    fs::create_directories(quarantine / "folder.md");
    std::vector<std::string> listed;
    for (const auto& file : manager.listQuarantined()) {
        listed.push_back(file.relativePath);
        EXPECT_EQ(file.quarantineURL, quarantine / file.relativePath);
    }
    // Sorted first so that the test does not depend on the order in which the folder is walked.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"conflict.md", "units/a/x.md"}));
}

TEST_F(QuarantineTest, RevalidateRestoresWhatNowPasses) {
    ConcreteContentValidator validator{root};
    EXPECT_EQ(manager.revalidateQuarantined(validator), 0);
    writeFile(quarantine / "units/a/good.md", kValidItem);
    writeFile(quarantine / "units/a/bad.md", "no front matter");
    // The content is valid, so the occupied original place is the one thing that keeps this file
    // in quarantine.
    writeFile(quarantine / "units/a/taken.md", kValidItem);
    writeFile(root / "units/a/taken.md", "member's newer file");
    // Of three files, good.md is restored, bad.md is rejected and taken.md is accepted but
    // blocked, which gives 1. The blocked file neither counts nor throws.
    EXPECT_EQ(manager.revalidateQuarantined(validator), 1);
    EXPECT_EQ(readFile(root / "units/a/good.md"), kValidItem);
    EXPECT_TRUE(fs::exists(quarantine / "units/a/bad.md"));
    EXPECT_EQ(readFile(root / "units/a/taken.md"), "member's newer file");
    EXPECT_TRUE(fs::exists(quarantine / "units/a/taken.md"));
}

// A file whose name has the 255 bytes a name can have still gets its note:
// the note's stem gives way, its suffix stays, so it is still known as one.
TEST_F(QuarantineTest, AFileWithTheLongestNameGetsANoteThatFits) {
    // 252 letters and the 3 bytes of ".md" make 255.
    const std::string name = std::string(252, 'q') + ".md";
    const std::string relative = "units/alpha/" + name;
    writeFile(root / relative, "long");

    manager.quarantine(root / relative, {"r1"});

    EXPECT_EQ(readFile(quarantine / relative), "long");
    // ".quarantine.md" takes 14 bytes, which leaves 255 - 14 = 241 for the stem.
    const fs::path note = quarantine / "units/alpha" / (std::string(241, 'q') + ".quarantine.md");
    EXPECT_EQ(QuarantineManager::notePath(quarantine / relative), note);
    EXPECT_EQ(readFile(note),
              QuarantineManager::noteText(relative, {"r1"}, "2025-03-01T10:20:30Z"));
    EXPECT_EQ(manager.listQuarantined(),
              (std::vector<QuarantinedFile>{{relative, quarantine / relative}}));
    manager.restoreQuarantined(relative);
    EXPECT_EQ(readFile(root / relative), "long");
    // Restoring has to find the note under its shortened name, or it would stay behind.
    EXPECT_FALSE(fs::exists(note));
}

}  // namespace
}  // namespace tessaline::core
