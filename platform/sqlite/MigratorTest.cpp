/*
 * Runs Migrator against file and memory databases: repeated runs, a failing migration, foreign
 * keys, and two connections racing on one file. The migrations either log their names or create
 * tables without IF NOT EXISTS, so a second run would show as an extra entry or an SQL error. The
 * results are read back through appliedIdentifiers and the schema itself.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "platform/sqlite/DatabaseError.h"
#include "platform/sqlite/Migrator.h"
#include "testing/main/TempDir.h"

namespace tessaline::platform {
namespace {

// Takes its argument by value to sort a copy; the applied list comes back in no promised order.
std::vector<std::string> sorted(std::vector<std::string> values) {
    std::sort(values.begin(), values.end());
    return values;
}

TEST(MigratorTest, AppliesEachMigrationOnceInOrder) {
    testsupport::TempDir dir;
    std::vector<std::string> ran;
    Migrator migrator;
    migrator.registerMigration("v1", [&](Connection& c) {
        ran.push_back("v1");
        c.executeScript("CREATE TABLE a (x)");
    });
    migrator.registerMigration("v2", [&](Connection& c) {
        ran.push_back("v2");
        c.executeScript("ALTER TABLE a ADD COLUMN y");
    });
    {
        FileDatabase database((dir / "db").string());
        migrator.migrate(database);
        // The second call on the same database must find both identifiers recorded and run
        // nothing.
        migrator.migrate(database);
    }
    // A new database object on the same file shows that the record is kept in the file and not in
    // memory.
    FileDatabase reopened((dir / "db").string());
    migrator.migrate(reopened);
    // Three calls to migrate, yet each name appears once and in the order of registration.
    EXPECT_EQ(ran, (std::vector<std::string>{"v1", "v2"}));
    auto applied = reopened.read([](Connection& c) { return Migrator::appliedIdentifiers(c); });
    EXPECT_EQ(sorted(applied), (std::vector<std::string>{"v1", "v2"}));
    EXPECT_THROW(migrator.registerMigration("v1", [](Connection&) {}), std::logic_error);
}

TEST(MigratorTest, AFailureRollsBackThatMigrationAndKeepsEarlierOnes) {
    MemoryDatabase database;
    Migrator migrator;
    migrator.registerMigration("good",
                               [](Connection& c) { c.executeScript("CREATE TABLE a (x)"); });
    // Table b is created first and a exists already, so the failure comes after a change that has
    // to be undone.
    migrator.registerMigration("bad", [](Connection& c) {
        c.executeScript("CREATE TABLE b (x)");
        c.executeScript("CREATE TABLE a (x)");
    });
    migrator.registerMigration("later",
                               [](Connection& c) { c.executeScript("CREATE TABLE c (x)"); });
    EXPECT_THROW(migrator.migrate(database), DatabaseError);
    database.read([](Connection& c) {
        EXPECT_EQ(Migrator::appliedIdentifiers(c), std::vector<std::string>{"good"});
        // b was rolled back with its migration, and c was not created because the run stopped
        // before "later".
        EXPECT_EQ(c.fetchValue("SELECT count(*) FROM sqlite_schema WHERE name IN ('b', 'c')"),
                  DatabaseValue(0));
        // Enforcement is back on after the failure.
        EXPECT_EQ(c.fetchValue("PRAGMA foreign_keys"), DatabaseValue(1));
    });
}

TEST(MigratorTest, ForeignKeysAreOffDuringAMigrationAndCheckedBeforeCommit) {
    MemoryDatabase database;
    Migrator migrator;
    migrator.registerMigration("tables", [](Connection& c) {
        c.executeScript(
            "CREATE TABLE parent (id TEXT PRIMARY KEY);"
            "CREATE TABLE child (p TEXT REFERENCES parent(id));");
        // Legal mid-migration while enforcement is off.
        c.executeScript("INSERT INTO child VALUES ('later'); INSERT INTO parent VALUES ('later')");
    });
    // No parent row 'nobody' is ever added. The insert itself passes with enforcement off, and the
    // check before the commit finds it.
    migrator.registerMigration(
        "dangling", [](Connection& c) { c.executeScript("INSERT INTO child VALUES ('nobody')"); });
    try {
        migrator.migrate(database);
        FAIL();
    } catch (const DatabaseError& error) {
        // The full extended code is compared, as the primary one would be the same for other
        // constraint errors.
        EXPECT_EQ(error.extendedResultCode(), SQLITE_CONSTRAINT_FOREIGNKEY);
    }
    database.read([](Connection& c) {
        EXPECT_EQ(Migrator::appliedIdentifiers(c), std::vector<std::string>{"tables"});
        // Only the row 'later' remains; 'nobody' went with the rolled back migration.
        EXPECT_EQ(c.fetchValue("SELECT count(*) FROM child"), DatabaseValue(1));
    });
}

// Two processes of the program may open a fresh file at the same moment; each
// reads the applied list before it takes the write lock, so the other may
// commit a migration in between. Neither may run a migration twice.
TEST(MigratorTest, TwoConnectionsMigratingOneFreshFileTogetherBothSucceed) {
    testsupport::TempDir dir;
    // Each side may have to wait while the other holds the write lock; too short a wait would end
    // in a busy error.
    const FileDatabaseOptions waiting{.writerBusyTimeout = std::chrono::seconds{10}};
    Migrator migrator;
    for (int n = 1; n <= 5; ++n) {
        std::string table = "t" + std::to_string(n);
        // Captured by value, since table is gone by the time the migration runs.
        migrator.registerMigration("v" + std::to_string(n), [table](Connection& c) {
            c.executeScript("CREATE TABLE " + table + " (x)");
        });
    }
    // Whether the two runs overlap depends on timing, so many rounds on fresh files give the race
    // many chances.
    for (int round = 0; round < 20; ++round) {
        const std::string path = (dir / ("db" + std::to_string(round))).string();
        FileDatabase first(path, waiting);
        FileDatabase second(path, waiting);
        std::latch start(2);
        auto run = [&](FileDatabase& database) {
            // Releases both threads together, once each has its database open and is ready to
            // migrate.
            start.arrive_and_wait();
            migrator.migrate(database);
        };
        auto one = std::async(std::launch::async, [&] { run(first); });
        auto two = std::async(std::launch::async, [&] { run(second); });
        // get() rethrows an exception from the thread, such as the one a table created twice would
        // cause.
        EXPECT_NO_THROW(one.get()) << "round " << round;
        EXPECT_NO_THROW(two.get()) << "round " << round;
        auto applied = first.read([](Connection& c) { return Migrator::appliedIdentifiers(c); });
        // Five rows for five migrations, although two runs were offered all of them.
        EXPECT_EQ(applied.size(), 5u);
    }
}

}  // namespace
}  // namespace tessaline::platform
