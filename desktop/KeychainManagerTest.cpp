// Runs under testing/with-keyring: a throwaway keyring on a private bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "desktop/KeychainManager.h"
#include "testing/main/ScopedVariable.h"
#include "testing/main/TempDir.h"
#include "testing/support/FileOwnerTesting.h"
#include "testing/support/SecretServiceTesting.h"

namespace tessaline::desktop {
namespace {

using ::testing::ElementsAre;
using Outcome = platform::SecretLookup::Outcome;

constexpr const char* kAccount = "tessaline-refresh-token";

class KeychainManagerTest : public ::testing::Test {
  protected:
    std::shared_ptr<platform::CaptureLogSink> lines = std::make_shared<platform::CaptureLogSink>();
    KeychainManager keychain{"com.example.keychain-test",
                             platform::Logger().to(lines, {.prefix = "[KeychainManager] "})};
    std::filesystem::path legacy = KeychainManager::legacyTokenFile(kAccount);

    void writeLegacy(const std::string& token) { testsupport::writeFile(legacy, token); }
    // The token read, nothing when none is stored; a read that got no answer
    // fails the test.
    std::optional<std::string> read() {
        platform::SecretLookup found = keychain.retrieveToken(kAccount);
        EXPECT_NE(found.outcome, Outcome::unanswered);
        return found.isFound() ? std::optional(found.secret) : std::nullopt;
    }
};

TEST_F(KeychainManagerTest, SavesReplacesAndDeletes) {
    EXPECT_EQ(read(), std::nullopt);
    keychain.saveToken("first", kAccount);
    keychain.saveToken("second", kAccount);
    EXPECT_EQ(read(), "second");
    keychain.deleteToken(kAccount);
    EXPECT_EQ(read(), std::nullopt);
    EXPECT_TRUE(lines->lines().empty());
}

TEST_F(KeychainManagerTest, TakesOverALegacyFileOnce) {
    writeLegacy("legacy-token\n");
    EXPECT_EQ(read(), "legacy-token\n");
    EXPECT_FALSE(std::filesystem::exists(legacy));
    EXPECT_TRUE(std::filesystem::exists(legacy.parent_path()));
    EXPECT_EQ(read(), "legacy-token\n");
    EXPECT_THAT(lines->lines(),
                ElementsAre("[KeychainManager] Migrated token from file to Keychain for account: "
                            "tessaline-refresh-token"));

    writeLegacy("an older copy");
    keychain.saveToken("newer", kAccount);
    EXPECT_FALSE(std::filesystem::exists(legacy));
    EXPECT_EQ(read(), "newer");

    writeLegacy("\xff\xfe not text");
    keychain.deleteToken(kAccount);
    EXPECT_FALSE(std::filesystem::exists(legacy));
    writeLegacy("\xff\xfe not text");
    EXPECT_EQ(read(), std::nullopt);

    std::filesystem::remove(legacy);
    std::filesystem::create_directory(legacy);
    EXPECT_EQ(read(), std::nullopt);
}

// Only a file an earlier version of the program could have written is taken
// for a token: a link to another private file of the member's must not have
// its bytes sent as a token, nor may a token of another account dropped there
// by whatever writes in the workspace. What is ignored is said once per read
// and left where it is, also by a later save or deletion.
TEST_F(KeychainManagerTest, IgnoresAndKeepsALegacyFileItCannotTrust) {
    namespace fs = std::filesystem;
    const fs::path home = legacy.parent_path().parent_path().parent_path();
    const fs::path secret = home / ".ssh" / "id_token";
    struct Case {
        const char* name;
        std::function<void()> place;
        std::string reason;
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"link to a private file", [&] { fs::create_symlink(secret, legacy); },
         "is a symbolic link"},
        {"dangling link", [&] { fs::create_symlink(home / "absent", legacy); },
         "is a symbolic link"},
        {"hard link to a private file", [&] { fs::create_hard_link(secret, legacy); },
         "has another name (a hard link)"},
        {"folder", [&] { fs::create_directory(legacy); }, "is not a regular file"},
        {"writable by others",
         [&] {
             writeLegacy("attacker-token");
             fs::permissions(legacy, fs::perms::group_write, fs::perm_options::add);
         },
         "is writable by other users"},
        {"too large for a token", [&] { writeLegacy(std::string(16 * 1024 + 1, 'x')); },
         "is not of a token's size (16385 bytes)"},
        {"empty", [&] { writeLegacy(""); }, "is not of a token's size (0 bytes)"},
        {"folder that is a link",
         [&] {
             fs::remove_all(legacy.parent_path());
             fs::create_symlink(secret.parent_path(), legacy.parent_path());
             fs::copy_file(secret, secret.parent_path() / kAccount);
         },
         "lies in a folder that is a symbolic link or no folder"},
        {"another user's file",
         [&] {
             writeLegacy("attacker-token");
             ASSERT_EQ(::chown(legacy.c_str(), 65534, 65534), 0);
         },
         "belongs to another user", true},
        {"folder of another user",
         [&] {
             writeLegacy("attacker-token");
             ASSERT_EQ(::chown(legacy.parent_path().c_str(), 65534, 65534), 0);
             ASSERT_EQ(::chown(legacy.c_str(), 65534, 65534), 0);
         },
         "lies in a folder of another user", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0)
            continue;  // only root can give a file away
        fs::remove_all(legacy.parent_path());
        fs::remove_all(secret.parent_path());
        fs::create_directories(legacy.parent_path());
        testsupport::writeFile(secret, "private-bytes");
        c.place();
        const fs::file_type placed = fs::symlink_status(legacy).type();
        lines->clear();

        EXPECT_EQ(read(), std::nullopt);
        EXPECT_THAT(lines->lines(), ElementsAre("[KeychainManager] Ignored the token file " +
                                                legacy.string() + ": it " + c.reason));
        keychain.saveToken("signed in again", kAccount);
        EXPECT_EQ(read(), "signed in again");
        keychain.deleteToken(kAccount);
        EXPECT_EQ(fs::symlink_status(legacy).type(), placed);
        EXPECT_EQ(testsupport::readFile(secret), "private-bytes");
    }
    fs::remove_all(legacy.parent_path());
}

// On a file system that reports every entry under one owner of its own (a
// share that maps user ids, a mount with another uid=), the workspace, the
// tokens' folder and the file an earlier version wrote there all report that
// owner: the token is taken over as ever.
TEST_F(KeychainManagerTest, TakesOverALegacyFileOfTheOwnerItsFoldersReport) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file away";
    writeLegacy("legacy-token");
    const fs::path workspace = legacy.parent_path().parent_path();
    for (const fs::path& entry : {workspace, legacy.parent_path(), legacy})
        ASSERT_EQ(::chown(entry.c_str(), testsupport::kMappedOwner, 0), 0);

