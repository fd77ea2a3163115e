/*
 * Runs walkFolder on real temporary trees with hidden names, links, a FIFO and a lowered
 * descriptor limit. Most tests go through the walk helper, which records entries and errors in a
 * Walked and lets a test's own step decide how the walk continues. Results are compared as sets
 * because the file system chooses the listing order; beyond that, just the order of a folder
 * before its contents is checked. The descriptor test changes a process-wide limit, so it restores
 * it before checking results.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fs/Files.h"
#include "platform/fs/FolderWalk.h"
#include "testing/main/TempDir.h"

namespace tessaline::platform {
namespace {
namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::writeFile;

struct Walked {
    std::vector<std::string> relative;  // in walk order
    std::vector<WalkError> errors;

    // A name that was not met gets the index past the end, so a met name counts as before an unmet
    // one. Check with set() that both are there before relying on this.
    bool before(const std::string& a, const std::string& b) const {
        auto at = [&](const std::string& name) {
            return std::find(relative.begin(), relative.end(), name) - relative.begin();
        };
        return at(a) < at(b);
    }
    // A name visited twice shows once here, while relative keeps both.
    std::set<std::string> set() const { return {relative.begin(), relative.end()}; }
};

Walked walk(const fs::path& root, const std::function<WalkStep(const WalkEntry&)>& step = nullptr) {
    Walked walked;
    walkFolder(
        root,
        [&](const WalkEntry& entry) {
            // Recorded before the step is asked, so an entry answered with skipContents or stop is
            // still in the list.
            walked.relative.emplace_back(entry.relativePath);
            // Checks on each walk that both paths of an entry agree: root "/t" and "sub/b.md" must
            // give "/t/sub/b.md".
            EXPECT_EQ(entry.path, (root / std::string(entry.relativePath)).native());
            return step ? step(entry) : WalkStep::next;
        },
        [&](const WalkError& error) { walked.errors.push_back(error); });
    return walked;
}

TEST(FolderWalk, VisitsVisibleEntriesFolderFirstAndNeverFollowsLinks) {
    TempDir dir;
    TempDir outside;
    writeFile(outside / "secret.md", "not ours");
    writeFile(dir / "a.md", "");
    writeFile(dir / ".hidden.md", "");
    // The file's own name is visible, so its absence from the result shows that the hidden folder
    // was not entered.
    writeFile(dir / ".git" / "config.md", "");
    writeFile(dir / "sub" / "b.md", "");
    writeFile(dir / "sub" / ".c.md", "");
    writeFile(dir / "sub" / "deeper" / "d.md", "");
    // Following this link would add "linked/secret.md" to the set compared below.
    fs::create_directory_symlink(outside.path(), dir / "linked");
    fs::create_symlink(outside / "secret.md", dir / "sub" / "link.md");

    std::vector<std::pair<std::string, fs::file_type>> types;
    Walked walked = walk(dir.path(), [&](const WalkEntry& entry) {
        types.emplace_back(entry.relativePath, entry.type);
        return WalkStep::next;
    });
    EXPECT_EQ(walked.set(), (std::set<std::string>{"a.md", "sub", "sub/b.md", "sub/deeper",
                                                   "sub/deeper/d.md", "linked", "sub/link.md"}));
    EXPECT_TRUE(walked.before("sub", "sub/b.md"));
    EXPECT_TRUE(walked.before("sub/deeper", "sub/deeper/d.md"));
    for (const auto& [name, type] : types) {
        bool isLink = name == "linked" || name == "sub/link.md";
        bool isFolder = name == "sub" || name == "sub/deeper";
        EXPECT_EQ(type, isLink     ? fs::file_type::symlink
                        : isFolder ? fs::file_type::directory
                                   : fs::file_type::regular)
            << name;
    }
    EXPECT_TRUE(walked.errors.empty());
    // A missing root and a root that is a file both throw, unlike failures below the root, which
    // go to onError.
    EXPECT_THROW(walk(dir / "missing"), fs::filesystem_error);
    EXPECT_THROW(walk(dir / "a.md"), fs::filesystem_error);
}

TEST(FolderWalk, SkipsContentsOrStopsWhenAsked) {
    TempDir dir;
    writeFile(dir / "skip" / "inside.md", "");
    writeFile(dir / "keep" / "inside.md", "");
    Walked skipped = walk(dir.path(), [](const WalkEntry& entry) {
        return entry.name == "skip" ? WalkStep::skipContents : WalkStep::next;
    });
    EXPECT_EQ(skipped.set(), (std::set<std::string>{"skip", "keep", "keep/inside.md"}));

    // Which entry comes first is up to the file system, so the count is checked and not the name.
    Walked stopped = walk(dir.path(), [](const WalkEntry&) { return WalkStep::stop; });
    EXPECT_EQ(stopped.relative.size(), 1u);
}

// Reading every "*.md" entry the walk meets, whatever it is, hands over only
// regular files: a FIFO neither blocks the reader nor gives bytes, and a link
// does not lead out of the tree.
TEST(FolderWalk, ReadingEntriesTakesOnlyRegularFiles) {
    TempDir dir;
    TempDir outside;
    writeFile(outside / "secret.md", "not ours");
    writeFile(dir / "item.md", "mine");
    // Opening a FIFO for reading normally waits for a writer, so a reader that did so would hang
    // this test.
    ASSERT_EQ(::mkfifo((dir / "x.md").c_str(), 0600), 0);
    fs::create_symlink(outside / "secret.md", dir / "link.md");
    std::map<std::string, std::optional<std::string>> read;
    walkFolder(dir.path(), [&](const WalkEntry& entry) {
        // data() can serve as a C string because the entry's name is NUL-terminated.
        read[std::string(entry.name)] = readRegularFileAt(entry.folder, entry.name.data());
        return WalkStep::next;
    });
    EXPECT_EQ(read, (std::map<std::string, std::optional<std::string>>{
                        {"item.md", "mine"}, {"x.md", std::nullopt}, {"link.md", std::nullopt}}));
}

// The free descriptors, counted below the limit: a walk holds one per level.
int freeDescriptorsBelow(rlim_t limit) {
    std::set<int> open;
    DIR* dir = ::opendir("/proc/self/fd");
    int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        // Passes over "." and "..", on which std::stoi would throw.
        if (entry->d_name[0] != '.')
            open.insert(std::stoi(entry->d_name));
    }
    // The listing shows the descriptor that reads it; it is closed before returning, so it counts
    // as free.
    open.erase(own);
    ::closedir(dir);
    // Numbers are tested one by one because open ones may leave gaps: with 0, 1 and 4 open and a
    // limit of 6, the free ones are 2, 3 and 5.
    int free = 0;
    for (int fd = 0; fd < static_cast<int>(limit); ++fd)
        free += open.count(fd) == 0 ? 1 : 0;
    return free;
}

// Out of descriptors deep in the tree (a real failure that no permission can
// bypass): the folder that could not be opened is reported and the walk goes
// on with everything else.
TEST(FolderWalk, ReportsAFolderItCannotOpenAndGoesOn) {
    TempDir dir;
    writeFile(dir / "a" / "b" / "c" / "d.md", "");
    writeFile(dir / "e.md", "");
    writeFile(dir / "f" / "g.md", "");
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
    // Three free descriptors: the root, "a" (or "f") and "a/b"; "a/b/c" fails.
    rlim_t limit = 3;
    // With just 0, 1 and 2 open, the free count goes 0, 1, 2, 3 as the limit rises from 3 to 6.
    while (freeDescriptorsBelow(limit) < 3)
        ++limit;
    rlimit small = previous;
    // Lowers the soft limit alone; an unprivileged process may raise that again up to the hard
    // limit, but not a lowered hard limit.
    small.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
    Walked walked = walk(dir.path());
    ::setrlimit(RLIMIT_NOFILE, &previous);

    // "a/b/c" is visited before it is opened, so it is listed although its file "d.md" is not.
    EXPECT_EQ(walked.set(), (std::set<std::string>{"a", "a/b", "a/b/c", "e.md", "f", "f/g.md"}));
    // Must hold before errors[0] is read.
    ASSERT_EQ(walked.errors.size(), 1u);
    EXPECT_EQ(walked.errors[0].path, (dir / "a/b/c").native());
    EXPECT_EQ(walked.errors[0].error, std::errc::too_many_files_open);
}

TEST(FolderWalk, WalkVisibleListsTheSameEntries) {
    TempDir dir;
    writeFile(dir / "a.md", "");
    writeFile(dir / "sub" / "b.md", "");
    writeFile(dir / ".hidden" / "c.md", "");
    std::set<std::string> listed;
    // The root has a trailing "/" here and none in the walk below; the relative names must be
    // equal all the same.
    for (const DirectoryEntry& entry : walkVisible(dir.path() / ""))
        listed.insert(entry.path.lexically_relative(dir.path()).string());
    EXPECT_EQ(listed, walk(dir.path()).set());
}

}  // namespace
}  // namespace tessaline::platform
