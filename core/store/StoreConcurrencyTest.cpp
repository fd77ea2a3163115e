/*
 * Runs the SQLite store from several threads, and against a second connection that holds the write
 * lock, to check what readers see and how writers wait. The fixture tests share one store and
 * start their threads with std::async. Each future is joined with get() before the final count, so
 * that count includes every write and an exception from a thread surfaces in the test. The last
 * test builds its own stores, because there the opening itself is the race.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include "core/store/SQLiteLocalStore.h"
#include "platform/sqlite/DatabaseError.h"
#include "testing/support/Builders.h"
#include "testing/support/ErrorCodeOf.h"
#include "testing/support/StoreFixture.h"

namespace tessaline::core {
namespace {

using testsupport::errorCodeOf;

using namespace std::chrono_literals;
using testsupport::makeItem;
using testsupport::uuid;

const platform::Uuid kOrg = uuid(101);

// Gives all items one title, so a read that mixes two snapshots shows two titles. Ids start at
// uuid(1000) each time: "A" with 100 items and "B" with 150 share their first 100 ids.
SyncStateResponse snapshotTitled(const std::string& title, int count) {
    SyncStateResponse response{
        .mode = "full", .latestSeq = 1, .hasMore = false, .needsFullSync = false};
    response.content.emplace();
    for (int n = 0; n < count; ++n) {
        auto item = makeItem(uuid(1000 + n));
        item.title = title;
        response.content->push_back(item);
    }
    return response;
}

class StoreConcurrencyTest : public ::testing::Test, public testsupport::StoreFixture {};

TEST_F(StoreConcurrencyTest, ReadersSeeWholeSnapshotsWhileOneWriterReplacesThem) {
    store.applyFullSync(snapshotTitled("A", 100), kOrg);
    std::atomic<bool> done{false};
    auto writer = std::async(std::launch::async, [&] {
        for (int round = 0; round < 20; ++round) {
            // The store starts with A, so even rounds write B and odd ones A, and each round
            // changes both title and count.
            store.applyFullSync(round % 2 ? snapshotTitled("A", 100) : snapshotTitled("B", 150),
                                kOrg);
            store.markDirty("/w/" + std::to_string(round) + ".md", "modified");
        }
        done = true;
    });
    std::vector<std::future<std::set<std::string>>> readers;
    // Six readers are one more than the store's five reader connections, so they also compete for
    // a connection.
    for (int r = 0; r < 6; ++r) {
        readers.push_back(std::async(std::launch::async, [&] {
            std::set<std::string> seen;
            while (!done) {
                auto items = store.fetchContentItems(kOrg);
                std::set<std::string> titles;
                for (const auto& item : items)
                    titles.insert(item.title);
                // Never a mixture: all of one snapshot or all of the other.
                if (titles.size() != 1) {
                    // Zero titles fails too: it would be a read between delete and insert.
                    // Skipping the rest keeps begin() from being dereferenced on an empty set.
                    ADD_FAILURE() << titles.size() << " different titles in one read";
                    continue;
                }
                // Joining title and count also catches a partial snapshot, such as "B100".
                std::string shape = *titles.begin() + std::to_string(items.size());
                EXPECT_TRUE(shape == "A100" || shape == "B150") << shape;
                seen.insert(shape);
                store.fetchDirtyFiles();
            }
            return seen;
        }));
    }
    writer.get();
    for (auto& reader : readers)
        reader.get();
    EXPECT_EQ(store.fetchDirtyFiles().size(), 20u);
}

TEST_F(StoreConcurrencyTest, WritesStartedTogetherRunOneAfterTheOther) {
    std::vector<std::future<void>> writes;
    for (int t = 0; t < 8; ++t) {
        // The loop variable t changes while tasks run, so it is copied. Paths never collide
        // because i stays below 100: t = 2 gives 200 to 224.
        writes.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < 25; ++i)
                store.markDirty("/w/" + std::to_string(t * 100 + i), "created");
        }));
    }
    for (auto& write : writes)
        write.get();
    EXPECT_EQ(store.fetchDirtyFiles().size(), 200u);
}

TEST_F(StoreConcurrencyTest, AnotherProcessHoldingTheWriteLockDelaysWrites) {
    store.markDirty("/w/a.md", "created");
    auto other = connect();
    // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for its first write and
    // block nobody.
    other.executeScript("BEGIN IMMEDIATE TRANSACTION");
    auto write = std::async(std::launch::async, [&] { store.markDirty("/w/b.md", "created"); });
    EXPECT_EQ(write.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(store.fetchDirtyFiles().size(), 1u);  // reads go on meanwhile
    other.executeScript("COMMIT TRANSACTION");
    write.get();
    EXPECT_EQ(store.fetchDirtyFiles().size(), 2u);
}

TEST_F(StoreConcurrencyTest, AWriteLockHeldTooLongFailsWithBusyAndChangesNothing) {
    auto other = connect();
    other.executeScript("BEGIN IMMEDIATE TRANSACTION");
    auto started = std::chrono::steady_clock::now();
    // Blocks this thread for about five seconds, as the lock is released only afterwards.
    EXPECT_EQ(errorCodeOf([&] { store.markDirty("/w/a.md", "created"); }), SQLITE_BUSY);
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, SQLiteLocalStore::kWriterBusyTimeout - 100ms);
    EXPECT_LT(waited, SQLiteLocalStore::kWriterBusyTimeout + 3s);
    other.executeScript("ROLLBACK TRANSACTION");
    EXPECT_TRUE(store.fetchDirtyFiles().empty());
}

// The menu-bar program and an agent's MCP process may both open a fresh
// database at the same moment.
TEST(StoreOpeningTest, TwoStoresOpeningOneFreshFileTogetherBothSucceed) {
    tessaline::testsupport::TempDir dir;
    for (int round = 0; round < 10; ++round) {
        const std::string path = (dir / std::to_string(round) / ".state.db").string();
        // Holds both threads until each has arrived, so the two constructors start nearly
        // together.
        std::latch start(2);
        auto open = [&] {
            start.arrive_and_wait();
            return std::make_unique<SQLiteLocalStore>(path);
        };
        auto one = std::async(std::launch::async, open);
        auto two = std::async(std::launch::async, open);
        std::unique_ptr<SQLiteLocalStore> first, second;
        // get() rethrows what the constructor threw, so a failed opening is reported with its
        // round.
        ASSERT_NO_THROW(first = one.get()) << "round " << round;
        ASSERT_NO_THROW(second = two.get()) << "round " << round;
        first->markDirty("/w/a.md", "created");
        EXPECT_EQ(second->fetchDirtyFiles().size(), 1u);
    }
}

}  // namespace
}  // namespace tessaline::core
