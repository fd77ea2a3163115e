/*
 * Builds small source and destination trees in a temporary folder, runs moveFolderMerging on them
 * and compares what is on disk afterwards with an expected tree. Trees are plain maps: make()
 * writes one to disk and read() turns a folder back into one, so a lost, replaced or extra entry
 * shows up as a difference between two maps. relative() does the same for the reported moves. The
 * name generator passed to the merge doubles as a hook into a running move: tests use it to stop
 * the move, to give an impossible name or to save a file meanwhile. The conflict names are also
 * checked on their own, by their length in bytes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// Relies on the sorted order of the map: "sub" comes before "sub/b.md", so a listed folder exists
// before its contents are written. The root is created even for an empty tree, which is what sets
// an empty destination apart from an absent one.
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

// Lists hidden entries too, and does not descend into linked folders, since the recursive iterator
// does not follow links by default. A missing root throws, which fails the calling test.
Tree read(const fs::path& root) {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string path = entry.path().lexically_relative(root).string();
        // Must come before the folder test: is_directory() follows links, so a link to a folder
        // would otherwise be recorded as "/" and a link turned into a real folder would go
        // unnoticed.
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

// Works on the path text alone, because the `from` paths no longer exist once the move is done.
// Collecting into a map makes the comparison independent of the order in which the merge reports
// its entries.
Moves relative(const std::vector<KeptApart>& kept, const fs::path& from, const fs::path& to) {
    Moves moves;
    for (const KeptApart& entry : kept)
        moves[entry.from.lexically_relative(from).string()] =
            entry.to.lexically_relative(to).string();
    return moves;
}

// Uses lstat, so a link would give its own inode and not that of its target. On failure the
// expectation is recorded and the zeroed struct yields 0.
ino_t inodeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// One before-and-after picture. An absent destination (std::nullopt) and an empty one (Tree{}) are
// separate cases, as the first is a single rename and the second a merge into an existing folder.
struct MergeCase {
    std::string name;
    Tree from;
    std::optional<Tree> to;  // nothing: no destination
    Tree expected;
    Moves keptApart;
};

// The case with several depths shows the counting: "a.md" and "a_conflict.md" are both taken, so
// attempt 1 fails and the new file lands at "a_conflict-2.md", while "sub/b.md" gets the plain
// "sub/b_conflict.md". A folder against a file is kept apart as a whole, so its "d.md" moves along
// inside "folder-vs-file_conflict" and is not reported by itself.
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
        // The links of the last case point here: "../outside" resolves to this folder from `old`
        // and from `new` alike. A merge that went through a link would add to or empty it, which
        // the check after the move would show.
        make(dir / "outside", {{"kept.md", "outside"}});
        make(dir / "old", test.from);
        if (test.to)
            make(dir / "new", *test.to);
        // Taken before the move, since a rename keeps the inode while a newly made folder with its
        // entries moved over would have another.
        const ino_t folder = inodeOf(dir / "old");

        const std::vector<KeptApart> kept = moveFolderMerging(dir / "old", dir / "new").keptApart;

        // symlink_status does not follow links, so even a dangling link left in place of the
        // folder would count as still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "old")));
        EXPECT_EQ(read(dir / "new"), test.expected);
        EXPECT_EQ(relative(kept, dir / "old", dir / "new"), test.keptApart);
        EXPECT_EQ(read(dir / "outside"), (Tree{{"kept.md", "outside"}}));
        if (!test.to) {
            EXPECT_EQ(inodeOf(dir / "new"), folder) << "one rename of the folder itself";
        }
    }
}

// The generator is asked again with a higher attempt while its names are taken: attempt 1 gives
// "TSK-1_conflict_STAMP.md", which exists, and attempt 2 gives "TSK-1_conflict_STAMP-2.md", which
// is free.
TEST(MoveFolderMerging, CallerNamesWhatIsKeptApart) {
    TempDir dir;
    make(dir / "old", {{"TSK-1.md", "mine"}});
    make(dir / "new", {{"TSK-1.md", "theirs"}, {"TSK-1_conflict_STAMP.md", "earlier"}});
    // Cuts the last three bytes as the ".md", so it suits just the names used here: "TSK-1.md" has
    // 8 bytes and leaves "TSK-1".
    const auto name = [](std::string_view taken, int attempt) {
        return std::string(taken.substr(0, taken.size() - 3)) + "_conflict_STAMP" +
               (attempt > 1 ? "-" + std::to_string(attempt) : "") + ".md";
    };
    const std::vector<KeptApart> kept = moveFolderMerging(dir / "old", dir / "new", name).keptApart;
    EXPECT_EQ(relative(kept, dir / "old", dir / "new"),
              (Moves{{"TSK-1.md", "TSK-1_conflict_STAMP-2.md"}}));
    EXPECT_EQ(read(dir / "new"), (Tree{{"TSK-1.md", "theirs"},
                                       {"TSK-1_conflict_STAMP.md", "earlier"},
                                       {"TSK-1_conflict_STAMP-2.md", "mine"}}));
}

// The generator is first needed at "b/taken", the one name present on both sides that is not a
// folder pair. Throwing there leaves the move partly done. How much has moved by then depends on
// the order in which the folder is read, so the test checks just the final state, which must be
// the same for any order.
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
    // "b/taken" cannot have moved without a name, so `old` must still hold it; without this check
    // the second call might have nothing to finish.
    ASSERT_TRUE(fs::exists(dir / "old")) << "the stop came before the end";

    const std::vector<KeptApart> kept = moveFolderMerging(dir / "old", dir / "new").keptApart;

    EXPECT_FALSE(fs::exists(dir / "old"));
    EXPECT_EQ(read(dir / "new"), (Tree{{"a", "/"},
                                       {"a/1.md", "A1"},
                                       {"a/2.md", "A2"},
                                       {"b", "/"},
                                       {"b/taken", "old"},
                                       {"b/taken_conflict", "new"},
                                       {"b/3.md", "B3"},
                                       {"c.md", "C"}}));
    // The second call reports the one entry it kept apart; those that moved under their own names
    // are not listed.
    EXPECT_EQ(relative(kept, dir / "old", dir / "new"), (Moves{{"b/taken", "b/taken_conflict"}}));
}

// Refusals have to come before the first rename, so each one is followed by a check that the
// source is unchanged.
TEST(MoveFolderMerging, RefusesWhatIsNoMergeAndMovesNothing) {
    TempDir dir;
    const Tree from = {{"a.md", "A"}};
    make(dir / "old", from);
    make(dir / "elsewhere", {{"x.md", "X"}});
    writeFile(dir / "file", "a file");
    fs::create_symlink("elsewhere", dir / "link");
    // In turn: a file, a link to a folder, a place inside the source that does not exist yet, and
    // the source itself.
    for (const fs::path& to : {dir / "file", dir / "link", dir / "old" / "inner", dir / "old"}) {
        SCOPED_TRACE(to);
        EXPECT_THROW(moveFolderMerging(dir / "old", to), fs::filesystem_error);
        EXPECT_EQ(read(dir / "old"), from);
    }
    EXPECT_EQ(read(dir / "elsewhere"), (Tree{{"x.md", "X"}}));
    EXPECT_EQ(readFile(dir / "file"), "a file");
    EXPECT_THROW(moveFolderMerging(dir / "missing", dir / "new"), fs::filesystem_error);
    // The link points to a real folder, yet as a source it is refused: moving it would either move
    // the link itself or empty the folder behind it.
    EXPECT_THROW(moveFolderMerging(dir / "link", dir / "new"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir / "new"));

    // Across file systems a move would be a copy and a delete: refused.
    std::error_code error;
    struct stat here {
    }, there{};
    // Runs just where /dev/shm exists and is another device than the temporary folder; elsewhere
    // this part is skipped without a message. Both stat calls must succeed before the device
    // numbers mean anything.
    if (::stat(dir.path().c_str(), &here) == 0 && ::stat("/dev/shm", &there) == 0 &&
        here.st_dev != there.st_dev && fs::is_directory("/dev/shm", error)) {
        TempDir other("/dev/shm/tessaline-merge");
        // A try block in place of EXPECT_THROW, because the error code has to be looked at too: it
        // must be the cross-device one and not some other failure.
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

// What counts as the extension: the part from the last dot, so "a.tar.gz" keeps just ".gz", while
// the leading dot of ".hidden" starts no extension. The counter appears from attempt 2 on.
TEST(ConflictCopyName, KeepsTheExtensionAndCounts) {
    const std::vector<std::tuple<std::string, int, std::string>> cases = {
        {"notes.md", 1, "notes_conflict.md"}, {"notes.md", 3, "notes_conflict-3.md"},
        {"files", 1, "files_conflict"},       {".hidden", 1, ".hidden_conflict"},
        {"a.tar.gz", 1, "a.tar_conflict.gz"},
    };
    for (const auto& [taken, attempt, expected] : cases)
        EXPECT_EQ(conflictCopyName(taken, attempt), expected) << taken << " " << attempt;
}

// Every name up to the longest a file can have gets a copy's name that is a
// name too: the stem gives way, the marker, counter and extension stay.
TEST(ConflictCopyName, FitsEveryNameOfUpTo255Bytes) {
    // The stamp is 20 bytes, so the stamped marker takes 30 and the plain "_conflict" 9, before
    // any counter.
    const std::string stamp = "2025-03-01T10-30-00Z";
    for (std::size_t length = 1; length <= 255; ++length) {
        for (const std::string extension : {"", ".md", ".pdf"}) {
            // The stem needs at least one byte: a name that is just ".md" has no extension but is
            // a hidden name, which follows another rule.
            if (length <= extension.size())
                continue;
            const std::string stem(length - extension.size(), 'n');
            for (const int attempt : {1, 2, 10, 1000}) {
                for (const bool stamped : {false, true}) {
                    std::string marker = stamped ? "_conflict_" + stamp : "_conflict";
                    if (attempt > 1)
                        marker += "-" + std::to_string(attempt);
                    // Cannot wrap below zero: the longest marker is 35 bytes (30 and "-1000") and
                    // the longest extension 4, which leaves 216. For a name of 255 bytes ending in
                    // ".md", plain and at attempt 1, the room is 255 - 9 - 3 = 243, so the stem of
                    // 252 bytes loses 9.
                    const std::size_t room = 255 - marker.size() - extension.size();
                    const std::string expected =
                        stem.substr(0, std::min(stem.size(), room)) + marker + extension;
                    const std::string name = stem + extension;
                    EXPECT_EQ(stamped ? stampedConflictCopyNames(stamp)(name, attempt)
                                      : conflictCopyName(name, attempt),
                              expected)
                        << length << " bytes, " << extension << ", attempt " << attempt;
                }
            }
        }
    }
}

// The limit counts bytes while the cut must fall between UTF-8 characters, so a copy's name may
// end up a little shorter than 255 bytes.
TEST(ConflictCopyName, CutsLongNamesOnWholeCharacters) {
    const auto times = [](std::size_t count, std::string_view piece) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i)
            text += piece;
        return text;
    };
    const std::string e = "\xC3\xA9";             // é
    const std::string cjk = "\xE6\x97\xA5";       // 日
    const std::string face = "\xF0\x9F\x98\x80";  // 😀
    // First row: 122 two-byte characters and ".md" make 247 bytes, and the marker would bring that
    // to 256. The room for the stem is 243, an odd number, so 121 characters (242 bytes) stay.
    // With "-2" the room is 241 and 120 stay. In the third row "x" and 80 three-byte characters
    // take 241 of 243 bytes, where an 81st would need 244.
    const std::vector<std::tuple<std::string, int, std::string>> cases = {
        {times(122, e) + ".md", 1, times(121, e) + "_conflict.md"},
        {times(122, e) + ".md", 2, times(120, e) + "_conflict-2.md"},
        {"x" + times(83, cjk) + ".md", 1, "x" + times(80, cjk) + "_conflict.md"},
        {times(62, face) + ".pdf", 1, times(60, face) + "_conflict.pdf"},
        {times(63, face), 10, times(60, face) + "_conflict-10"},
        // No room for the marker beside the extension: it is cut as stem.
        {"a." + std::string(253, 'x'), 1, "a." + std::string(244, 'x') + "_conflict"},
        {"." + std::string(254, 'h'), 1, "." + std::string(245, 'h') + "_conflict"},
    };
    for (const auto& [taken, attempt, expected] : cases) {
        EXPECT_EQ(conflictCopyName(taken, attempt), expected) << taken.size() << " " << attempt;
        EXPECT_LE(conflictCopyName(taken, attempt).size(), 255u);
    }
}

// The longest names the program gives (item files 244 bytes, attachments
// 250) and the longest a member's file can have, all taken at the
// destination along with their first copy's name.
TEST(MoveFolderMerging, KeepsApartTheLongestNames) {
    // 6 + 235 + 3 = 244 bytes; the asserts below hold these lengths, so that an edit to the
    // strings cannot quietly turn them into ordinary names.
    const std::string item = "TSK-1-" + std::string(235, 's') + ".md";
    const std::string attachment = std::string(246, 'f') + ".pdf";
    const std::string longest(255, 'm');
    ASSERT_EQ(item.size(), 244u);
    ASSERT_EQ(attachment.size(), 250u);
    for (const bool stamped : {false, true}) {
        SCOPED_TRACE(stamped ? "stamped" : "plain");
        const KeptApartName name =
            stamped ? stampedConflictCopyNames("2025-03-01T10-30-00Z") : conflictCopyName;
        TempDir dir;
        make(dir / "old", {{item, "mine"},
                           {"files", "/"},
                           {"files/" + attachment, "new attachment"},
                           {longest, "new"}});
        // The item's first copy name is taken as well, so the item has to go on to attempt 2,
        // while the attachment and the longest name are settled at attempt 1.
        make(dir / "new", {{item, "theirs"},
                           {name(item, 1), "an earlier copy"},
                           {"files", "/"},
                           {"files/" + attachment, "old attachment"},
                           {longest, "old"}});

        const FolderMergeResult merged = moveFolderMerging(dir / "old", dir / "new", name);

        EXPECT_TRUE(merged.leftBehind.empty());
        EXPECT_FALSE(fs::exists(dir / "old"));
        // Built with the same generator the merge was given, so this checks which attempt was used
        // and where the entry went; the exact spelling of the names is checked by the
        // ConflictCopyName tests.
        const Moves expected = {{item, name(item, 2)},
                                {"files/" + attachment, "files/" + name(attachment, 1)},
                                {longest, name(longest, 1)}};
        EXPECT_EQ(relative(merged.keptApart, dir / "old", dir / "new"), expected);
        const Tree tree = read(dir / "new");
        EXPECT_EQ(tree.at(name(item, 2)), "mine");
        EXPECT_EQ(tree.at(item), "theirs");
        EXPECT_EQ(tree.at("files/" + name(attachment, 1)), "new attachment");
        EXPECT_EQ(tree.at(name(longest, 1)), "new");
        // Five entries were there and three came in beside them; "files" was merged and adds none.
        // A smaller count would mean that two shortened names had fallen together and one file was
        // lost.
        EXPECT_EQ(tree.size(), 8u);
    }
}

// One entry that cannot move (here a name the caller gives that no file
// system takes) stays, is reported, and holds nothing else back; the next
// call with a name that fits finishes the move.
TEST(MoveFolderMerging, LeavesWhatItCannotMoveAndMovesTheRest) {
    TempDir dir;
    make(dir / "old", {{"a.md", "A"},
                       {"stuck.md", "new top"},
                       {"sub", "/"},
                       {"sub/stuck.md", "new inner"},
                       {"sub/b.md", "B"},
                       {"z.md", "Z"}});
    make(dir / "new", {{"stuck.md", "old top"}, {"sub", "/"}, {"sub/stuck.md", "old inner"}});
    // The generator is given the bare name and not a path, so "stuck.md" matches at the top and in
    // "sub" alike. 256 bytes is one more than a name may have, so the rename itself fails with
    // ENAMETOOLONG.
    const auto tooLong = [](std::string_view taken, int attempt) {
        return taken == "stuck.md" ? std::string(256, 's') : conflictCopyName(taken, attempt);
    };

    const FolderMergeResult merged = moveFolderMerging(dir / "old", dir / "new", tooLong);

    std::vector<std::string> left;
    for (const LeftBehind& entry : merged.leftBehind) {
        left.push_back(entry.path.lexically_relative(dir / "old").string());
        // The reason is compared by the system's own message text, so it must carry the cause of
        // the failed rename and not just say that something failed.
        EXPECT_NE(entry.reason.find(std::strerror(ENAMETOOLONG)), std::string::npos)
            << entry.reason;
    }
    // Entries are reported in the order the folders are read, which differs between file systems.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"stuck.md", "sub/stuck.md"}));
    EXPECT_TRUE(merged.keptApart.empty());
    // "sub" is still in the source because it holds an entry that stayed; "sub/b.md" beside it has
    // moved.
    EXPECT_EQ(read(dir / "old"),
              (Tree{{"stuck.md", "new top"}, {"sub", "/"}, {"sub/stuck.md", "new inner"}}));
    EXPECT_EQ(read(dir / "new"), (Tree{{"a.md", "A"},
                                       {"stuck.md", "old top"},
                                       {"sub", "/"},
                                       {"sub/stuck.md", "old inner"},
                                       {"sub/b.md", "B"},
                                       {"z.md", "Z"}}));

    const FolderMergeResult finished = moveFolderMerging(dir / "old", dir / "new");

    EXPECT_TRUE(finished.leftBehind.empty());
    EXPECT_FALSE(fs::exists(dir / "old"));
    EXPECT_EQ(read(dir / "new").at("sub/stuck_conflict.md"), "new inner");
    EXPECT_EQ(read(dir / "new").at("stuck_conflict.md"), "new top");
}

// A file saved into a folder of the source while it is merged is no entry
// the merge could not move: the call fails and the next one moves it, at
// the top and in a sub-folder alike.
TEST(MoveFolderMerging, AnEntryMadeMeanwhileIsMovedByTheNextCall) {
    for (const std::string folder : {"", "sub/"}) {
        SCOPED_TRACE(folder.empty() ? "top" : "sub-folder");
        TempDir dir;
        make(dir / "old", {{"sub", "/"}, {folder + "a.md", "new A"}});
        make(dir / "new", {{"sub", "/"}, {folder + "a.md", "old A"}});
        // Called once "a.md" is found taken, so the new file appears while the merge is at work in
        // that very folder.
        const auto saveMeanwhile = [&](std::string_view taken, int attempt) {
            writeFile(dir / "old" / (folder + "saved.md"), "saved");
            return conflictCopyName(taken, attempt);
        };

        EXPECT_THROW(moveFolderMerging(dir / "old", dir / "new", saveMeanwhile),
                     fs::filesystem_error);
        // By now "saved.md" is an ordinary entry whose name is free at the destination, so it
        // moves under its own name.
        const FolderMergeResult finished = moveFolderMerging(dir / "old", dir / "new");

        EXPECT_TRUE(finished.leftBehind.empty());
        EXPECT_FALSE(fs::exists(dir / "old"));
        EXPECT_EQ(read(dir / "new"), (Tree{{"sub", "/"},
                                           {folder + "a.md", "old A"},
                                           {folder + "a_conflict.md", "new A"},
                                           {folder + "saved.md", "saved"}}));
    }
}

}  // namespace
}  // namespace tessaline::platform
