/*
 * Exercises FolderWatch end to end on temporary folders, with real inotify events and the watch's
 * own thread. That thread hands batches to a Batches collector, which stores them under a mutex
 * and wakes the test thread. A test changes the disk, waits until a matching event has been
 * delivered, then checks a copy of the flags each path received. Batches is declared before
 * FolderWatch in a test so that it is destroyed later, after the watch's destructor has joined the
 * thread that calls into it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/watch/FolderWatch.h"
#include "testing/main/TempDir.h"

namespace tessaline::platform {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::writeFile;

// An upper bound rather than a delay: a wait ends as soon as its event has arrived.
constexpr auto kDeadline = std::chrono::seconds(5);

// Every batch the watch delivered, waited for with a deadline.
class Batches {
  public:
    // The returned function keeps a bare pointer to this object, so the collector must outlive the
    // watch it is given to.
    FolderWatch::Handler handler() {
        return [this](std::vector<WatchEvent> batch) {
            std::lock_guard guard(mutex_);
            batches_.push_back(std::move(batch));
            arrived_.notify_all();
        };
    }

    // Waits until some delivered event satisfies `match`.
    bool waitFor(const std::function<bool(const WatchEvent&)>& match,
                 std::chrono::seconds deadline = kDeadline) {
        std::unique_lock lock(mutex_);
        // The predicate runs before the first sleep and scans from the first batch, so an event
        // delivered before the call counts too.
        return arrived_.wait_for(lock, deadline, [&] {
            for (const auto& batch : batches_)
                for (const auto& event : batch)
                    if (match(event))
                        return true;
            return false;
        });
    }
    // Any flags will do, so an event delivered earlier for the same path satisfies this at once.
    bool waitForPath(const std::string& path) {
        return waitFor([&](const WatchEvent& event) { return event.path == path; });
    }

    // The flags each path got in each batch, in delivery order.
    std::map<std::string, std::vector<std::uint32_t>> byPath() const {
        // Returns a copy, because the watch may go on appending batches while the test inspects
        // the result.
        std::lock_guard guard(mutex_);
        std::map<std::string, std::vector<std::uint32_t>> out;
        for (const auto& batch : batches_)
            for (const auto& event : batch)
                out[event.path].push_back(event.flags);
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::vector<WatchEvent>> batches_;
};

constexpr FolderWatchOptions kQuick{.latency = std::chrono::milliseconds(50)};

void touch(const fs::path& path) {
    // Nothing is written, so the file stays empty. ASSERT_GE returns from this function only; the
    // caller's loop carries on after a failure.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

TEST(FolderWatchTest, AQueueTheKernelDroppedIsRecoveredWithEachFileCreatedOnce) {
    TempDir dir;
    Batches batches;
    FolderWatch watch(dir.path().string(), batches.handler(), kQuick);
    watch.holdReading(true);
    // Kept as the fallback when the proc file cannot be opened; count is then 16384 + 100 = 16484.
    int limit = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    const int count = limit + 100;
    // While reading is held, the event announcing this folder stays unread and no watch is placed
    // on it. After the release, that event starts a walk that finds the files already inside.
    fs::create_directory(dir / "many");
    for (int i = 0; i < count; ++i)
        touch(dir.path() / "many" / ("f" + std::to_string(i)));
    watch.holdReading(false);

    // Everything before the marker has been delivered once its event arrives.
    writeFile(dir / "marker", "m");
    ASSERT_TRUE(batches.waitFor(
        [&](const WatchEvent& event) { return event.path == (dir / "marker").string(); },
        std::chrono::seconds(60)));
    auto seen = batches.byPath();
    int reportedOnce = 0;
    for (int i = 0; i < count; ++i) {
        auto found = seen.find((dir.path() / "many" / ("f" + std::to_string(i))).string());
        ASSERT_NE(found, seen.end()) << "f" << i << " never reported";
        // A path may be named in several batches, so created bits are counted rather than entries:
        // created|isFile followed by modified|isFile still gives 1.
        int created = 0;
        for (auto flags : found->second)
            created += (flags & WatchFlags::created) ? 1 : 0;
        EXPECT_EQ(created, 1) << "f" << i;
        EXPECT_TRUE(found->second.front() & WatchFlags::isFile);
        reportedOnce += created == 1;
    }
    EXPECT_EQ(reportedOnce, count);
}

TEST(FolderWatchTest, TheFileBitMarksRegularFilesOnly) {
    TempDir dir;
    writeFile(dir / "target.md", "x");
    Batches batches;
    FolderWatch watch(dir.path().string(), batches.handler(), kQuick);
    // The watch looks at entries with lstat, so a link to a regular file is classed as a link and
    // gets no file bit.
    fs::create_symlink(dir / "target.md", dir / "link.md");
    fs::create_directory(dir / "folder.md");
    writeFile(dir / "folder.md" / "inner.md", "x");
    writeFile(dir / "plain.md", "x");
    fs::remove(dir / "link.md");
    writeFile(dir / "gone.md", "x");
    // Delivery first puts the file in the snapshot as regular. Removed before the watch had looked
    // at it, its kind would be unknown and the removal would lack the file bit.
    ASSERT_TRUE(batches.waitForPath((dir / "gone.md").string()));
    fs::remove(dir / "gone.md");
    ASSERT_TRUE(batches.waitFor([&](const WatchEvent& event) {
        return event.path == (dir / "gone.md").string() && (event.flags & WatchFlags::removed);
    }));

    auto seen = batches.byPath();
    // Folder events trigger a walk that reports only the files found, so the folder has no event
    // of its own despite its file-like name.
    EXPECT_FALSE(seen.contains((dir / "folder.md").string()));
    for (const char* file : {"folder.md/inner.md", "plain.md", "gone.md"}) {
        ASSERT_TRUE(seen.contains((dir / file).string())) << file;
        for (auto flags : seen[(dir / file).string()])
            EXPECT_TRUE(flags & WatchFlags::isFile) << file;
    }
    for (auto flags : seen[(dir / "link.md").string()])
        EXPECT_FALSE(flags & WatchFlags::isFile);
}

TEST(FolderWatchTest, AFolderMovedOutIsNoLongerWatchedAndOneMovedInIsTakenUp) {
    TempDir dir;
    TempDir outside;
    writeFile(dir / "leaving" / "a.md", "a");
    writeFile(dir / "leaving" / "deep" / "b.md", "b");
    writeFile(outside / "arriving" / "c.md", "c");
    writeFile(outside / "arriving" / "deep" / "d.md", "d");
    Batches batches;
    FolderWatch watch(dir.path().string(), batches.handler(), kQuick);

    // The other half of each rename happens in an unwatched tree, so neither can be paired: the
    // first ends as removals, the second as creations.
    fs::rename(dir / "leaving", outside / "left");
    fs::rename(outside / "arriving", dir / "arrived");
    ASSERT_TRUE(batches.waitForPath((dir / "arrived" / "deep" / "d.md").string()));
    // The old folder's watches are dropped before its removals are delivered, so edits made after
    // this wait cannot surface under the old path.
    ASSERT_TRUE(batches.waitForPath((dir / "leaving" / "deep" / "b.md").string()));
    // Edits in the folder now outside must not come back under its old path,
    // and edits in the arrived folder are seen.
    writeFile(outside / "left" / "a.md", "changed");
    writeFile(dir / "arrived" / "deep" / "d.md", "changed");
    // Exact equality holds because the creation already went out in an earlier batch; within one
    // latency window the flags would be ORed into created|modified|isFile.
    ASSERT_TRUE(batches.waitFor([&](const WatchEvent& event) {
        return event.path == (dir / "arrived" / "deep" / "d.md").string() &&
               event.flags == (WatchFlags::modified | WatchFlags::isFile);
    }));

    auto seen = batches.byPath();
    using F = std::vector<std::uint32_t>;
    EXPECT_EQ(seen[(dir / "leaving" / "a.md").string()],
              (F{WatchFlags::removed | WatchFlags::isFile}));
    EXPECT_EQ(seen[(dir / "leaving" / "deep" / "b.md").string()],
              (F{WatchFlags::removed | WatchFlags::isFile}));
    EXPECT_EQ(seen[(dir / "arrived" / "c.md").string()],
              (F{WatchFlags::created | WatchFlags::isFile}));
    // Only the first entry is compared, since the later edit adds at least one more for this path.
    EXPECT_EQ(seen[(dir / "arrived" / "deep" / "d.md").string()].front(),
              WatchFlags::created | WatchFlags::isFile);
}

TEST(FolderWatchTest, AFolderRemovedAndMadeAgainIsWatchedAgain) {
    TempDir dir;
    writeFile(dir / "space" / "deep" / "a.md", "a");
    Batches batches;
    FolderWatch watch(dir.path().string(), batches.handler(), kQuick);
    fs::remove_all(dir / "space");
    // Waiting here keeps the removal in a batch of its own, before the same paths are made again.
    ASSERT_TRUE(batches.waitForPath((dir / "space" / "deep" / "a.md").string()));
    fs::create_directories(dir / "space" / "deep");
    writeFile(dir / "space" / "deep" / "b.md", "b");
    ASSERT_TRUE(batches.waitForPath((dir / "space" / "deep" / "b.md").string()));
    writeFile(dir / "space" / "deep" / "b.md", "changed");
    ASSERT_TRUE(batches.waitFor([&](const WatchEvent& event) {
        return event.path == (dir / "space" / "deep" / "b.md").string() &&
               event.flags == (WatchFlags::modified | WatchFlags::isFile);
    }));
    auto seen = batches.byPath();
    using F = std::vector<std::uint32_t>;
    EXPECT_EQ(seen[(dir / "space" / "deep" / "a.md").string()],
              (F{WatchFlags::removed | WatchFlags::isFile}));
    // Masked because creation and writing may share a window: 0x11100 & 0x100 leaves 0x100.
    EXPECT_EQ(seen[(dir / "space" / "deep" / "b.md").string()].front() & WatchFlags::created,
              WatchFlags::created);
}

TEST(FolderWatchTest, EventPathsBeginWithTheRootTextWithoutDoubledOrTrailingSlashes) {
    TempDir dir;
    fs::create_directories(dir / "root");
    Batches batches;
    // Adds both a doubled and a trailing slash; for a folder /t/x, the text "/t/x//root/" becomes
    // "/t/x/root".
    FolderWatch watch(dir.path().string() + "//root/", batches.handler(), kQuick);
    EXPECT_EQ(watch.root(), (dir / "root").string());
    writeFile(dir / "root" / "n.md", "x");
    EXPECT_TRUE(batches.waitForPath((dir / "root" / "n.md").string()));
}

TEST(FolderWatchTest, ARootThatIsAFileCannotBeWatched) {
    TempDir dir;
    writeFile(dir / "file", "x");
    Batches batches;
    // The constructor itself throws, with ENOTDIR, before its thread is started; only a missing
    // root is awaited.
    EXPECT_THROW(FolderWatch(dir.path().string() + "/file", batches.handler()), FolderWatchError);
}

}  // namespace
}  // namespace tessaline::platform
