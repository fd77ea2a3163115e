#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "platform/fs/FolderMerge.h"
#include "testing/main/TempDir.h"

namespace tessaline::platform {
namespace {
namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// A folder tree as relative path -> what is there: a file's bytes, "/" for a
// folder, "-> target" for a link.
using Tree = std::map<std::string, std::string>;

void make(const fs::path& root, const Tree& tree) {
    fs::create_directories(root);
    for (const auto& [path, what] : tree) {
        if (what == "/")
            fs::create_directories(root / path);
        else if (what.starts_with("-> "))
            fs::create_symlink(what.substr(3), root / path);
        else
            writeFile(root / path, what);
    }
}

Tree read(const fs::path& root) {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string path = entry.path().lexically_relative(root).string();
        if (entry.is_symlink())
            tree[path] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            tree[path] = "/";
        else
            tree[path] = readFile(entry.path());
    }
    return tree;
}

using Moves = std::map<std::string, std::string>;  // relative path in `from` -> in `to`

Moves relative(const std::vector<KeptApart>& kept, const fs::path& from, const fs::path& to) {
    Moves moves;
    for (const KeptApart& entry : kept)
        moves[entry.from.lexically_relative(from).string()] =
            entry.to.lexically_relative(to).string();
    return moves;
}

ino_t inodeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

struct MergeCase {
    std::string name;
    Tree from;
    std::optional<Tree> to;  // nothing: no destination
    Tree expected;
    Moves keptApart;
};

TEST(MoveFolderMerging, MovesEverythingAndKeepsBothWhereANameIsTaken) {
    const std::vector<MergeCase> cases = {
        {"destination absent",
         {{"a.md", "A"}, {"sub", "/"}, {"sub/b.md", "B"}, {".hidden", "H"}},
         std::nullopt,
         {{"a.md", "A"}, {"sub", "/"}, {"sub/b.md", "B"}, {".hidden", "H"}},
         {}},
        {"destination empty",
         {{"a.md", "A"}, {"sub", "/"}, {"sub/b.md", "B"}},
         Tree{},
         {{"a.md", "A"}, {"sub", "/"}, {"sub/b.md", "B"}},
         {}},
        {"disjoint entries, shared folder merged",
         {{"a.md", "A"}, {"sub", "/"}, {"sub/b.md", "B"}, {"empty", "/"}},
         Tree{{"z.md", "Z"}, {"sub", "/"}, {"sub/y.md", "Y"}},
         {{"a.md", "A"},
          {"z.md", "Z"},
          {"sub", "/"},
          {"sub/b.md", "B"},
          {"sub/y.md", "Y"},
          {"empty", "/"}},
         {}},
        {"taken names at several depths",
         {{"a.md", "new A"},
          {"sub", "/"},
          {"sub/b.md", "new B"},
          {"sub/deep", "/"},
          {"sub/deep/c", "new C"},
          {"folder-vs-file", "/"},
          {"folder-vs-file/d.md", "D"},
          {"file-vs-folder", "E"}},
         Tree{{"a.md", "old A"},
              {"a_conflict.md", "an earlier copy"},
              {"sub", "/"},
              {"sub/b.md", "old B"},
              {"sub/deep", "/"},
              {"sub/deep/c", "old C"},
              {"folder-vs-file", "a file"},
              {"file-vs-folder", "/"}},
         {{"a.md", "old A"},
          {"a_conflict.md", "an earlier copy"},
          {"a_conflict-2.md", "new A"},
          {"sub", "/"},
          {"sub/b.md", "old B"},
          {"sub/b_conflict.md", "new B"},
          {"sub/deep", "/"},
          {"sub/deep/c", "old C"},
          {"sub/deep/c_conflict", "new C"},
          {"folder-vs-file", "a file"},
          {"folder-vs-file_conflict", "/"},
          {"folder-vs-file_conflict/d.md", "D"},
          {"file-vs-folder", "/"},
          {"file-vs-folder_conflict", "E"}},
         {{"a.md", "a_conflict-2.md"},
          {"sub/b.md", "sub/b_conflict.md"},
          {"sub/deep/c", "sub/deep/c_conflict"},
          {"folder-vs-file", "folder-vs-file_conflict"},
          {"file-vs-folder", "file-vs-folder_conflict"}}},
        // A link moves as a link: neither merged into where it points nor
        // followed when a folder of its name is at the destination.
        {"links in the source",
         {{"link", "-> ../outside"}, {"sub", "-> ../outside"}, {"dangling", "-> nowhere"}},
         Tree{{"sub", "/"}, {"sub/x.md", "X"}},
         {{"link", "-> ../outside"},
          {"sub", "/"},
          {"sub/x.md", "X"},
          {"sub_conflict", "-> ../outside"},
          {"dangling", "-> nowhere"}},
         {{"sub", "sub_conflict"}}},
    };
    for (const MergeCase& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir dir;
        make(dir / "outside", {{"kept.md", "outside"}});
        make(dir / "old", test.from);
        if (test.to)
            make(dir / "new", *test.to);
        const ino_t folder = inodeOf(dir / "old");

        const std::vector<KeptApart> kept = moveFolderMerging(dir / "old", dir / "new");

        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "old")));
        EXPECT_EQ(read(dir / "new"), test.expected);
        EXPECT_EQ(relative(kept, dir / "old", dir / "new"), test.keptApart);
        EXPECT_EQ(read(dir / "outside"), (Tree{{"kept.md", "outside"}}));
        if (!test.to) {
            EXPECT_EQ(inodeOf(dir / "new"), folder) << "one rename of the folder itself";
        }
    }
}

