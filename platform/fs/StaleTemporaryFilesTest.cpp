/*
 * Checks which files the sweep removes, by name, type, age and place, and that it recognises the
 * names a real AtomicFile produces. Ages are set by moving modification times back, so the tests
 * need not wait. Expectations are compared both with what is left on disk and with the list of
 * paths the sweep returns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "platform/fs/AtomicFile.h"
#include "platform/fs/StaleTemporaryFiles.h"
#include "testing/main/TempDir.h"

namespace tessaline::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Both the real age and the sweep's cutoff come from the same file clock, so the two can be
// compared directly.
void setAge(const fs::path& path, std::chrono::seconds age) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

TEST(StaleTemporaryFiles, RemovesOnlyOldTemporaryFilesBelowTheRoot) {
    TempDir dir;
    fs::path root = dir / "workspace";
    fs::path outside = dir / "outside";
    // The last field is the expected outcome. The ages of 11 and 9 minutes lie on either side of
    // the default minimum of 10 minutes.
    struct Case {
        fs::path path;
        std::chrono::seconds age;
        bool removed;
    } cases[] = {
        {root / ".tessaline-tmp", 11min, true},
        {root / "unit/Growth/tasks/.tessaline-tmp-0123456789abcdef", 1h, true},
        {root / ".quarantine/.tessaline-tmp", 11min, true},
        {root / "unit/Growth/tasks/attachments/x/.tessaline-tmp-ffffffffffffffff", 24h, true},
        // A write in flight, perhaps another process's.
        {root / "unit/.tessaline-tmp", 9min, false},
        {root / ".tessaline-tmp-00000000000000aa", 30s, false},
        // Names that only look alike: the member's own files.
        {root / ".tessaline-tmp-notes", 1h, false},
        {root / ".tessaline-tmp-0123456789ABCDEF", 1h, false},
        {root / ".tessaline-tmp-0123456789abcdef0", 1h, false},
        {root / "tessaline-tmp", 1h, false},
        {root / "task.md", 1h, false},
        {outside / ".tessaline-tmp", 1h, false},
    };
    for (const Case& c : cases) {
        writeFile(c.path, "bytes");
        setAge(c.path, c.age);
    }
    // Links are never followed out of the root, nor removed themselves.
    fs::create_directory_symlink(outside, root / "linked");
    // This link has a temporary file's name and leads to a file an hour old, so neither name nor
    // age would spare it; its type has to.
    fs::create_symlink(outside / ".tessaline-tmp", root / "unit/Growth/.tessaline-tmp");
    // A folder with the name is not a temporary file.
    fs::create_directories(root / "old/.tessaline-tmp");
    // Made old as well, so that its age is not what keeps the folder.
    setAge(root / "old/.tessaline-tmp", 1h);

    std::vector<fs::path> removed = removeStaleTemporaryFiles(root);

    for (const Case& c : cases) {
        EXPECT_EQ(!fs::exists(c.path), c.removed) << c.path;
        // A removed path must be reported exactly once, a kept one not at all.
        EXPECT_EQ(std::count(removed.begin(), removed.end(), c.path), c.removed ? 1 : 0) << c.path;
    }
    // Four rows are marked as removed; the total also rules out reports of entries that are not in
    // the table.
    EXPECT_EQ(removed.size(), 4u);
    EXPECT_TRUE(fs::is_symlink(root / "unit/Growth/.tessaline-tmp"));
    EXPECT_TRUE(fs::is_directory(root / "old/.tessaline-tmp"));
}

TEST(StaleTemporaryFiles, RecognisesWhatAtomicFileLeavesBehind) {
    TempDir dir;
    fs::path target = dir / "item.md";
    writeFile(target, "committed");
    {
        // Two writers at once: the second cannot take the fixed name.
        AtomicFile first(target);
        // Opened while the first writer still holds its temporary file, so both kinds of name
        // appear side by side.
        AtomicFile second(target);
        first.write("torn");
        std::vector<fs::path> temporaries;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (entry.path() != target)
                temporaries.push_back(entry.path());
        }
        // Stops here if a writer left no temporary file, since the loop below would then prove too
        // little.
        ASSERT_EQ(temporaries.size(), 2u);
        for (const fs::path& temporary : temporaries) {
            EXPECT_TRUE(isAtomicFileTemporaryName(temporary.filename().native())) << temporary;
            setAge(temporary, 11min);
        }
        // The sweep runs while both writers still exist, and neither is committed. Leaving the
        // block must then cope with temporary files that are already gone.
        EXPECT_EQ(removeStaleTemporaryFiles(dir.path()).size(), 2u);
    }
    EXPECT_EQ(readFile(target), "committed");
    // The target is the one entry left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(StaleTemporaryFiles, MissingRootRemovesNothing) {
    TempDir dir;
    EXPECT_TRUE(removeStaleTemporaryFiles(dir / "absent").empty());
}

}  // namespace
}  // namespace tessaline::platform