    EXPECT_EQ(read(), "legacy-token");
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_THAT(lines->lines(),
                ElementsAre("[KeychainManager] Migrated token from file to Keychain for account: "
                            "tessaline-refresh-token"));
    keychain.deleteToken(kAccount);
    fs::remove_all(legacy.parent_path());
    ASSERT_EQ(::chown(workspace.c_str(), ::geteuid(), ::getegid()), 0);
}

// A secret service that does not answer in time may hold the token: the read
// says so (the caller tries again later) rather than "nothing stored". A
// legacy file is then the token to use, moved only once the service answers.
TEST_F(KeychainManagerTest, ASecretServiceThatDoesNotAnswerInTimeIsNoEmptyOne) {
    keychain.saveToken("stored", kAccount);
    {
        platform::testing::SecretServicePause pause;
        EXPECT_EQ(keychain.retrieveToken(kAccount).outcome, Outcome::unanswered);
        writeLegacy("from the file");
        platform::SecretLookup fromFile = keychain.retrieveToken(kAccount);
        EXPECT_EQ(fromFile.outcome, Outcome::found);
        EXPECT_EQ(fromFile.secret, "from the file");
        EXPECT_TRUE(std::filesystem::exists(legacy));
    }
    EXPECT_EQ(read(), "stored");
    EXPECT_THAT(lines->lines(),
                ElementsAre("[KeychainManager] \u26a0\ufe0f Keychain did not answer in time for "
                            "account: tessaline-refresh-token"));
    keychain.deleteToken(kAccount);
}

TEST_F(KeychainManagerTest, WithoutASecretServiceTheFileStaysTheLastingCopy) {
    // A fresh process that never reached the test's private bus.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessaline-bus", 1);
            auto captured = std::make_shared<platform::CaptureLogSink>();
            KeychainManager store(
                "com.example.keychain-test",
                platform::Logger().to(captured, {.prefix = "[KeychainManager] "}));
            std::filesystem::path file = KeychainManager::legacyTokenFile(kAccount);
            testsupport::writeFile(file, "from the file");
            store.saveToken("only in memory", kAccount);
            bool kept = std::filesystem::exists(file);
            platform::SecretLookup read = store.retrieveToken(kAccount);
            bool stillKept = std::filesystem::exists(file);
            store.deleteToken("tessaline-access-token");
            for (const auto& line : captured->lines())
                std::fprintf(stderr, "line: %s\n", line.c_str());
            std::fprintf(stderr, "kept=%d read=%s stillKept=%d\n", kept,
                         read.isFound() ? read.secret.c_str() : "-", stillKept);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "line: \\[KeychainManager\\] \u26a0\ufe0f Failed to store token in Keychain for account: "
        "tessaline-refresh-token\nkept=1 read=from the file stillKept=1");
}

// A token is never read from, nor removed at, a path below the folder the
// program was started in, whatever HOME holds.
TEST(KeychainLegacyFile, IsBelowAnAbsoluteHomeWhateverHOMEHolds) {
    for (std::optional<std::string> home :
         {std::optional<std::string>("member/home"), std::optional<std::string>(""),
          std::optional<std::string>("."), std::optional<std::string>()}) {
        SCOPED_TRACE(home.value_or("(unset)"));
        testsupport::ScopedVariable variable("HOME", home);
        const std::filesystem::path file = KeychainManager::legacyTokenFile(kAccount);
        EXPECT_TRUE(file.empty() || file.is_absolute()) << file;
    }
    testsupport::ScopedVariable absolute("HOME", "/srv/member");
    EXPECT_EQ(KeychainManager::legacyTokenFile(kAccount),
              std::filesystem::path("/srv/member/Tessaline/.tokens") / kAccount);
}

}  // namespace
}  // namespace tessaline::desktop
