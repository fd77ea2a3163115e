/*
 * Drives AtomicFile and writeNewFileAt against real temporary folders, comparing the target's
 * bytes and the list of names, so that a leftover temporary file shows up. A commit may replace
 * whatever file is there, refuse to, hand back the old bytes or go ahead only over expected ones;
 * abandoned and failed writes must leave the old file. The last two tests run their checks with
 * and without the exchange of names, through a process-wide switch they must turn off at the end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/fs/AtomicFile.h"
#include "testing/main/TempDir.h"

namespace tessaline::platform {
namespace {

// 1 MiB, far above the size of the files replaced here, so the limit stays out of play.
constexpr std::size_t kAnySize = 1 << 20;
namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Hidden entries are listed too, which is what makes a forgotten .tessaline-tmp visible.
std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> result;
    for (const auto& entry : fs::directory_iterator(folder)) {
        result.insert(entry.path().filename().string());
    }
    return result;
}

TEST(AtomicFile, CommitReplacesInEitherDurability) {
    TempDir dir;
    fs::path target = dir / "item.md";
    writeFile(target, "old");
    for (Durability durability : {Durability::atomic, Durability::flushed}) {
        AtomicFile file(target, durability);
        file.write("new ");
        // The length is given because the leading NUL would end a plain literal at once; with "new
        // " the file comes to 4 + 6 = 10 bytes.
        file.write(std::string("\0bytes", 6));
        EXPECT_EQ(readFile(target), "old") << "nothing reaches the target before the commit";
        file.commit();
        EXPECT_EQ(readFile(target), std::string("new \0bytes", 10));
        EXPECT_EQ(names(dir.path()), std::set<std::string>{"item.md"});
        // Puts the old content back for the pass with the other durability.
        writeFile(target, "old");
    }
}

TEST(AtomicFile, CommitWithoutReplacingRefusesAnExistingTarget) {
    TempDir dir;
    for (Durability durability : {Durability::atomic, Durability::flushed}) {
        writeFile(dir / "taken.md", "mine");
        fs::create_directories(dir / "folder");
        // A plain rename of a file onto a folder fails with EISDIR, so expecting file_exists for
        // both names tells a refusal to replace from an ordinary rename.
        for (const char* name : {"taken.md", "folder"}) {
            AtomicFile file(dir / name, durability);
            file.write("theirs");
            try {
                file.commitWithoutReplacing();
                FAIL() << name;
            } catch (const fs::filesystem_error& error) {
                EXPECT_EQ(error.code(), std::errc::file_exists) << name;
            }
        }
        EXPECT_EQ(readFile(dir / "taken.md"), "mine");
        EXPECT_TRUE(fs::is_empty(dir / "folder"));
        EXPECT_EQ(names(dir.path()), (std::set<std::string>{"taken.md", "folder"}));

        AtomicFile fresh(dir / "fresh.md", durability);
        fresh.write("new");
        fresh.commitWithoutReplacing();
        EXPECT_EQ(readFile(dir / "fresh.md"), "new");
        // Removed so that the next pass again finds the name free.
        fs::remove(dir / "fresh.md");
    }
}

// Through the descriptor of its folder, a new file lands in that folder
// wherever it has moved since it was opened, and never replaces one there.
TEST(AtomicFile, WriteNewFileAtWritesInTheFolderOpenWhereverItMoved) {
    TempDir dir;
    fs::create_directories(dir / "found");
    // O_PATH is enough, as the descriptor only serves as the starting folder for the calls made
    // relative to it, and it stays bound to the folder through the rename below.
    FileDescriptor folder(::open((dir / "found").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    fs::rename(dir / "found", dir / "moved");

    writeNewFileAt(folder.get(), "item.md", "new");
    EXPECT_EQ(readFile(dir / "moved/item.md"), "new");
    EXPECT_FALSE(fs::exists(dir / "found"));

    try {
        writeNewFileAt(folder.get(), "item.md", "other");
        FAIL();
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_exists);
    }
    // ".." names the parent folder rather than a file in this one; writeNewFileAt checks the name
    // before it creates its temporary file.
    EXPECT_THROW(writeNewFileAt(folder.get(), "..", "other"), fs::filesystem_error);
    EXPECT_EQ(readFile(dir / "moved/item.md"), "new");
    EXPECT_EQ(names(dir / "moved"), std::set<std::string>{"item.md"});
}

TEST(AtomicFile, AbandonedFileLeavesTheTargetAndNoTemporary) {
    TempDir dir;
    writeFile(dir / "item.md", "old");
    {
        // The scope ends without a commit, so the destructor has to remove the temporary file.
        AtomicFile file(dir / "item.md");
        file.write("half of it");
        EXPECT_EQ(names(dir.path()).size(), 2u) << "the temporary lies beside the target";
    }
    EXPECT_EQ(readFile(dir / "item.md"), "old");
    EXPECT_EQ(names(dir.path()), std::set<std::string>{"item.md"});
}

// A real short write: the file-size limit stops the temporary file part-way,
// as a full disk would.
TEST(AtomicFile, FailedWriteLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    writeFile(dir / "item.md", "old");
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // SIGXFSZ would by default end the process; ignored, it lets write fail with EFBIG, which is
    // errc::file_too_large.
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    // Only the soft limit is lowered, so it can be raised again. Of the 5000 bytes the first write
    // takes 1000, and writeAll's next try with the remaining 4000 fails.
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool threw = false;
    try {
        AtomicFile file(dir / "item.md");
        file.write(std::string(5000, 'x'));
        file.commit();
    } catch (const fs::filesystem_error& error) {
        threw = true;
        EXPECT_EQ(error.code(), std::errc::file_too_large);
    }
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_TRUE(threw);
    EXPECT_EQ(readFile(dir / "item.md"), "old");
    EXPECT_EQ(names(dir.path()), std::set<std::string>{"item.md"});
}

TEST(AtomicFile, WritersOfOneFolderDoNotShareATemporary) {
    TempDir dir;
    // Takes the first-choice name, so all three files below fall through to random ones, and
    // O_EXCL keeps them from opening this file.
    writeFile(dir / ".tessaline-tmp", "left by a crash");
    {
        AtomicFile a(dir / "a.md");
        AtomicFile b(dir / "b.md");
        // Never committed: c.md must not appear, and its temporary file goes with the scope.
        AtomicFile c(dir / "c.md");
        a.write("A");
        b.write("B");
        c.write("C");
        b.commit();
        a.commit();
    }
    EXPECT_EQ(readFile(dir / "a.md"), "A");
    EXPECT_EQ(readFile(dir / "b.md"), "B");
    EXPECT_EQ(readFile(dir / ".tessaline-tmp"), "left by a crash");
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{".tessaline-tmp", "a.md", "b.md"}));
}

TEST(AtomicFile, NewFileTakesTheModeOfAnyNewFile) {
    TempDir dir;
    for (mode_t mask : {mode_t(022), mode_t(077)}) {
        // The mask counts when the constructor creates the file, so it is put back straight after;
        // the rename at commit keeps the mode. 022 gives 0644 and 077 gives 0600.
        mode_t previous = ::umask(mask);
        fs::path target = dir / ("mode-" + std::to_string(mask));
        AtomicFile file(target);
        ::umask(previous);
        file.commit();
        EXPECT_EQ(static_cast<mode_t>(fs::status(target).permissions()), 0666 & ~mask);
    }
}

// With and without a file system that exchanges names: the replaced bytes come
// back, a missing target gives nothing, and a link at the target is replaced
// itself while the file it points to is neither read nor touched.
TEST(AtomicFile, CommitReturningReplacedHandsBackWhatItReplaced) {
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "without exchange" : "with exchange");
        // When refused, exchangeNames reports EINVAL and the commit reads the target, then renames
        // over it.
        refuseExchangeForTesting(refused);
        TempDir dir;
        const fs::path target = dir / "item.md";
        writeFile(target, "saved by somebody");
        for (Durability durability : {Durability::atomic, Durability::flushed}) {
            AtomicFile file(target, durability);
            file.write("new");
            EXPECT_EQ(file.commitReturningReplaced(kAnySize), "saved by somebody");
            EXPECT_EQ(readFile(target), "new");
            EXPECT_EQ(names(dir.path()), std::set<std::string>{"item.md"});
            writeFile(target, "saved by somebody");
        }

        const fs::path missing = dir / "missing.md";
        AtomicFile created(missing);
        created.write("first");
        EXPECT_EQ(created.commitReturningReplaced(kAnySize), std::nullopt);
        EXPECT_EQ(readFile(missing), "first");

        const fs::path outside = dir / "outside.txt";
        writeFile(outside, "not ours");
        const fs::path link = dir / "link.md";
        // The look at the target uses lstat, so a link is no regular file and takes the path of a
        // plain commit, whose rename replaces the link.
        fs::create_symlink(outside, link);
        AtomicFile overLink(link);
        overLink.write("ours");
        EXPECT_EQ(overLink.commitReturningReplaced(kAnySize), std::nullopt);
        EXPECT_FALSE(fs::is_symlink(link));
        EXPECT_EQ(readFile(link), "ours");
        EXPECT_EQ(readFile(outside), "not ours");
        EXPECT_EQ(names(dir.path()),
                  (std::set<std::string>{"item.md", "missing.md", "outside.txt", "link.md"}));

        // Too large to hand back: it keeps its name and nothing is written.
        writeFile(target, "eleven byte");
        AtomicFile overLarge(target);
        overLarge.write("new");
        // 11 bytes against a limit of 10. With the exchange the old file has already left its name
        // and must be swapped back; without it the read fails before the rename.
        EXPECT_THROW(overLarge.commitReturningReplaced(10), FileTooLargeError);
        EXPECT_EQ(readFile(target), "eleven byte");
        EXPECT_EQ(names(dir.path()),
                  (std::set<std::string>{"item.md", "missing.md", "outside.txt", "link.md"}));
    }
    refuseExchangeForTesting(false);
}

// With and without a file system that exchanges names, the new bytes take
// the name only from a regular file holding exactly the expected ones;
// anything else keeps the name as it was, and no temporary file is left.
TEST(AtomicFile, CommitIfHoldingReplacesOnlyTheExpectedBytes) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& target, const fs::path& outside)> setUp;
        bool replaced;
    };
    // "read more" begins with the expected bytes, so comparing only a prefix would wrongly replace
    // it. A missing target makes the exchange fail with ENOENT, which leads to the same read as on
    // a file system without it.
    const std::vector<Case> cases{
        {"holding them", [](const fs::path& t, const fs::path&) { writeFile(t, "read"); }, true},
        {"saved since", [](const fs::path& t, const fs::path&) { writeFile(t, "saved"); }, false},
        {"grown since", [](const fs::path& t, const fs::path&) { writeFile(t, "read more"); },
         false},
        {"emptied since", [](const fs::path& t, const fs::path&) { writeFile(t, ""); }, false},
        {"gone", [](const fs::path&, const fs::path&) {}, false},
        {"a folder", [](const fs::path& t, const fs::path&) { fs::create_directory(t); }, false},
        {"a link to them",
         [](const fs::path& t, const fs::path& outside) {
             writeFile(outside, "read");
             fs::create_symlink(outside, t);
         },
         false},
    };
    auto state = [](const fs::path& folder) {
        std::map<std::string, std::string> entries;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const fs::path& p = entry.path();
            // Links are tested first, as is_directory and readFile would follow them.
            entries[p.filename().string()] = fs::is_symlink(p)     ? "link"
                                             : fs::is_directory(p) ? "folder"
                                                                   : readFile(p);
        }
        return entries;
    };
    for (bool refused : {false, true}) {
        refuseExchangeForTesting(refused);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + (refused ? ", without exchange" : ", with exchange"));
            TempDir dir;
            const fs::path target = dir / "item.md";
            c.setUp(target, dir / "outside.txt");
            // Taken before the AtomicFile exists, so a temporary file left behind would show as a
            // difference, as would a change to outside.txt.
            auto expected = state(dir.path());
            if (c.replaced)
                expected["item.md"] = "new";
            AtomicFile file(target);
            file.write("new");
            EXPECT_EQ(file.commitIfHolding("read"), c.replaced);
            EXPECT_EQ(state(dir.path()), expected);
        }
    }
    refuseExchangeForTesting(false);
}

}  // namespace
}  // namespace tessaline::platform