TEST(MoveFolderMerging, CallerNamesWhatIsKeptApart) {
    TempDir dir;
    make(dir / "old", {{"TSK-1.md", "mine"}});
    make(dir / "new", {{"TSK-1.md", "theirs"}, {"TSK-1_conflict_STAMP.md", "earlier"}});
    const auto name = [](std::string_view taken, int attempt) {
        return std::string(taken.substr(0, taken.size() - 3)) + "_conflict_STAMP" +
               (attempt > 1 ? "-" + std::to_string(attempt) : "") + ".md";
    };
    const std::vector<KeptApart> kept = moveFolderMerging(dir / "old", dir / "new", name);
    EXPECT_EQ(relative(kept, dir / "old", dir / "new"),
              (Moves{{"TSK-1.md", "TSK-1_conflict_STAMP-2.md"}}));
    EXPECT_EQ(read(dir / "new"), (Tree{{"TSK-1.md", "theirs"},
                                       {"TSK-1_conflict_STAMP.md", "earlier"},
                                       {"TSK-1_conflict_STAMP-2.md", "mine"}}));
}

TEST(MoveFolderMerging, ACallStoppedHalfwayIsFinishedByTheNext) {
    TempDir dir;
    const Tree from = {{"a", "/"},         {"a/1.md", "A1"}, {"a/2.md", "A2"}, {"b", "/"},
                       {"b/taken", "new"}, {"b/3.md", "B3"}, {"c.md", "C"}};
    make(dir / "old", from);
    make(dir / "new", {{"a", "/"}, {"b", "/"}, {"b/taken", "old"}});
    const auto stop = [](std::string_view, int) -> std::string {
        throw std::runtime_error("stopped");
    };
    EXPECT_THROW(moveFolderMerging(dir / "old", dir / "new", stop), std::runtime_error);
    ASSERT_TRUE(fs::exists(dir / "old")) << "the stop came before the end";

    const std::vector<KeptApart> kept = moveFolderMerging(dir / "old", dir / "new");

    EXPECT_FALSE(fs::exists(dir / "old"));
    EXPECT_EQ(read(dir / "new"), (Tree{{"a", "/"},
                                       {"a/1.md", "A1"},
                                       {"a/2.md", "A2"},
                                       {"b", "/"},
                                       {"b/taken", "old"},
                                       {"b/taken_conflict", "new"},
                                       {"b/3.md", "B3"},
                                       {"c.md", "C"}}));
    EXPECT_EQ(relative(kept, dir / "old", dir / "new"), (Moves{{"b/taken", "b/taken_conflict"}}));
}

TEST(MoveFolderMerging, RefusesWhatIsNoMergeAndMovesNothing) {
    TempDir dir;
    const Tree from = {{"a.md", "A"}};
    make(dir / "old", from);
    make(dir / "elsewhere", {{"x.md", "X"}});
    writeFile(dir / "file", "a file");
    fs::create_symlink("elsewhere", dir / "link");
    for (const fs::path& to : {dir / "file", dir / "link", dir / "old" / "inner", dir / "old"}) {
        SCOPED_TRACE(to);
        EXPECT_THROW(moveFolderMerging(dir / "old", to), fs::filesystem_error);
        EXPECT_EQ(read(dir / "old"), from);
    }
    EXPECT_EQ(read(dir / "elsewhere"), (Tree{{"x.md", "X"}}));
    EXPECT_EQ(readFile(dir / "file"), "a file");
    EXPECT_THROW(moveFolderMerging(dir / "missing", dir / "new"), fs::filesystem_error);
    EXPECT_THROW(moveFolderMerging(dir / "link", dir / "new"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir / "new"));

    // Across file systems a move would be a copy and a delete: refused.
    std::error_code error;
    struct stat here {
    }, there{};
    if (::stat(dir.path().c_str(), &here) == 0 && ::stat("/dev/shm", &there) == 0 &&
        here.st_dev != there.st_dev && fs::is_directory("/dev/shm", error)) {
        TempDir other("/dev/shm/tessaline-merge");
        try {
            moveFolderMerging(dir / "old", other / "new");
            ADD_FAILURE() << "moved across file systems";
        } catch (const fs::filesystem_error& failure) {
            EXPECT_EQ(failure.code(), std::errc::cross_device_link);
        }
        EXPECT_EQ(read(dir / "old"), from);
        EXPECT_FALSE(fs::exists(other / "new"));
    }
}

TEST(ConflictCopyName, KeepsTheExtensionAndCounts) {
    const std::vector<std::tuple<std::string, int, std::string>> cases = {
        {"notes.md", 1, "notes_conflict.md"}, {"notes.md", 3, "notes_conflict-3.md"},
        {"files", 1, "files_conflict"},       {".hidden", 1, ".hidden_conflict"},
        {"a.tar.gz", 1, "a.tar_conflict.gz"},
    };
    for (const auto& [taken, attempt, expected] : cases)
        EXPECT_EQ(conflictCopyName(taken, attempt), expected) << taken << " " << attempt;
}

}  // namespace
}  // namespace tessaline::platform
