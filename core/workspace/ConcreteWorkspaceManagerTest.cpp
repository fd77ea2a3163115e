/*
 * Runs the workspace manager on a real folder tree inside a temporary directory and judges it by
 * the files and folders it leaves. The root does not exist when a test starts, so what appears
 * there comes from the manager or from the test's own setup. Expected paths are written out as
 * literals, so a change in folder or file naming shows up here. Later tests plant symbolic links
 * and hostile names, then look outside the root to see that nothing was added or altered there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/workspace/ConcreteWorkspaceManager.h"
#include "core/workspace/ItemFiles.h"
#include "core/workspace/QuarantineManager.h"
#include "platform/fs/Files.h"
#include "platform/fs/SafePath.h"
#include "platform/fs/Sha256.h"
#include "testing/main/TempDir.h"
#include "testing/support/Builders.h"

namespace tessaline::core {
namespace {
namespace fs = std::filesystem;
using namespace testsupport;
using tessaline::testsupport::readFile;
using tessaline::testsupport::TempDir;
using tessaline::testsupport::writeFile;

class WorkspaceManagerTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Members are initialised in the order they are declared, and each of dir, root and manager is
    // built from the one before, so this order must stay. The root is one level below the
    // temporary folder, which leaves room beside it for files that tests can watch.
    fs::path root = dir / "org";
    ConcreteWorkspaceManager manager{root};
    Space core = space("unit", "Core");

    // Paths are relative to the root with forward slashes, and the set makes the order of the
    // directory walk irrelevant. The iterator throws when the root is missing, so this is called
    // only after something has created it.
    std::set<std::string> tree() const {
        std::set<std::string> paths;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            paths.insert(entry.path().lexically_relative(root).generic_string());
        }
        return paths;
    }
};

TEST_F(WorkspaceManagerTest, ConstructionTouchesNothing) {
    // The fixture has already built the manager at this point, so a missing root shows that its
    // constructor made no folder.
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(manager.workspaceRoot(), root);
}

TEST_F(WorkspaceManagerTest, EnsureStructureTreeForOneSpace) {
    // Without any space, only the fixed top-level folders are made.
    manager.ensureStructure({});
    EXPECT_EQ(tree(), (std::set<std::string>{".quarantine", "units", "projects", "members"}));
    manager.ensureStructure({core});
    // The repeated call meets folders that already exist. It must neither fail nor give the space
    // a second folder name because "core" is taken.
    manager.ensureStructure({core});
    std::set<std::string> expected = {".quarantine",     "units",      "projects",
                                      "members",         "units/core", "units/core/content",
                                      "units/core/files"};
    // Entries without a slash are types that get no containers up front: ensureStructure makes
    // none for the monthly pattern, and none for a type whose defaults are empty.
    const char* typeFolders[] = {"tasks/open",
                                 "tasks/in-progress",
                                 "tasks/done",
                                 "tasks/blocked",
                                 "tasks/cancelled",
                                 "goals/open",
                                 "goals/in-progress",
                                 "goals/achieved",
                                 "goals/abandoned",
                                 "decisions/draft",
                                 "decisions/proposed",
                                 "decisions/approved",
                                 "decisions/rejected",
                                 "decisions/superseded",
                                 "incidents/open",
                                 "incidents/investigating",
                                 "incidents/mitigating",
                                 "incidents/resolved",
                                 "incidents/post-mortem",
                                 "profiles/contacts",
                                 "profiles/partners",
                                 "profiles/team",
                                 "profiles/products",
                                 "records/transcripts",
                                 "records/time-entries",
                                 "records/inspections",
                                 "documents/prds",
                                 "documents/policies",
                                 "documents/guides",
                                 "meetings",
                                 "events",
                                 "notes",
                                 "logs",
                                 "expenses"};
    for (const char* folder : typeFolders) {
        std::string path = std::string("units/core/content/") + folder;
        expected.insert(path);
        // Adds the type folder itself. The search starts after the 19 characters of the prefix, so
        // "units/core/content/tasks/open" is cut to "units/core/content/tasks". For "meetings" no
        // slash is found, the whole path is inserted again and the set ignores it.
        expected.insert(path.substr(0, path.find('/', std::string("units/core/content/").size())));
    }
    // Comparing whole sets also catches folders that should not have been made.
    EXPECT_EQ(tree(), expected);
}

TEST_F(WorkspaceManagerTest, EnsureStructureSkipsSpacesWithoutAFolderName) {
    // The core space comes last on purpose: its folders appear only if the loop carries on after
    // the space of type "..", which cannot be given a folder.
    manager.ensureStructure({space("unit", "!!!"), space("..", "X"), core});
    EXPECT_TRUE(fs::is_directory(root / "units/core/content/tasks/open"));
    // A name without a letter or digit gives a folder named after the space's id.
    EXPECT_TRUE(fs::is_directory(root / "units/unit-5e6f7a8b/content/tasks/open"));
    // This is where the space's folders would land if its empty name were simply joined to the
    // path.
    EXPECT_FALSE(fs::exists(root / "units/content"));
    // Joining ".." to the root would lead here, beside the root.
    EXPECT_FALSE(fs::exists(dir / "X"));
}

TEST_F(WorkspaceManagerTest, AnItemOverTheBoundIsNotWritten) {
    ContentItem task = item("task", "T-1", "review");
    // The body alone fills the limit exactly, and the front matter added by the serializer pushes
    // the text over it. The manager refuses only sizes above the limit.
    task.body = std::string(kMaxItemFileBytes, 'x');
    EXPECT_THROW(manager.writeItem(task, core), platform::FileTooLargeError);
    EXPECT_FALSE(fs::exists(manager.fileURL(task, core)));
}

TEST_F(WorkspaceManagerTest, WriteReadDeleteAndHash) {
    ContentItem task = item("task", "T-1", "review", "fix");
    task.body = "Body";
    manager.writeItem(task, core);
    // The path is built from the item: type key plus "s", then the status as container, then id
    // and slug joined by a hyphen.
    fs::path file = root / "units/core/content/tasks/review/T-1-fix.md";
    EXPECT_EQ(manager.fileURL(task, core), file);
    EXPECT_EQ(readFile(file), MarkdownSerializer::serialize(task));

    // The title is not part of the path, so this write replaces the same file.
    task.title = "Second";
    manager.writeItem(task, core);
    EXPECT_EQ(readFile(file), MarkdownSerializer::serialize(task));
    // The status is part of the path, so this write goes to a new file and leaves the old one as
    // it was.
    task.status = "done";
    manager.writeItem(task, core);
    EXPECT_TRUE(fs::exists(file));  // moving is the caller's business
    EXPECT_TRUE(fs::exists(root / "units/core/content/tasks/done/T-1-fix.md"));

    auto parsed = manager.readFrontMatter(file);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->frontMatter.at("title").asText(), "Second");
    EXPECT_EQ(parsed->body, "Body");

    EXPECT_EQ(manager.fileHash(file), platform::sha256Hex(readFile(file)));
    // isUnchanged works out the path from the item, so the status must go back to "review" first.
    // Otherwise it would hash the file in the "done" folder.
    task.status = "review";
    task.contentHash = manager.fileHash(file);
    EXPECT_TRUE(manager.isUnchanged(task, core));
    writeFile(file, readFile(file) + "edit");
    EXPECT_FALSE(manager.isUnchanged(task, core));
    // The stored hash now matches the edited file. The false result after the deletion therefore
    // comes from the missing file, not from the earlier mismatch.
    task.contentHash = platform::sha256Hex(readFile(file));
    manager.deleteItem(task, core);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(manager.isUnchanged(task, core));
    manager.deleteItem(task, core);  // nothing there: no error
    // An item without a stored hash has nothing to compare with and counts as unchanged, even
    // though its file is gone.
    task.contentHash.reset();
    EXPECT_TRUE(manager.isUnchanged(task, core));
}

// Linux refuses names over 255 bytes: long cloud names are shortened so the
// item still gets its file, which can still be quarantined beside its note.
TEST_F(WorkspaceManagerTest, LongNamesFromTheCloudStillGetFiles) {
    Space longSpace = space("unit", std::string(400, 'S'));
    // The accented letter takes two bytes. The resulting name has 4 + 236 + 3 = 243 bytes, and the
    // letter would bring it to 245. It must be dropped whole, since half of it would leave invalid
    // UTF-8 in the name.
    ContentItem task =
        item("task", "T-1", "open", std::string(236, 'x') + "\xc3\xa9" + std::string(300, 'y'));
    manager.writeItem(task, longSpace);
    fs::path file = manager.fileURL(task, longSpace);
    EXPECT_EQ(readFile(file), MarkdownSerializer::serialize(task));
    EXPECT_EQ(file.filename(), "T-1-" + std::string(236, 'x') + ".md");

    QuarantineManager quarantine{root};
    quarantine.quarantine(file, {"reason"});
    // A quarantined file keeps its path relative to the root, so the shortened name must also work
    // below ".quarantine".
    fs::path moved = root / ".quarantine" / *platform::relativeBelow(root, file);
    EXPECT_TRUE(fs::is_regular_file(moved));
    EXPECT_TRUE(fs::is_regular_file(QuarantineManager::notePath(moved)));
}

TEST_F(WorkspaceManagerTest, ReadFrontMatterEdgeCases) {
    writeFile(root / "plain.md", "no front matter");
    // The single byte e9 is an accented letter in Latin-1 but an incomplete sequence in UTF-8.
    writeFile(root / "latin1.md", "---\ntitle: caf\xe9\n---\n");
    writeFile(root / "crlf.md", "---\r\ntitle: x\r\n---\r\n\r\nBody\r\n");
    fs::create_directories(root / "folder.md");
    // A missing file, a file without front matter and a folder all give an empty result. Only text
    // that cannot be decoded throws.
    EXPECT_FALSE(manager.readFrontMatter(root / "missing.md"));
    EXPECT_FALSE(manager.readFrontMatter(root / "plain.md"));
    EXPECT_FALSE(manager.readFrontMatter(root / "folder.md"));
    EXPECT_THROW(manager.readFrontMatter(root / "latin1.md"), fs::filesystem_error);
    auto crlf = manager.readFrontMatter(root / "crlf.md");
    ASSERT_TRUE(crlf);
    EXPECT_EQ(crlf->frontMatter.at("title").asText(), "x");
    // The comma operator writes the empty file first and then yields its hash, so an empty file
    // has a valid hash and is not treated as missing.
    EXPECT_EQ(platform::sha256Hex(""),
              (writeFile(root / "empty", ""), manager.fileHash(root / "empty")));
    // Unlike readFrontMatter, fileHash has no empty result to return, so a missing file throws.
    EXPECT_THROW(manager.fileHash(root / "missing"), fs::filesystem_error);
}

TEST_F(WorkspaceManagerTest, MoveItemBetweenSpaces) {
    Space other = space("project", "Other");
    ContentItem task = item("task", "T-1", "open");
    manager.writeItem(task, core);
    manager.moveItem(task, core, other);
    EXPECT_FALSE(fs::exists(root / "units/core/content/tasks/open/T-1.md"));
    EXPECT_TRUE(fs::exists(root / "projects/other/content/tasks/open/T-1.md"));

    // two spaces whose folders coincide: nothing to move
    manager.moveItem(task, other, space("project", "OTHER"));
    EXPECT_TRUE(fs::exists(root / "projects/other/content/tasks/open/T-1.md"));

    // nothing at the old place: written afresh, and a stray copy elsewhere stays
    ContentItem changed = task;
    // The source path is computed from the changed status, so the manager looks in the "done"
    // folder of core, finds nothing and writes the item out itself. The copy in the "open" folder
    // of the other space lies on neither computed path and stays.
    changed.status = "done";
    manager.moveItem(changed, core, other);
    EXPECT_EQ(readFile(root / "projects/other/content/tasks/done/T-1.md"),
              MarkdownSerializer::serialize(changed));
    EXPECT_TRUE(fs::exists(root / "projects/other/content/tasks/open/T-1.md"));

    // a file at the destination is never replaced
    manager.writeItem(task, core);
    writeFile(root / "projects/other/content/tasks/open/T-1.md", "theirs");
    try {
        manager.moveItem(task, core, other);
        FAIL();
    } catch (const fs::filesystem_error& error) {
        // The exact code matters: another file system error would also land here but would not
        // show that the existing target was the cause.
        EXPECT_EQ(error.code(), std::errc::file_exists);
    }
    EXPECT_EQ(readFile(root / "projects/other/content/tasks/open/T-1.md"), "theirs");
    EXPECT_TRUE(fs::exists(root / "units/core/content/tasks/open/T-1.md"));
}

TEST_F(WorkspaceManagerTest, ListContentFiles) {
    // The content folder does not exist yet, which gives an empty list and no error.
    EXPECT_TRUE(manager.listContentFiles(core).empty());
    fs::path content = root / "units/core/content";
    // The extension must be exactly ".md", so "x.MD" is left out, and AGENTS.md is left out at
    // each level. An "attachments" folder is skipped only directly below a type folder: the one
    // inside "tasks/open" is walked like any other. The "wikis" folder shows that the walk takes
    // types ensureStructure makes no folder for.
    for (const char* path :
         {"tasks/open/T-1.md", "notes/2025-03/N-1.md", "wikis/general/W-1.md",
          "tasks/open/.hidden.md", ".hidden/x.md", "tasks/open/x.MD", "tasks/open/x.txt",
          "AGENTS.md", "tasks/AGENTS.md", "tasks/attachments/T-1/notes.md", ".DS_Store",
          "tasks/open/attachments/kept.md"}) {
        writeFile(content / path, "x");
    }
    // The folder and the link both carry the right extension, but neither is a regular file.
    fs::create_directories(content / "tasks/open/folder.md");
    fs::create_symlink(content / "tasks/open/T-1.md", content / "tasks/open/link.md");
    std::vector<std::string> listed;
    for (const auto& file : manager.listContentFiles(core)) {
        listed.push_back(file.lexically_relative(content).generic_string());
    }
    // The walk order is not fixed, so the list is sorted before it is compared.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed,
              (std::vector<std::string>{"notes/2025-03/N-1.md", "tasks/open/T-1.md",
                                        "tasks/open/attachments/kept.md", "wikis/general/W-1.md"}));
}

TEST_F(WorkspaceManagerTest, ASpaceFolderLinkedOutsideTheRootIsNeverWrittenThrough) {
    fs::path outside = dir / "outside";
    fs::create_directories(outside);
    fs::create_directories(root / "units");
    fs::create_symlink(outside, root / "units/core");
    EXPECT_THROW(manager.writeItem(item("task", "T-1", "open"), core), platform::UnsafePathError);
    // An empty target shows that the refusal came before any folder was created through the link.
    EXPECT_TRUE(fs::is_empty(outside));
}

// Folders are created, walked and hashed only below the root: a link there
// makes that space (or file) fail alone.
TEST_F(WorkspaceManagerTest, LinkedFoldersAreNeitherFilledNorWalked) {
    fs::path outside = dir / "outside";
    writeFile(outside / "tasks/open/T-9.md", "someone else's");
    fs::create_directories(root / "units/core");
    // The link sits at two depths: at the content folder for core, and at the space folder itself
    // for the other space.
    fs::create_symlink(outside, root / "units/core/content");
    fs::create_symlink(outside, root / "units/other");
    // "Fine" comes after both linked spaces, so its folders prove that a skipped space does not
    // stop the rest.
    manager.ensureStructure({core, space("unit", "Other"), space("unit", "Fine")});
    EXPECT_TRUE(fs::is_directory(root / "units/fine/content/tasks/open"));
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(outside),
                            fs::recursive_directory_iterator()),
              3);  // tasks, tasks/open, tasks/open/T-9.md: nothing was added
    EXPECT_TRUE(manager.listContentFiles(core).empty());
    EXPECT_TRUE(manager.listContentFiles(space("unit", "Other")).empty());

    fs::create_symlink(outside / "tasks/open/T-9.md",
                       root / "units/fine/content/tasks/open/T-9.md");
    ContentItem linked = item("task", "T-9", "open");
    // The hash is that of the link's target, so following the link would report the item as
    // unchanged. The calls below must throw instead.
    linked.contentHash = platform::sha256Hex("someone else's");
    EXPECT_THROW(manager.fileHash(manager.fileURL(linked, space("unit", "Fine"))),
                 fs::filesystem_error);
    // The existence check looks at the link itself and finds it, so the call goes on to hashing,
    // which refuses links.
    EXPECT_THROW(manager.isUnchanged(linked, space("unit", "Fine")), fs::filesystem_error);

    fs::remove(root / "units/other");
    fs::create_symlink(outside, root / "units/other");
    fs::remove(root / "members");
    fs::create_symlink(outside, root / "members");
    // The top-level folders are made outside the per-space try block, so a link there stops the
    // whole call, even with no spaces given.
    EXPECT_THROW(manager.ensureStructure({}), platform::UnsafePathError);
    EXPECT_EQ(readFile(outside / "tasks/open/T-9.md"), "someone else's");
}

TEST_F(WorkspaceManagerTest, UnsafeItemsFailAloneAndNothingLeavesTheRoot) {
    writeFile(dir / "sentinel.md", "keep");
    fs::create_directories(root);
    ContentItem good = item("task", "T-1", "open");
    std::vector<ContentItem> hostile;
    // Each name goes into one field of an otherwise valid item, so a failure can only come from
    // that field.
    for (std::string name : {"..", "../../sentinel", "/tmp/x", "", "."}) {
        ContentItem i = good;
        i.contentId = name;
        hostile.push_back(i);
        i = good;
        i.typeKey = name;
        hostile.push_back(i);
        if (!name.empty()) {  // an empty slug or status just is not used
            i = good;
            i.slug = name;
            hostile.push_back(i);
            i = good;
            i.status = name;
            hostile.push_back(i);
        }
    }
    ContentItem climbing = good;
    // Four steps up from "units/core/content/tasks" end at the root itself. The path would stay
    // below the root yet leave the space's content folder, and must be refused all the same.
    climbing.status = "../../../..";
    climbing.contentId = "sentinel";
    hostile.push_back(climbing);
    int failures = 0;
    for (const ContentItem& i : hostile) {
        // Deleting and moving must fail too, although no such file exists: the path is refused
        // before anyone looks for it.
        for (auto operation : {0, 1, 2}) {
            try {
                if (operation == 0)
                    manager.writeItem(i, core);
                if (operation == 1)
                    manager.deleteItem(i, core);
                if (operation == 2)
                    manager.moveItem(i, core, space("unit", "Other"));
            } catch (const platform::UnsafePathError&) {
                ++failures;
            }
        }
    }
    // Five names give two items each and four of them two more, which with the climbing one makes
    // 19 items and 57 expected failures. Any other exception type escapes the catch and fails the
    // test.
    EXPECT_EQ(failures, static_cast<int>(hostile.size()) * 3);
    manager.writeItem(good, core);
    EXPECT_TRUE(fs::exists(manager.fileURL(good, core)));
    // An empty status adds no container, so the file lies directly in the type folder.
    ContentItem noStatus = item("task", "T-2", "");
    manager.writeItem(noStatus, core);
    EXPECT_TRUE(fs::is_regular_file(root / "units/core/content/tasks/T-2.md"));
    EXPECT_EQ(readFile(dir / "sentinel.md"), "keep");
    // Lists what lies beside the root, so a stray file or folder there is caught whatever its
    // name.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_TRUE(entry.path().filename() == "org" || entry.path().filename() == "sentinel.md")
            << entry.path();
    }
}

}  // namespace
}  // namespace tessaline::core
