#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/MakeAppState.h"
#include "platform/sqlite/Connection.h"
#include "testing/main/TempDir.h"
#include "testing/support/Builders.h"
#include "testing/time/ManualClock.h"

namespace tessaline::app {
namespace {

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
