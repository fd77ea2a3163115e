#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "app/MakeAppState.h"
#include "platform/sqlite/Connection.h"
#include "testing/main/TempDir.h"
#include "testing/support/Builders.h"
#include "testing/support/FileOwnerTesting.h"
#include "testing/time/ManualClock.h"

namespace tessaline::app {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

struct Alerts {
    std::vector<std::pair<std::string, std::string>> shown;
    std::function<void(const std::string&, const std::string&)> hook() {
        return [this](const std::string& title, const std::string& text) {
            shown.emplace_back(title, text);
        };
    }
};

class StoreRecovery : public ::testing::Test {
  protected:
    testsupport::TempDir dir{"recovery"};
    std::filesystem::path db = dir.path() / ".state.db";
    std::shared_ptr<platform::ManualClock> clock =
        std::make_shared<platform::ManualClock>(testsupport::instant("2025-03-01T09:05:07Z"));
    std::shared_ptr<platform::CaptureLogSink> printed =
        std::make_shared<platform::CaptureLogSink>();
    platform::Logger print = platform::Logger().to(printed);
    Alerts alerts;
};

TEST_F(StoreRecovery, AnUnusableDatabaseMovesAsideWithItsCompanionsByteForByte) {
    const std::string garbage(4096, 'x');
    testsupport::writeFile(db, garbage);
    testsupport::writeFile(db.string() + "-wal", "wal bytes");
    testsupport::writeFile(db.string() + "-shm", "shm bytes");

    auto store = openLocalStore(db, clock, print, alerts.hook());
    ASSERT_NE(store, nullptr);
    std::string aside = db.string() + ".corrupt-20250301T090507Z";
    EXPECT_EQ(testsupport::readFile(aside), garbage);
    EXPECT_EQ(testsupport::readFile(aside + "-wal"), "wal bytes");
    EXPECT_EQ(testsupport::readFile(aside + "-shm"), "shm bytes");
    EXPECT_TRUE(alerts.shown.empty());
    auto lines = printed->lines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "[TVX] Moved unusable database aside: " + aside),
        lines.end());
    // The fresh store works.
    store->markDirty("/w/a.md", "created");
    EXPECT_EQ(store->fetchDirtyFiles().size(), 1u);
}

// A link in the store's place, to a database elsewhere or to nothing, is
// itself moved aside: what it leads to is neither created, written, narrowed
// nor moved, and a fresh store takes its place. So is a folder there.
TEST_F(StoreRecovery, ALinkOrFolderInTheStoresPlaceMovesAsideItself) {
    namespace fs = std::filesystem;
    testsupport::TempDir elsewhere("recovery");
    const fs::path outside = elsewhere.path() / "other.db";
    {
        auto other = openLocalStore(outside, clock, print, alerts.hook());
        ASSERT_NE(other, nullptr);
        other->markDirty("/w/theirs.md", "created");
    }
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    const std::string bytes = testsupport::readFile(outside);
    const fs::path absent = elsewhere.path() / "absent.db";
    const std::string aside = db.string() + ".corrupt-20250301T090507Z";

    for (const fs::path& placed : {outside, absent, fs::path()}) {
        SCOPED_TRACE(placed.empty() ? "folder" : placed.string());
        for (const auto& entry : fs::directory_iterator(dir.path()))
            fs::remove_all(entry.path());
        if (placed.empty())
            fs::create_directory(db);
        else
            fs::create_symlink(placed, db);
        const fs::file_type kind = fs::symlink_status(db).type();

        auto store = openLocalStore(db, clock, print, alerts.hook());
        ASSERT_NE(store, nullptr);
        EXPECT_TRUE(alerts.shown.empty());
        EXPECT_EQ(fs::symlink_status(aside).type(), kind);
        if (!placed.empty()) {
            EXPECT_EQ(fs::read_symlink(aside), placed);
        }
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(db)));
        EXPECT_TRUE(store->fetchDirtyFiles().empty());
        store->markDirty("/w/a.md", "created");
        EXPECT_EQ(testsupport::readFile(outside), bytes);
        struct stat status {};
        ASSERT_EQ(::stat(outside.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0644u);
        EXPECT_FALSE(fs::exists(absent));
        EXPECT_FALSE(fs::exists(elsewhere.path() / "other.db-journal"));
    }
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A store of the member's, given away: as a file system that reports every
// file under one owner of its own shows one made before.
void giveAway(const std::filesystem::path& folder, bool withFolder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        ASSERT_EQ(::chown(entry.path().c_str(), testsupport::kMappedOwner, 0), 0);
    if (withFolder) {
        ASSERT_EQ(::chown(folder.c_str(), testsupport::kMappedOwner, 0), 0);
    }
}

