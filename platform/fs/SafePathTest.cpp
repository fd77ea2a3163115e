/*
 * Exercises the building and opening of paths below a root: joining separate segments or one
 * relative text, opening and making folders through descriptors, and testing containment. The
 * symbolic link cases sit in one helper that returns its failures as strings, so they can run in
 * the test process and again in a forked child whose outcome comes back as an exit code. Tests
 * that touch the disk build their tree in a TempDir, several with an entry outside the root that
 * is checked afterwards for changes. The purely textual tests use roots such as /w/org, which they
 * do not create.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iostream>

#include "platform/fs/Files.h"
#include "platform/fs/SafePath.h"
#include "testing/main/TempDir.h"

namespace tessaline::platform {
namespace {
namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// The last entry is given its length of 3 so that the NUL stays inside the string; built from the
// bare literal it would end at the NUL and be just "a", an ordinary name.
const std::string kBadSegments[] = {
    "", ".", "..", "a/b", "/etc", "/", "../x", "x/..", std::string("a\0b", 3)};

// Tries each bad segment both after an ordinary one and alone, so a check that looks at one
// position alone would not pass.
TEST(SafeJoin, RefusesEveryUnsafeSegmentAndSentinelSurvives) {
    TempDir dir;
    fs::path root = dir / "root";
    fs::create_directories(root);
    writeFile(dir / "sentinel", "keep");
    for (const std::string& segment : kBadSegments) {
        SCOPED_TRACE(segment);
        EXPECT_TRUE(segmentProblem(segment).has_value());
        EXPECT_THROW(safeJoin(root, {"units", segment}), UnsafePathError);
        EXPECT_THROW(safeJoin(root, {segment}), UnsafePathError);
    }
    // The bad segment comes first here: joined as plain text, root/../sentinel would name the file
    // that lies beside the root.
    EXPECT_THROW(safeJoin(root, {"..", "sentinel"}), UnsafePathError);
    EXPECT_EQ(readFile(dir / "sentinel"), "keep");
}

TEST(SafeJoin, JoinsOrdinarySegmentsVerbatim) {
    fs::path root = "/w/org";
    // Spaces and non-ASCII bytes come through unchanged; nothing is escaped or normalised.
    EXPECT_EQ(safeJoin(root, {"units", "café zürich", "T-1 x.md"}),
              fs::path("/w/org/units/café zürich/T-1 x.md"));
    // The trailing slash of the root is not doubled. The dot names are refused as whole segments,
    // so "..." and ".hidden" count as ordinary names.
    EXPECT_EQ(safeJoin("/w/org/", {"a", "...", ".hidden"}), fs::path("/w/org/a/.../.hidden"));
    std::vector<std::string> segments{"a", "b"};
    EXPECT_EQ(safeJoin(root, segments), fs::path("/w/org/a/b"));
    // With no segments the result would be the root itself and not an entry below it, so an empty
    // list is refused, as is an empty root.
    EXPECT_THROW(safeJoin(root, std::span<const std::string>()), UnsafePathError);
    EXPECT_THROW(safeJoin("", {"a"}), UnsafePathError);
    // These roots are relative, not normalised, or "/" itself, and are accepted: the name rules
    // bear on the segments. "..b" and "c.." merely contain dots, so the joined path still lies
    // below the root.
    for (const char* odd : {"/w/../x", "relative/root", "/", "/w/./org/"}) {
        EXPECT_TRUE(isStrictlyBelow(odd, safeJoin(odd, {"a", "..b", "c.."}))) << odd;
    }
}

// The link cases, run once with openat2 and once in a process where the
// kernel lacks it. Returns what came out wrong.
std::vector<std::string> linkCaseFailures(const fs::path& dir) {
    std::vector<std::string> failures;
    // Collects a text instead of asserting: in the forked child, a gtest failure would be recorded
    // in the child's own copy of the test state and be lost to the parent.
    auto expect = [&](bool holds, const std::string& what) {
        if (!holds) {
            failures.push_back(what);
        }
    };
    // Counts nothing but UnsafePathError as a refusal. Another exception passes through to the
    // caller, so a join that fails for some other reason is not mistaken for a refused one.
    auto refused = [](auto&& join) {
        try {
            join();
            return false;
        } catch (const UnsafePathError&) {
            return true;
        }
    };
    fs::path outside = dir / "outside";
    fs::create_directories(outside);
    writeFile(outside / "secret.md", "private");
    fs::path real = dir / "real-root";
    fs::create_directories(real / "units/core/content");
    // The links lead to a sibling of the root: a folder link high up, a file link, and a folder
    // link further down, so checking the first components alone would miss the last one.
    fs::create_symlink(outside, real / "units/linked");
    fs::create_symlink(outside / "secret.md", real / "units/item.md");
    fs::create_symlink(outside, real / "units/core/content/tasks");

    using Segments = std::vector<std::string>;
    // In these lists the link stands before the last entry, where the file join and the folder
    // join must both refuse it.
    for (const Segments& segments : {
             Segments{"units", "linked", "new.md"},     // passes through a folder link
             Segments{"units", "linked", "a", "b.md"},  // and on to entries that do not exist
             Segments{"units", "core", "content", "tasks", "open", "T-1.md"},  // deeper down
         }) {
        expect(refused([&] { safeJoin(real, segments); }), "file through link " + segments[1]);
        expect(refused([&] { safeJoinFolder(real, segments); }),
               "folder through link " + segments[1]);
    }
    // A link as the last entry of a file path is joined: writing replaces the
    // link itself, and reading a regular file does not follow it. As the last
    // entry of a folder path it is refused: the folder would be written into.
    expect(safeJoin(real, {"units", "linked"}) == real / "units/linked", "last entry joined");
    expect(safeJoin(real, {"units", "item.md"}) == real / "units/item.md", "last link joined");
    expect(refused([&] { safeJoinFolder(real, {"units", "linked"}); }), "folder link refused");
    expect(refused([&] {
               safeJoinFolder(real, {"units", "core", "content", "tasks"});
           }),
           "deep folder link refused");
    // The same refusal has to hold when the path arrives as one text and is split first.
    expect(refused([&] { safeJoinRelative(real, "units/linked/secret.md"); }), "relative link");
    // Entries that do not exist yet, and a root that is itself a link, are fine.
    expect(safeJoin(real, {"units", "new", "x.md"}) == real / "units/new/x.md", "missing");
    expect(safeJoinFolder(real, {"units", "core", "content"}) == real / "units/core/content",
           "real folder");
    expect(safeJoinFolder(real, {"units", "new", "deeper"}) == real / "units/new/deeper",
           "missing folder");
    fs::create_symlink(real, dir / "root-link");
    // The result keeps the spelling of the root it was given: root-link stays in the path and is
    // not resolved to real-root.
    expect(safeJoin(dir / "root-link", {"units", "x.md"}) == dir / "root-link/units/x.md",
           "root link");
    expect(safeJoinFolder(dir / "root-link", {"units"}) == dir / "root-link/units",
           "root link folder");
    // Accepting a link as the root does not extend to the links found below it.
    expect(refused([&] {
               safeJoinFolder(dir / "root-link", {"units", "linked"});
           }),
           "link below a linked root");
    return failures;
}

TEST(SafeJoin, RefusesPathsThroughSymbolicLinksBelowTheRoot) {
    TempDir dir;
    // Comparing with an empty list makes gtest print the collected texts when a case fails.
    EXPECT_EQ(linkCaseFailures(dir.path()), std::vector<std::string>());
    fs::path real = dir / "real-root";
    // item.md is still the link to outside/secret.md here, so reading it yields nothing rather
    // than the private text.
    EXPECT_EQ(readRegularFile(real / "units/item.md"), std::nullopt);
    // The write puts a regular file in the link's place; had it followed the link, secret.md would
    // now read "replaced".
    writeFileAtomically(real / "units/item.md", "replaced");
    EXPECT_FALSE(fs::is_symlink(real / "units/item.md"));
    EXPECT_EQ(readFile(dir / "outside/secret.md"), "private");
}

// Kernels before 5.6 have no openat2; the links are then found one lstat at
// a time. A child process with a seccomp filter that answers openat2 with
// ENOSYS stands in for such a kernel.
TEST(SafeJoin, RefusesTheSameLinksWithoutOpenat2) {
    TempDir dir;
    // Kept apart from 0 (the cases held) and 1 (a case failed), so the parent can tell a missing
    // filter from a real failure.
    constexpr int kNoSeccomp = 99;
    // The TempDir exists before the fork, so both processes use the same path and the parent can
    // inspect what the child did. The child leaves through _exit, which runs neither destructors
    // nor gtest's own shutdown.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Loads the system call number and compares it with openat2. Jump offsets count from the
        // next instruction: on a match 0 falls through to the ENOSYS answer, otherwise 1 skips it
        // and reaches the allow.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // The no-new-privileges flag has to come first, since an unprivileged process may not
        // install a filter without it. An installed filter cannot be taken off again, hence the
        // separate process.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            ::_exit(kNoSeccomp);
        }
        // Confirms that ENOSYS is what callers now get. A size of 0 is not valid for openat2, so a
        // kernel that did handle the call would report a different error.
        if (::syscall(SYS_openat2, AT_FDCWD, "/", nullptr, 0) != -1 || errno != ENOSYS) {
            ::_exit(kNoSeccomp);
        }
        std::vector<std::string> failures;
        // An exception that left this block would unwind into gtest, and the child would carry on
        // as a second test process. It becomes a failure text instead.
        try {
            failures = linkCaseFailures(dir.path());
        } catch (const std::exception& error) {
            failures.push_back(error.what());
        }
        for (const auto& failure : failures) {
            std::cerr << "without openat2: " << failure << std::endl;
        }
        ::_exit(failures.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code, so this is checked before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoSeccomp) {
        GTEST_SKIP() << "seccomp filters are not available here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readFile(dir / "outside/secret.md"), "private");
}

// FAIL() follows the call because returning normally would also be wrong. The catch names the base
// class, which shows that callers handling filesystem_error also receive an unsafe path.
TEST(SafeJoin, ErrorIsAFileSystemErrorNamingTheSegment) {
    try {
        safeJoin("/w", {"ok", "../../etc"});
        FAIL();
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::invalid_argument);
        EXPECT_NE(std::string(error.what()).find("../../etc"), std::string::npos);
    }
}

// With inodeAt, compares an open descriptor to a directory entry by identity instead of by path.
// Inode numbers are unique within one filesystem, which is enough inside one TempDir.
ino_t inodeOf(int fd) {
    struct stat info {};
    EXPECT_EQ(::fstat(fd, &info), 0);
    return info.st_ino;
}

// Uses lstat, so a link at the path would give its own inode and not match the folder it leads to.
ino_t inodeAt(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// A folder that moves after it was opened (a renamed space's) is where the
// folders below it are made: its old path is never made again.
TEST(OpenFolderBelow, FoldersAreMadeInTheFolderAsFoundWhereverItMoved) {
    TempDir dir;
    fs::create_directories(dir / "org/units/team");
    const std::vector<std::string> space{"org", "units", "team"};
    const std::vector<std::string> below{"content", "tasks", "open"};
    FileDescriptor found = openFolderBelow(dir.path(), space);
    // The descriptor was opened before the rename and goes on referring to the same folder under
    // its new name.
    fs::rename(dir / "org/units/team", dir / "org/units/renamed");
    for (int call = 0; call < 2; ++call) {  // the second finds every folder made
        // The path passed here is the old one, yet the folders must appear under "renamed": the
        // descriptor decides where they are made.
        FileDescriptor made = makeFoldersBelow(found, dir / "org/units/team", below);
        EXPECT_EQ(inodeOf(made.get()), inodeAt(dir / "org/units/renamed/content/tasks/open"));
    }
    EXPECT_FALSE(fs::exists(dir / "org/units/team"));
    try {
        // A fresh open looks the names up again, and the old one no longer exists.
        openFolderBelow(dir.path(), space);
        FAIL();
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
}

TEST(OpenFolderBelow, RefusesLinksBadNamesAndFilesOnTheWay) {
    TempDir dir;
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "root/space");
    fs::create_directory_symlink(dir / "outside", dir / "root/linked");
    const fs::path space = dir / "root/space";
    FileDescriptor spaceFd = openFolderBelow(dir / "root", std::vector<std::string>{"space"});
    // The root itself may be a link: the member chose it.
    fs::create_directory_symlink(dir / "root", dir / "chosen");
    EXPECT_TRUE(openFolderBelow(dir / "chosen", std::vector<std::string>{"space"}));

    // Unlike the last entry of a file path, a link as the last folder is refused.
    EXPECT_THROW(openFolderBelow(dir / "root", std::vector<std::string>{"linked"}),
                 UnsafePathError);
    EXPECT_THROW(openFolderBelow(dir / "root", std::vector<std::string>{"linked", "x"}),
                 UnsafePathError);
    EXPECT_THROW(openFolderBelow(dir / "root", std::vector<std::string>{".."}), UnsafePathError);

    fs::create_directory_symlink(dir / "outside", space / "content");
    // A call that follows this link would report a missing entry; the table below expects the
    // error for a link instead.
    fs::create_symlink(dir / "outside/missing", space / "dangling");
    writeFile(space / "file", "kept");
    // A link or a bad name gives invalid_argument, while a regular file in the way gives
    // not_a_directory. In the last row the bad name comes after a folder that does not exist yet.
    const std::vector<std::pair<std::vector<std::string>, std::errc>> cases{
        {{"content", "tasks"}, std::errc::invalid_argument},
        {{"dangling"}, std::errc::invalid_argument},
        {{"file", "tasks"}, std::errc::not_a_directory},
        {{"fresh", ".."}, std::errc::invalid_argument},
    };
    for (const auto& [names, error] : cases) {
        SCOPED_TRACE(names.front());
        try {
            makeFoldersBelow(spaceFd, space, names);
            FAIL();
        } catch (const fs::filesystem_error& caught) {
            EXPECT_EQ(caught.code(), error) << caught.what();
        }
    }
    // A folder made through the "content" link would have shown up here.
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    EXPECT_EQ(readFile(space / "file"), "kept");
}

// Empty pieces are refused, not collapsed: "a//b" splits into "a", "" and "b", and "a/" ends in an
// empty piece.
TEST(SafeJoinRelative, SplitsAtSeparatorsAndRefusesTraversal) {
    fs::path root = "/w";
    EXPECT_EQ(safeJoinRelative(root, "units/a/content/tasks/open/r.md"),
              fs::path("/w/units/a/content/tasks/open/r.md"));
    for (const char* bad :
         {"", "/etc/passwd", "../x", "a/../../x", "a//b", "a/./b", "a/", "..", "a/.."}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(safeJoinRelative(root, bad), UnsafePathError);
    }
}

TEST(PathContainment, StrictlyBelowAndRelativeText) {
    struct Case {
        const char* root;
        const char* path;
        std::optional<std::string> relative;
    };
    // "/w/organisation" begins with the text "/w/org", so a plain prefix comparison would accept
    // it. In "/w/org/a/../../org/b" the dots lead up to /w and back into org, which leaves "b"
    // below the root.
    const Case cases[] = {
        {"/w/org", "/w/org/units/a.md", "units/a.md"},
        {"/w/org/", "/w/org/units/a.md", "units/a.md"},
        {"/w/org", "/w/org", std::nullopt},
        {"/w/org", "/w/org/", std::nullopt},
        {"/w/org", "/w/organisation/a.md", std::nullopt},
        {"/w/org", "/w/org/../x", std::nullopt},
        {"/w/org", "/w/org/a/../../org/b", "b"},
        {"/w/org", "/elsewhere/w/org/a", std::nullopt},
        {"/w/org", "w/org/a", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " " + c.path);
        EXPECT_EQ(relativeBelow(c.root, c.path), c.relative);
        EXPECT_EQ(isStrictlyBelow(c.root, c.path), c.relative.has_value());
    }
}

}  // namespace
}  // namespace tessaline::platform
