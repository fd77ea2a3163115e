/*
 * Exercises FileDatabase and MemoryDatabase against real SQLite connections: how a file is opened,
 * how reads and writes share it, and which files an owner-only database accepts. Most tests work
 * on a path in a temporary folder of their own and look at the outcome through SQL, error codes or
 * file metadata. The concurrency tests order their threads with latches, promises and a second
 * connection's lock. Tests that need files of another user run only as root and otherwise skip, or
 * leave out that one case.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <thread>

#include "platform/sqlite/Database.h"
#include "platform/sqlite/DatabaseError.h"
#include "testing/main/TempDir.h"
#include "testing/support/ErrorCodeOf.h"
#include "testing/support/FileOwnerTesting.h"

namespace tessaline::platform {
namespace {

using testsupport::errorCodeOf;
using testsupport::kMappedOwner;

using namespace std::chrono_literals;

// Expects a table t. The query yields an integer; std::get would throw std::bad_variant_access for
// another kind of value.
std::int64_t count(Connection& connection) {
    return std::get<std::int64_t>(connection.fetchValue("SELECT count(*) FROM t").storage());
}

mode_t modeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // The mask drops the file type bits and keeps the permission bits with set-id and sticky, so a
    // regular file compares equal to plain 0600.
    return status.st_mode & 07777;
}

// The usual umask, which alone would leave new files readable by everyone.
class UsualUmask {
  public:
    // umask() returns the mask it replaces, which is kept for the destructor. The mask belongs to
    // the whole process, so it must be put back before other tests run.
    UsualUmask() : previous_(::umask(022)) {}
    ~UsualUmask() { ::umask(previous_); }
    UsualUmask(const UsualUmask&) = delete;
    UsualUmask& operator=(const UsualUmask&) = delete;

  private:
    mode_t previous_;
};

class FileDatabaseTest : public ::testing::Test {
  protected:
    testsupport::TempDir dir;
    // Initialised from dir, so it has to be declared after it.
    std::string path = (dir / "state.db").string();
};

TEST_F(FileDatabaseTest, OpensInWalWithNormalSyncAndReadOnlyReaders) {
    FileDatabase database(path);
    database.barrierWrite([](Connection& c) {
        EXPECT_EQ(c.fetchValue("PRAGMA journal_mode"), DatabaseValue("wal"));
        EXPECT_EQ(c.fetchValue("PRAGMA synchronous"), DatabaseValue(1));  // NORMAL
        EXPECT_EQ(c.fetchValue("PRAGMA foreign_keys"), DatabaseValue(1));
        c.executeScript("CREATE TABLE t (x)");
    });
    // The table was just created in WAL mode, so its pages went to the log, which stays in place
    // while the database is open.
    EXPECT_GT(std::filesystem::file_size(path + "-wal"), 0u);
    EXPECT_EQ(database.openReaderCount(), 0);  // opened only when needed
    database.read([](Connection& c) {
        EXPECT_EQ(c.fetchValue("PRAGMA foreign_keys"), DatabaseValue(1));
        // The refusal has to come from the reader connection itself, as the table exists and the
        // statement is valid.
        EXPECT_EQ(errorCodeOf([&] { c.execute("INSERT INTO t VALUES (1)"); }), SQLITE_READONLY);
    });
    EXPECT_EQ(database.openReaderCount(), 1);
}

TEST_F(FileDatabaseTest, ANonDatabaseFileFailsWithNotADatabaseAndStaysUntouched) {
    // The content must not be empty: SQLite takes an empty file for a new database and would open
    // it.
    const std::string bytes(4096, 'x');
    testsupport::writeFile(path, bytes);
    EXPECT_EQ(errorCodeOf([&] { FileDatabase database(path); }), SQLITE_NOTADB);
    EXPECT_EQ(testsupport::readFile(path), bytes);
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

TEST_F(FileDatabaseTest, ADatabaseThatRefusesWalFailsWithItsOwnText) {
    // SQLite keeps ":memory:" in memory, where the write-ahead log is refused.
    try {
        FileDatabase database(":memory:");
        FAIL() << "opened without WAL";
    } catch (const DatabaseError& error) {
        EXPECT_STREQ(error.what(), "SQLite error 1: could not activate WAL Mode at path: :memory:");
    }
}

TEST_F(FileDatabaseTest, AMissingFolderFailsToOpen) {
    // SQLite creates a missing database file but not the folder above it.
    EXPECT_EQ(errorCodeOf([&] { FileDatabase database((dir / "missing" / "db").string()); }),
              SQLITE_CANTOPEN);
}

TEST_F(FileDatabaseTest, AWriteFailsRollsBackEntirely) {
    FileDatabase database(path);
    database.write([](Connection& c) { c.executeScript("CREATE TABLE t (x UNIQUE)"); });
    // The loop inserts 0 to 8, then the tenth insert repeats 0 and breaks the UNIQUE constraint.
    // All nine earlier rows must go with it, which the count of 0 shows.
    EXPECT_THROW(database.write([](Connection& c) {
        for (int i = 0; i < 9; ++i)
            c.execute("INSERT INTO t VALUES (?)", {i});
        c.execute("INSERT INTO t VALUES (?)", {0});
    }),
                 DatabaseError);
    EXPECT_EQ(database.read(count), 0);
}

TEST_F(FileDatabaseTest, ReadsRunSideBySideOnAtMostFiveReaders) {
    FileDatabase database(path);
    database.write([](Connection& c) { c.executeScript("CREATE TABLE t (x)"); });
    constexpr int kThreads = 8;
    // Opens only when five reads are inside together, which makes the lower bound of the test
    // independent of timing.
    std::latch fiveInside(5);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> arrived{0};
    std::vector<std::future<void>> reads;
    for (int i = 0; i < kThreads; ++i) {
        reads.push_back(std::async(std::launch::async, [&] {
            database.read([&](Connection& c) {
                int now = ++inside;
                int seen = most.load();
                // Raises most to now unless another thread has already stored a higher value. A
                // failed exchange reloads seen, so the loop ends once the stored maximum is at
                // least now.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                count(c);
                // The first five reads must be able to be inside at once; a
                // pool that ran reads one at a time would stall here.
                if (++arrived <= 5) {
                    // Reads six to eight skip the latch, since counting it down below zero is not
                    // allowed.
                    fiveInside.count_down();
                    fiveInside.wait();
                }
                // Keeps each read inside a little longer, so that a sixth one admitted at the same
                // time would show up in most.
                std::this_thread::sleep_for(5ms);
                --inside;
            });
        }));
    }
    for (auto& read : reads) {
        ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
        // get() rethrows what the read threw in its thread.
        read.get();
    }
    // The latch forces at least 5 and the pool's limit allows no more, although eight threads
    // asked.
    EXPECT_EQ(most.load(), 5);
    EXPECT_EQ(database.openReaderCount(), 5);
}

TEST_F(FileDatabaseTest, AReadSeesOneSnapshotWhileAWriteCommitsBesideIt) {
    FileDatabase database(path);
    database.write([](Connection& c) {
        c.executeScript("CREATE TABLE t (x)");
        c.execute("INSERT INTO t VALUES (1)");
    });
    std::promise<void> readStarted;
    std::promise<void> writeDone;
    auto reader = std::async(std::launch::async, [&] {
        return database.read([&](Connection& c) {
            // Counting before the signal matters: SQLite fixes a read transaction's snapshot at
            // its first read, not at its BEGIN.
            auto before = count(c);
            readStarted.set_value();
            // Holds the read open until the write has committed, so the second count runs when 101
            // rows are already in the file.
            writeDone.get_future().wait();
            return std::pair(before, count(c));
        });
    });
    readStarted.get_future().wait();
    database.write([](Connection& c) {
        for (int i = 0; i < 100; ++i)
            c.execute("INSERT INTO t VALUES (?)", {i});
    });
    writeDone.set_value();
    // Both counts are 1 within the one read; a new read then finds the first row and the 100 added
    // ones.
    EXPECT_EQ(reader.get(), (std::pair<std::int64_t, std::int64_t>(1, 1)));
    EXPECT_EQ(database.read(count), 101);
}

TEST_F(FileDatabaseTest, ASecondConnectionHoldingTheWriteLock) {
    // Both databases share one file and differ only in how long their writer waits for a lock held
    // elsewhere.
    FileDatabase impatient(path, FileDatabaseOptions{.writerBusyTimeout = 0ms});
    FileDatabase patient(path, FileDatabaseOptions{.writerBusyTimeout = 5000ms});
    impatient.write([](Connection& c) { c.executeScript("CREATE TABLE t (x)"); });
    Connection other(path, OpenMode::readWrite, 0ms);
    // IMMEDIATE takes the write lock at once, without a write. In WAL mode this blocks other
    // writers but not readers.
    other.executeScript("BEGIN IMMEDIATE TRANSACTION");

    // Without a busy wait the write fails at once, having changed nothing;
    // reads go on.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(errorCodeOf([&] {
                  impatient.write([](Connection& c) { c.execute("INSERT INTO t VALUES (1)"); });
              }),
              SQLITE_BUSY);
    // The generous bound only has to tell an immediate failure from the patient database's five
    // seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(impatient.read(count), 0);

    // With a busy wait the write goes through once the lock is released.
    auto write = std::async(std::launch::async, [&] {
        patient.write([](Connection& c) { c.execute("INSERT INTO t VALUES (1)"); });
    });
    // Still unfinished after 200 ms, so the write is waiting for the lock and has neither failed
    // nor slipped past it.
    EXPECT_EQ(write.wait_for(200ms), std::future_status::timeout);
    other.executeScript("COMMIT TRANSACTION");
    write.get();
    // One row: the refused insert left nothing behind and the delayed one arrived.
    EXPECT_EQ(patient.read(count), 1);
}

TEST_F(FileDatabaseTest, AnOwnerOnlyDatabaseAndTheFilesBesideItAre0600) {
    // With this mask alone a file created as 0644 would keep that mode, so 0600 below has to be
    // the option's doing.
    UsualUmask umask;
    FileDatabase database(path, {.ownerOnly = true});
    database.write([](Connection& c) { c.executeScript("CREATE TABLE t (x)"); });
    EXPECT_EQ(database.read(count), 0);
    // The log and the shared memory file exist only while a connection is open, so they are
    // checked before the database closes.
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_EQ(modeOf(path + suffix), 0600u) << suffix;
}

TEST_F(FileDatabaseTest, AnOwnerOnlyDatabaseNarrowsFilesLeftWider) {
    UsualUmask umask;
    {
        // Made without ownerOnly and closed at the end of the block, which leaves a valid database
        // to reopen.
        FileDatabase database(path);
        database.write([](Connection& c) { c.executeScript("CREATE TABLE t (x)"); });
    }
    // As an earlier run that ended without tidying up would leave them.
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        testsupport::writeFile(path + suffix, "");
    // The mode is set explicitly, so the starting point is 0644 whatever writeFile gives a file.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        ASSERT_EQ(::chmod((path + suffix).c_str(), 0644), 0);

    FileDatabase database(path, {.ownerOnly = true});
    // The table is still there, so narrowing the modes did not cost the database its content.
    EXPECT_EQ(database.read(count), 0);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        EXPECT_EQ(modeOf(path + suffix), 0600u) << suffix;
}

// An owner-only database refuses what stands in place of it or of a file
// beside it, when that is a link (to a file outside, or dangling, which SQLite
// would create), no regular file, another user's file or a second name of a
// file elsewhere; nothing it leads to is created, written or narrowed.
TEST_F(FileDatabaseTest, AnOwnerOnlyDatabaseRefusesLinksAndFilesNotItsOwn) {
    namespace fs = std::filesystem;
    // Declared before the outside file is made, and in force for every case below.
    UsualUmask umask;
    const fs::path outside = dir / "outside.db";
    {
        FileDatabase database(outside.string());
        database.write([](Connection& c) { c.executeScript("CREATE TABLE t (x)"); });
    }
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    // Taken after the database has closed, so later comparisons are against a file nothing else is
    // writing.
    const std::string bytes = testsupport::readFile(outside);
    // The suffix picks which file is replaced, place puts the obstacle there, and problem is the
    // text expected after its path. Cases with needsRoot are passed over for other users.
    struct Case {
        const char* suffix;
        std::function<void(const fs::path& at)> place;
        const char* problem;
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"", [&](const fs::path& at) { fs::create_symlink(outside, at); }, "is a symbolic link"},
        {"", [&](const fs::path& at) { fs::create_symlink(dir / "absent.db", at); },
         "is a symbolic link"},
        {"-wal", [&](const fs::path& at) { fs::create_symlink(dir / "absent-wal", at); },
         "is a symbolic link"},
        {"-shm", [&](const fs::path& at) { fs::create_symlink(outside, at); },
         "is a symbolic link"},
        {"-journal", [&](const fs::path& at) { fs::create_symlink(outside, at); },
         "is a symbolic link"},
        {"", [&](const fs::path& at) { fs::create_hard_link(outside, at); },
         "has another name (a hard link)"},
        {"", [&](const fs::path& at) { fs::create_directory(at); }, "is not a regular file"},
        {"-wal", [&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         "is not a regular file"},
        {"",
         [&](const fs::path& at) {
             // A copy is a separate file with a single name, so changing its owner leaves outside
             // alone and the owner is the only ground for refusal.
             fs::copy_file(outside, at);
             ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
         },
         "belongs to another user", true},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && ::geteuid() != 0)
            continue;  // only root can give a file away
        // A new folder for each case keeps one obstacle from affecting the next.
        testsupport::TempDir folder;
        const std::string db = (folder / "state.db").string();
        const std::string at = db + c.suffix;
        SCOPED_TRACE(at + " " + c.problem);
        c.place(at);
        // symlink_status looks at the link itself, so a link replaced by a regular file would be
        // noticed even if the path still opened.
        const fs::file_type placed = fs::symlink_status(at).type();
        try {
            FileDatabase database(db, {.ownerOnly = true});
            ADD_FAILURE() << "opened";
        } catch (const RefusedDatabaseFileError& error) {
            // The message must name the file at fault, such as the one ending in -wal, and not
            // just the database.
            EXPECT_EQ(error.message(), at + " " + c.problem);
        }
        EXPECT_EQ(fs::symlink_status(at).type(), placed);
        EXPECT_EQ(testsupport::readFile(outside), bytes);
        // Narrowing through a symbolic or hard link would change the mode of this file, so it must
        // still be 0644.
        EXPECT_EQ(modeOf(outside.string()), 0644u);
        // Opening a dangling link with creation allowed would make its target; neither target may
        // appear.
        EXPECT_FALSE(fs::exists(dir / "absent.db"));
        EXPECT_FALSE(fs::exists(dir / "absent-wal"));
    }
}

uid_t ownerOf(const std::string& path) {
    struct stat status {};
    // lstat reports the owner of a link itself, where stat in modeOf follows it.
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_uid;
}

// A file system that reports every entry under one owner of its own (a share
// that maps user ids, a mount with another uid=) keeps a database working:
// the folder and each file report that owner, a file made before as well as
// the ones SQLite makes.
TEST_F(FileDatabaseTest, AnOwnerOnlyDatabaseOpensWhereEveryFileReportsTheFoldersOwner) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can make a file as another user";
    testsupport::TempDir mapped;
    // Folder and files must agree on the owner, as the file rule accepts the folder's owner beside
    // the member.
    ASSERT_EQ(::chown(mapped.path().c_str(), kMappedOwner, kMappedOwner), 0);
    const std::string db = (mapped / "state.db").string();
    // Declared outside the loop, so it covers the files made in both starts.
    testsupport::FilesMadeAs madeAs(kMappedOwner);
    // The first start creates the database and the second meets files that already belong to the
    // other owner.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        FileDatabase database(db, {.ownerOnly = true});
        database.write([](Connection& c) {
            // IF NOT EXISTS lets the second start run the same script, which adds one row each
            // time: 1 after the first start, 2 after the second.
            c.executeScript("CREATE TABLE IF NOT EXISTS t (x); INSERT INTO t VALUES (1)");
        });
        EXPECT_EQ(database.read(count), start + 1);
        for (const char* suffix : {"", "-wal", "-shm"})
            EXPECT_EQ(ownerOf(db + suffix), kMappedOwner) << suffix;
    }
}

// There, as anywhere, a link, a second name or a third user's file is refused
// (and is to be moved aside: a file made there now would be accepted).
TEST_F(FileDatabaseTest, AnOwnerOnlyDatabaseInAMappedFolderStillRefusesWhatIsNotItsOwn) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file away";
    struct Case {
        const char* suffix;
        std::function<void(const fs::path& at, const fs::path& mapped)> place;
        const char* problem;
    };
    auto giveTo = [](const fs::path& at, uid_t owner) {
        // lchown changes a link itself. The first case needs this, because its link points to
        // nothing and chown would fail on it.
        ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
    };
    const Case cases[] = {
        {"",
         [&](const fs::path& at, const fs::path& mapped) {
             // Giving the link the accepted owner leaves its being a link as the only reason to
             // refuse it.
             fs::create_symlink(mapped / "absent.db", at);
             giveTo(at, kMappedOwner);
         },
         "is a symbolic link"},
        {"-wal",
         [&](const fs::path& at, const fs::path& mapped) {
             testsupport::writeFile(mapped / "elsewhere", "");
             // The owner is acceptable here too, so the refusal can only come from the second
             // name.
             giveTo(mapped / "elsewhere", kMappedOwner);
             fs::create_hard_link(mapped / "elsewhere", at);
         },
         "has another name (a hard link)"},
        {"",
         [&](const fs::path& at, const fs::path&) {
             testsupport::writeFile(at, "");
             // This owner is neither the member running the test nor the owner of the folder.
             giveTo(at, 65534);
         },
         "belongs to another user"},
    };
    for (const Case& c : cases) {
        testsupport::TempDir mapped;
        ASSERT_EQ(::chown(mapped.path().c_str(), kMappedOwner, kMappedOwner), 0);
        const std::string db = (mapped / "state.db").string();
        const std::string at = db + c.suffix;
        SCOPED_TRACE(at + " " + c.problem);
        c.place(at, mapped.path());
        try {
            FileDatabase database(db, {.ownerOnly = true});
            ADD_FAILURE() << "opened";
        } catch (const RefusedDatabaseFileError& error) {
            EXPECT_EQ(error.message(), at + " " + c.problem);
        }
        // Only the first case points at this name; opening through its link would have created it.
        EXPECT_FALSE(fs::exists(mapped / "absent.db"));
    }
}

// A file system that gives the program's own new files an owner that is
// neither the member nor the folder's refuses every file there, a fresh one
// too: that is said, and no file is blamed.
TEST_F(FileDatabaseTest, AnOwnerOnlyDatabaseBlamesAFileSystemThatGivesNewFilesAnotherOwner) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can make a file as another user";
    testsupport::TempDir squashed;
    // Unlike in the tests above, the folder is not given to kMappedOwner, so new files match
    // neither the member nor the folder. The wide mode lets another user make files in it.
    ASSERT_EQ(::chmod(squashed.path().c_str(), 0777), 0);
    const std::string db = (squashed / "state.db").string();
    testsupport::FilesMadeAs madeAs(kMappedOwner);
    // The first start finds an empty folder and the second finds the file left by the first; both
    // must give the same error.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        try {
            FileDatabase database(db, {.ownerOnly = true});
            ADD_FAILURE() << "opened";
        } catch (const FileSystemOwnerError& error) {
            EXPECT_EQ(error.folder(), squashed.path().string());
            EXPECT_EQ(error.reportedOwner(), kMappedOwner);
            // resultCode() compares the low byte, so the check holds for any extended form of the
            // code.
            EXPECT_EQ(error.resultCode(), SQLITE_CANTOPEN);
        }
    }
    // The file is still under its own name, so it was not moved aside by either start.
    EXPECT_EQ(ownerOf(db), kMappedOwner);
    // A single entry means no renamed copy and no second file was left beside the database.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(squashed.path()),
                            std::filesystem::directory_iterator()),
              1);
}

// Links on the way to the folder are the member's own choice.
TEST_F(FileDatabaseTest, AnOwnerOnlyDatabaseOpensThroughALinkedFolder) {
    // The link is a parent folder of the database path and not its last component, which is what
    // the refusals above concern.
    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "linked");
    FileDatabase database((dir / "linked" / "state.db").string(), {.ownerOnly = true});
    database.write([](Connection& c) { c.executeScript("CREATE TABLE t (x)"); });
    EXPECT_EQ(database.read(count), 0);
    // Looking under the real folder shows that the files beside the database went through the link
    // as well.
    EXPECT_TRUE(std::filesystem::exists(dir / "real" / "state.db-wal"));
}

TEST(MemoryDatabaseTest, ReadsCannotWriteAndDataIsPrivate) {
    MemoryDatabase database;
    database.write([](Connection& c) { c.executeScript("CREATE TABLE t (x)"); });
    // Reads are held to reading here too, with the same code as on a file's reader.
    EXPECT_EQ(errorCodeOf([&] {
                  database.read([](Connection& c) { c.execute("INSERT INTO t VALUES (1)"); });
              }),
              SQLITE_READONLY);
    // The same insert succeeds in a write, so the refusal came from the read and not from the
    // statement.
    database.write([](Connection& c) { c.execute("INSERT INTO t VALUES (1)"); });
    EXPECT_EQ(database.read(count), 1);
    MemoryDatabase other;
    // The first database still holds table t, yet this one's schema is empty, so the two share no
    // storage.
    EXPECT_EQ(other.read(
                  [](Connection& c) { return c.fetchValue("SELECT count(*) FROM sqlite_schema"); }),
              DatabaseValue(0));
}

}  // namespace
}  // namespace tessaline::platform