// Where the folder and every file report one owner of the file system's (a
// share that maps user ids, a mount with another uid=), the store made before
// opens with what it holds, and a fresh one opens too, start after start.
TEST_F(StoreRecovery, AStoreWhereTheFileSystemReportsTheFoldersOwnerOpens) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can make a file as another user";
    openLocalStore(db, clock, print, alerts.hook())->markDirty("/w/kept.md", "modified");
    giveAway(dir.path(), true);
    testsupport::TempDir fresh("recovery");
    ASSERT_EQ(::chown(fresh.path().c_str(), testsupport::kMappedOwner, 0), 0);
    testsupport::FilesMadeAs madeAs(testsupport::kMappedOwner);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        auto store = openLocalStore(db, clock, print, alerts.hook());
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(store->fetchDirtyFiles().size(), 1u);
        auto other = openLocalStore(fresh / ".state.db", clock, print, alerts.hook());
        ASSERT_NE(other, nullptr);
        other->markDirty("/w/new.md", "created");
    }
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_THAT(namesIn(dir.path()), ElementsAre(".state.db"));
}

// A file system that gives every file the program makes an owner it must
// refuse (one that is neither the member nor the folder's) refuses a fresh
// store as much as the one there: nothing is moved aside, at this start or
// any later one, and the alert says what the file system does.
TEST_F(StoreRecovery, AFileSystemThatGivesNewFilesAnotherOwnerMovesNothingAside) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can make a file as another user";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    testsupport::TempDir empty("recovery");
    ASSERT_EQ(::chmod(empty.path().c_str(), 0777), 0);
    openLocalStore(db, clock, print, alerts.hook())->markDirty("/w/kept.md", "modified");
    giveAway(dir.path(), false);
    const std::string bytes = testsupport::readFile(db);
    const std::string member = std::to_string(::geteuid());
    auto expected = [&](const std::filesystem::path& folder) {
        return "Tessaline cannot keep its local database in " + folder.string() +
               ": the file system there reports the files Tessaline makes as owned by user "
               "4242, not by you (user " +
               member +
               "), and Tessaline does not use a private file that belongs to another user. "
               "Nothing was moved aside or deleted.\n\nKeep the Tessaline folder on a disk "
               "that reports your files as yours, or mount this one with your user id (uid=" +
               member + ").";
    };

    testsupport::FilesMadeAs madeAs(testsupport::kMappedOwner);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        alerts.shown.clear();
        EXPECT_EQ(openLocalStore(db, clock, print, alerts.hook()), nullptr);
        EXPECT_EQ(openLocalStore(empty / ".state.db", clock, print, alerts.hook()), nullptr);
        EXPECT_THAT(alerts.shown, ElementsAre(Pair("Database Error", expected(dir.path())),
                                              Pair("Database Error", expected(empty.path()))));
        EXPECT_TRUE(testsupport::readFile(db) == bytes) << "the store's bytes changed";
        EXPECT_THAT(namesIn(dir.path()), ElementsAre(".state.db"));
        EXPECT_THAT(namesIn(empty.path()), ElementsAre(".state.db"));
    }
}

// Another user's store in a folder of the member's was planted there: it is
// moved aside once, and the fresh store, the member's own, stays.
TEST_F(StoreRecovery, AnotherUsersStoreInTheMembersFolderMovesAsideOnce) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file away";
    openLocalStore(db, clock, print, alerts.hook())->markDirty("/w/theirs.md", "modified");
    giveAway(dir.path(), false);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        auto store = openLocalStore(db, clock, print, alerts.hook());
        ASSERT_NE(store, nullptr);
        EXPECT_TRUE(store->fetchDirtyFiles().empty());
    }
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_THAT(namesIn(dir.path()),
                ElementsAre(".state.db", ".state.db.corrupt-20250301T090507Z"));
}

TEST_F(StoreRecovery, ALockedDatabaseTouchesNoFileAndAlertsOnce) {
    {
        auto store = openLocalStore(db, clock, print, alerts.hook());
        ASSERT_NE(store, nullptr);
        store->markDirty("/w/keep.md", "modified");
    }
    platform::Connection other(db.string(), platform::OpenMode::readWrite, std::chrono::seconds{1});
    other.executeScript("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;");
    auto before = testsupport::readFile(db);
    printed->clear();

    auto store = openLocalStore(db, clock, print, alerts.hook());
    EXPECT_EQ(store, nullptr);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].first, "Database Error");
    EXPECT_EQ(alerts.shown[0].second.rfind("Tessaline could not open its local database. Please "
                                           "restart the app or contact support.\n\nError: ",
                                           0),
              0u);
    EXPECT_EQ(testsupport::readFile(db), before);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find("corrupt"), std::string::npos);
    auto lines = printed->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("[TVX] FATAL: Cannot recover local database: ", 0), 0u);

    other.executeScript("COMMIT;");
}

}  // namespace
}  // namespace tessaline::app
