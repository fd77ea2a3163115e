/*
 * Checks how workspace paths are derived: the home folder from HOME or the account entry, the
 * names beneath the Tessaline folder, and the lock and socket placed in the folder that
 * XDG_RUNTIME_DIR names. Tests that depend on the environment set the variable through a
 * ScopedVariable and call the path functions while it is in scope. The last test builds real
 * folders, links and files, because a refusal depends on what is found on disk.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/workspace/WorkspacePaths.h"
#include "testing/main/ScopedVariable.h"
#include "testing/main/TempDir.h"

namespace tessaline::core {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedVariable;

// Reads the account's home folder without looking at HOME, so it can serve as the expected
// fallback. A missing entry gives an empty path, which fails the caller's check for an absolute
// one.
fs::path passwordDatabaseHome() {
    const passwd* user = ::getpwuid(::getuid());
    return user != nullptr && user->pw_dir != nullptr ? fs::path(user->pw_dir) : fs::path();
}

TEST(WorkspacePathsTest, TheHomeFolderIsAbsoluteWhateverHOMEHolds) {
    const fs::path account = passwordDatabaseHome();
    ASSERT_TRUE(account.is_absolute()) << "the test needs a password database entry";
    struct Case {
        const char* name;
        std::optional<std::string> home;
        fs::path expected;
    };
    // Only an absolute HOME is taken as it is. A relative one such as "member/home" would mean a
    // different folder for each working directory, so it falls back to the account's folder just
    // like an unset or empty one.
    const Case cases[] = {
        {"an absolute HOME", "/srv/member", "/srv/member"},
        {"HOME unset", std::nullopt, account},
        {"HOME empty", "", account},
        {"a relative HOME", "member/home", account},
        {"HOME of a dot", ".", account},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one pass of the loop, so homeFolder and ofMember below both see this case's
        // HOME.
        ScopedVariable home("HOME", c.home);
        const fs::path folder = WorkspacePaths::homeFolder();
        EXPECT_TRUE(folder.is_absolute());
        EXPECT_EQ(folder, c.expected);
        EXPECT_EQ(WorkspacePaths::ofMember().root(), c.expected / "Tessaline");
    }
}

TEST(WorkspacePathsTest, NamesTheFilesOfTheWorkspace) {
    const WorkspacePaths paths = WorkspacePaths::ofHome("/home/member");
    struct Case {
        fs::path actual;
        fs::path expected;
    };
    // ofHome appends the Tessaline folder itself, while the constructor used in the tests below
    // takes a finished root. The quarantine is derived from an organization's folder, so each
    // organization has its own.
    const Case cases[] = {
        {paths.root(), "/home/member/Tessaline"},
        {paths.store(), "/home/member/Tessaline/.state.db"},
        {paths.log(), "/home/member/Tessaline/.tvx.log"},
        {paths.organization("acme"), "/home/member/Tessaline/acme"},
        {WorkspacePaths::quarantine(paths.organization("acme")),
         "/home/member/Tessaline/acme/.quarantine"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected);
}

TEST(WorkspacePathsTest, TheInstanceFilesLieInTheRuntimeFolderNamedByTheRoot) {
    testsupport::TempDir runtime{"tessaline-runtime"};
    ScopedVariable variable("XDG_RUNTIME_DIR", runtime.path().string());
    const auto files = WorkspacePaths("/home/member/Tessaline").instanceFiles();
    EXPECT_EQ(files.lock.parent_path(), runtime.path());
    EXPECT_EQ(files.socket.parent_path(), runtime.path());
    EXPECT_EQ(files.lock.extension(), ".lock");
    EXPECT_EQ(files.socket.extension(), ".sock");
    // The pair shares one stem and differs only in the extension, so a workspace's lock and socket
    // can be told to belong together.
    EXPECT_EQ(files.lock.stem(), files.socket.stem());
    // The dot component and the trailing slash must not change the name, or two spellings of one
    // workspace would take two different locks. Another root must give another name, or separate
    // workspaces would shut each other out.
    EXPECT_EQ(WorkspacePaths("/home/member/./Tessaline/").instanceFiles().lock, files.lock);
    EXPECT_NE(WorkspacePaths("/home/other/Tessaline").instanceFiles().lock, files.lock);
}

// Whoever can enter the runtime folder can take the lock and the socket
// first and be handed what a second start forwards: a folder that is not
// this user's own, private one is refused with the reason.
TEST(WorkspacePathsTest, TheInstanceFilesAreRefusedInAFolderOthersCanReach) {
    testsupport::TempDir base{"tessaline-runtime"};
    const fs::path priv = base / "private";
    fs::create_directory(priv);
    // Sets the mode outright, because the one create_directory leaves depends on the umask. With
    // 0700 on the target, the link cases can fail only for being links.
    fs::permissions(priv, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory_symlink(priv, base / "link");
    testsupport::writeFile(base / "file", "");
    struct Case {
        const char* name;
        fs::perms mode;
        const char* reason;
    };
    // The mode must equal 0700 exactly: 0755 is refused although others could only read and enter.
    // "link/" is listed because a trailing slash makes the system follow the link. The mode of the
    // link and file rows is not applied, as those entries already exist.
    std::vector<Case> cases{
        {"shared", fs::perms::all, "has mode 0777, not 0700"},
        {"readable",
         fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
             fs::perms::others_read | fs::perms::others_exec,
         "has mode 0755, not 0700"},
        {"group", fs::perms::owner_all | fs::perms::group_all, "has mode 0770, not 0700"},
        {"sticky", fs::perms::all | fs::perms::sticky_bit, "has mode 1777, not 0700"},
        {"link", fs::perms::none, "is a link"},
        {"link/", fs::perms::none, "is a link"},
        {"file", fs::perms::none, "is not a folder"},
    };
    // Only root can give a folder to another user; elsewhere the cases above
    // stand for it.
    if (::geteuid() == 0) {
        const fs::path foreign = base / "foreign";
        fs::create_directory(foreign);
        fs::permissions(foreign, fs::perms::owner_all, fs::perm_options::replace);
        // The folder already has mode 0700, so its owner is the only ground left for refusing it.
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        cases.push_back({"foreign", fs::perms::owner_all, "belongs to another user (uid 65534)"});
    }
    for (const Case& c : cases) {
        const fs::path folder = base / c.name;
        // symlink_status does not follow a final link, so entries prepared above are found and
        // left alone, and only the rows that test a mode create their folder here.
        if (!fs::exists(fs::symlink_status(folder))) {
            fs::create_directory(folder);
            fs::permissions(folder, c.mode, fs::perm_options::replace);
        }
        ScopedVariable variable("XDG_RUNTIME_DIR", folder.string());
        try {
            WorkspacePaths("/home/member/Tessaline").instanceFiles();
            ADD_FAILURE() << c.name << " was taken";
        } catch (const std::exception& error) {
            // The reason is searched for together with a preceding ") ", so the message has to
            // place it right after a closing parenthesis.
            EXPECT_NE(std::string(error.what()).find(") " + std::string(c.reason)),
                      std::string::npos)
                << c.name << ": " << error.what();
        }
    }
}

}  // namespace
}  // namespace tessaline::core
