#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/fs/PrivateFile.h"
#include "testing/main/TempDir.h"
#include "testing/support/FileOwnerTesting.h"

namespace tessaline::platform {
namespace {

using testsupport::kMappedOwner;

struct stat entry(mode_t type, uid_t owner, nlink_t names = 1) {
    struct stat status {};
    status.st_mode = type | 0600;
    status.st_uid = owner;
    status.st_nlink = names;
    return status;
}

// Another user's file is refused unless its own folder reports that owner
// too, as a file system that maps every entry to one owner does; a link, no
// regular file and a second name are refused whoever owns them.
TEST(PrivateFile, AnEntryIsTheMembersWhenItsOwnerIsTheMembersOrItsFolders) {
    const uid_t member = ::geteuid();
    const uid_t other = member + 1;
    const uid_t third = member + 2;
    struct Case {
        const char* name;
        struct stat file;
        uid_t folderOwner;
        std::optional<std::string> problem;
    };
    const Case cases[] = {
        {"the member's file", entry(S_IFREG, member), member, std::nullopt},
        {"the member's file in a mapped folder", entry(S_IFREG, member), other, std::nullopt},
        {"a file of the folder's owner", entry(S_IFREG, other), other, std::nullopt},
        {"another user's file in the member's folder", entry(S_IFREG, other), member,
         "belongs to another user"},
        {"a third user's file in a mapped folder", entry(S_IFREG, third), other,
         "belongs to another user"},
        {"a link of the folder's owner", entry(S_IFLNK, other), other, "is a symbolic link"},
        {"a pipe of the folder's owner", entry(S_IFIFO, other), other, "is not a regular file"},
        {"a folder of the member's", entry(S_IFDIR, member), member, "is not a regular file"},
        {"a second name of the folder's owner", entry(S_IFREG, other, 2), other,
         "has another name (a hard link)"},
        {"a second name of the member's", entry(S_IFREG, member, 2), member,
         "has another name (a hard link)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(privateFileProblem(c.file, entry(S_IFDIR, c.folderOwner)), c.problem);
    }
}

// Only a file system that gives the program's own new files an owner the
// rule refuses is said to: one that reports the folder's owner is accepted.
TEST(PrivateFile, TellsAFileSystemThatGivesNewFilesAnotherOwner) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can make a file as another user";
    namespace fs = std::filesystem;
    testsupport::TempDir mine;
    EXPECT_EQ(refusedOwnerOfNewFiles(mine.path()), std::nullopt);

    testsupport::TempDir mapped;
    ASSERT_EQ(::chown(mapped.path().c_str(), kMappedOwner, kMappedOwner), 0);
    testsupport::TempDir squashed;
    ASSERT_EQ(::chmod(squashed.path().c_str(), 0777), 0);
    {
        testsupport::FilesMadeAs madeAs(kMappedOwner);
        EXPECT_EQ(refusedOwnerOfNewFiles(mapped.path()), std::nullopt);
        EXPECT_EQ(refusedOwnerOfNewFiles(squashed.path()), kMappedOwner);
        EXPECT_EQ(refusedOwnerOfNewFiles(squashed.path() / "absent"), std::nullopt);
    }
    for (const fs::path& folder : {mine.path(), mapped.path(), squashed.path()})
        EXPECT_TRUE(fs::is_empty(folder)) << folder;
}

}  // namespace
}  // namespace tessaline::platform
