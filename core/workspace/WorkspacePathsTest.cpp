#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/workspace/WorkspacePaths.h"
#include "testing/main/ScopedVariable.h"
#include "testing/main/TempDir.h"

namespace tessaline::core {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedVariable;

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
    const Case cases[] = {
        {"an absolute HOME", "/srv/member", "/srv/member"},
        {"HOME unset", std::nullopt, account},
        {"HOME empty", "", account},
        {"a relative HOME", "member/home", account},
        {"HOME of a dot", ".", account},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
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
    EXPECT_EQ(files.lock.stem(), files.socket.stem());
    EXPECT_EQ(WorkspacePaths("/home/member/./Tessaline/").instanceFiles().lock, files.lock);
    EXPECT_NE(WorkspacePaths("/home/other/Tessaline").instanceFiles().lock, files.lock);
}

}  // namespace
}  // namespace tessaline::core
