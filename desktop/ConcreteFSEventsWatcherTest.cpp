/*
 * Checks the folder watcher from both ends: against real files with a real scheduler, and with
 * hand-made event words on manual time. The first half starts a watcher on a temporary folder,
 * changes files there and waits on Calls, which gathers the handler's batches from another thread.
 * Absence can't be waited for, so several tests write a marker file last and compare once its
 * event has come. The second half feeds processStreamEvents directly through the ManualWatcher
 * fixture and moves the clock itself, so debounce and exclusion limits are checked to the
 * millisecond.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "desktop/ConcreteFSEventsWatcher.h"
#include "testing/main/TempDir.h"
#include "testing/time/ManualClock.h"
#include "testing/time/ManualScheduler.h"

namespace tessaline::desktop {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::writeFile;
using Type = FileChangeEvent::EventType;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The handler's calls, waited for with a deadline.
class Calls {
  public:
    FileWatcherProtocol::Handler handler() {
        return [this](std::vector<FileChangeEvent> events) {
            std::lock_guard guard(mutex_);
            calls_.push_back(std::move(events));
            arrived_.notify_all();
        };
    }

    // The predicate sees the events of all calls so far as one list, and runs with mutex_ held. It
    // must not call calls() or all(), which would lock the same mutex again. The result is false
    // when the deadline passes with the predicate still unmet.
    bool waitFor(const std::function<bool(const std::vector<FileChangeEvent>&)>& done,
                 seconds deadline = seconds(5)) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, deadline, [&] { return done(allLocked()); });
    }
    // Matches the path alone, whatever the event's type, and counts events that came before the
    // wait began. To wait for a second event of the same path, use waitFor with a predicate that
    // tells the two apart.
    bool waitForPath(const fs::path& path) {
        return waitFor([&](const std::vector<FileChangeEvent>& events) {
            return std::any_of(events.begin(), events.end(),
                               [&](const FileChangeEvent& event) { return event.path == path; });
        });
    }

    // Keeps the batch boundaries that all() flattens, so its size is the number of handler calls.
    std::vector<std::vector<FileChangeEvent>> calls() const {
        std::lock_guard guard(mutex_);
        return calls_;
    }
    std::vector<FileChangeEvent> all() const {
        std::lock_guard guard(mutex_);
        return allLocked();
    }

  private:
    // The caller holds mutex_; all() locks it, and waitFor's wait holds it whenever the predicate
    // runs.
    std::vector<FileChangeEvent> allLocked() const {
        std::vector<FileChangeEvent> out;
        for (const auto& call : calls_)
            out.insert(out.end(), call.begin(), call.end());
        return out;
    }

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::vector<FileChangeEvent>> calls_;
};

// Real inotify and a real scheduler, with short delays so the table runs fast.
FSEventsWatcherOptions quickOptions() {
    // Each call makes a scheduler of its own, so watchers in different tests share no queue. The
    // clock is left out, which gives these events system time; the tests that use them compare
    // only paths and types.
    return FSEventsWatcherOptions{.scheduler = platform::makeThreadScheduler(),
                                  .debounceInterval = milliseconds(100),
                                  .latency = milliseconds(200)};
}

using Change = std::pair<std::string, Type>;

// Sorting by path and then type makes the comparison independent of the order in which events
// arrived. Duplicates are kept on purpose: an event reported twice makes the lists differ.
std::vector<Change> relative(const std::vector<FileChangeEvent>& events, const fs::path& root) {
    std::vector<Change> out;
    for (const auto& event : events)
        out.emplace_back(event.path.lexically_relative(root).string(), event.type);
    std::sort(out.begin(), out.end());
    return out;
}

// One file operation and the events it must cause. `before` runs ahead of the start, so what it
// creates belongs to the starting state; `action` runs under the watch. `expected` must be written
// in sorted order, because it is compared with the output of relative().
struct Row {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& outside)> before;
    std::function<void(const fs::path& root, const fs::path& outside)> action;
    std::vector<Change> expected;
};

// Its work runs on the program's scheduler; given none it makes no thread of
// its own but refuses to be made.
TEST(ConcreteFSEventsWatcherTest, IsNotMadeWithoutTheProgramsScheduler) {
    EXPECT_THROW(ConcreteFSEventsWatcher(FSEventsWatcherOptions{}), std::invalid_argument);
}

TEST(ConcreteFSEventsWatcherTest, OperationsOnARealFolderGiveTheirEvents) {
    auto none = [](const fs::path&, const fs::path&) {};
    // Gives a row an a.md that is already there when the watch starts. An event for that first
    // write would show up as a surplus entry and fail the row.
    auto existing = [](const fs::path& root, const fs::path&) { writeFile(root / "a.md", "old"); };
    std::vector<Row> rows = {
        {"new file",
         none,
         [](auto& root, auto&) { writeFile(root / "a.md", "new"); },
         {{"a.md", Type::created}}},
        {"in-place edit",
         existing,
         [](auto& root, auto&) { std::ofstream(root / "a.md", std::ios::app) << "more"; },
         {{"a.md", Type::modified}}},
        {"save by temporary file and rename",
         existing,
         [](auto& root, auto&) {
             // The temporary name ends in .tmp and fails the suffix filter, so only the final name
             // is reported. In the next row both names end in .md, and one rename gives two
             // events.
             writeFile(root / "a.md.tmp", "saved");
             fs::rename(root / "a.md.tmp", root / "a.md");
         },
         {{"a.md", Type::renamed}}},
        {"mv inside the tree",
         existing,
         [](auto& root, auto&) { fs::rename(root / "a.md", root / "b.md"); },
         {{"a.md", Type::renamed}, {"b.md", Type::renamed}}},
        {"mv out of the tree",
         existing,
         [](auto& root, auto& outside) { fs::rename(root / "a.md", outside / "a.md"); },
         {{"a.md", Type::deleted}}},
        {"mv into the tree",
         [](auto&, auto& outside) { writeFile(outside / "c.md", "c"); },
         [](auto& root, auto& outside) { fs::rename(outside / "c.md", root / "c.md"); },
         {{"c.md", Type::created}}},
        {"rm",
         existing,
         [](auto& root, auto&) { fs::remove(root / "a.md"); },
         {{"a.md", Type::deleted}}},
        {"mkdir -p and a file written inside at once",
         none,
         [](auto& root, auto&) {
             // The file is written right after its folders are made, so it may exist before the
             // source has begun to follow them. It must still be reported, and exactly once.
             fs::create_directories(root / "a" / "b");
             writeFile(root / "a" / "b" / "n.md", "n");
         },
         {{"a/b/n.md", Type::created}}},
        {"a folder of files moved inside",
         [](auto& root, auto&) {
             // Two files at different depths, each reported under its old and its new name, make
             // the four expected events. The folders themselves give none.
             writeFile(root / "open" / "x.md", "x");
             writeFile(root / "open" / "deep" / "y.md", "y");
         },
         [](auto& root, auto&) { fs::rename(root / "open", root / "done"); },
         {{"done/deep/y.md", Type::renamed},
          {"done/x.md", Type::renamed},
          {"open/deep/y.md", Type::renamed},
          {"open/x.md", Type::renamed}}},
        {"MY-AGENTS.md counts",
         none,
         [](auto& root, auto&) { writeFile(root / "MY-AGENTS.md", "x"); },
         {{"MY-AGENTS.md", Type::created}}},
        {"ignored folders, AGENTS.md, other suffixes, folders and links",
         existing,
         [](auto& root, auto&) {
             // Ignored folder names count at any depth below the root: this one lies directly in
             // it, the _system folder of the next line one level down.
             writeFile(root / ".quarantine" / "q.md", "x");
             writeFile(root / "s" / "_system" / "s.md", "x");
             writeFile(root / ".tessaline" / "t.md", "x");
             writeFile(root / "AGENTS.md", "x");
             writeFile(root / "space" / "AGENTS.md", "x");
             // The suffix comparison is case-sensitive, so .MD is not taken for Markdown.
             writeFile(root / "Notes.MD", "x");
             // A folder passes the suffix test with this name; the missing isFile flag is what
             // drops it.
             fs::create_directory(root / "x.md");
             fs::create_symlink(root / "a.md", root / "link.md");
         },
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir base;
        // Names the watcher drops below its folder, above it: they must not
        // silence anything.
        fs::path root = base.path() / "_system" / ".tessaline" / "org";
        // A sibling of the watched tree inside the same temporary directory, so files can be moved
        // in and out by a plain rename.
        fs::path outside = base.path() / "outside";
        fs::create_directories(root);
        fs::create_directories(outside);
        row.before(root, outside);

        ConcreteFSEventsWatcher watcher(quickOptions());
        Calls calls;
        watcher.start(root, calls.handler());
        row.action(root, outside);
        // Waiting for "at least" the expected number lets surplus events through to the exact
        // comparison below. For the row that expects nothing the condition holds at once, and the
        // marker does all the waiting.
        ASSERT_TRUE(calls.waitFor([&](const std::vector<FileChangeEvent>& events) {
            return relative(events, root).size() >= row.expected.size();
        })) << "expected events did not arrive";
        // Whatever the action caused arrives before the marker's event.
        writeFile(root / "zz-marker.md", "m");
        ASSERT_TRUE(calls.waitForPath(root / "zz-marker.md"));
        // Once stop returns, no further handler call can add to the list that is about to be
        // compared.
        watcher.stop();

        auto got = relative(calls.all(), root);
        // Removes the marker only as a created event; a marker event of another type would stay
        // and fail the row.
        std::erase(got, Change{"zz-marker.md", Type::created});
        EXPECT_EQ(got, row.expected);
    }
}

// The second start ends the first source and drops what it had queued. A source left running would
// show as a second a.md entry, and the marker gives such a late duplicate time to arrive.
TEST(ConcreteFSEventsWatcherTest, AStartWhileWatchingReplacesTheWatchAndTheHandler) {
    TempDir root;
    ConcreteFSEventsWatcher watcher(quickOptions());
    Calls first, second;
    watcher.start(root.path(), first.handler());
    watcher.start(root.path(), second.handler());
    writeFile(root / "a.md", "x");
    ASSERT_TRUE(second.waitForPath(root / "a.md"));
    writeFile(root / "zz-marker.md", "m");
    ASSERT_TRUE(second.waitForPath(root / "zz-marker.md"));
    EXPECT_TRUE(first.all().empty());
    auto got = relative(second.all(), root.path());
    EXPECT_EQ(got, (std::vector<Change>{{"a.md", Type::created}, {"zz-marker.md", Type::created}}));
}

// Linux lists one entry per thread of the process in this directory.
std::size_t threadCount() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

TEST(ConcreteFSEventsWatcherTest, StopEndsTheSourceThreadAndNoHandlerCallFollows) {
    TempDir root;
    ConcreteFSEventsWatcher watcher(quickOptions());
    watcher.stop();  // before any start: nothing to end
    Calls calls;
    watcher.start(root.path(), calls.handler());
    writeFile(root / "a.md", "x");
    ASSERT_TRUE(calls.waitForPath(root / "a.md"));
    // Counted while both the source's thread and the scheduler's are running. Stopping ends only
    // the first, since the watcher keeps its scheduler, hence the expected difference of one.
    std::size_t watching = threadCount();
    // Stopping right after this write can catch the event anywhere between the source and the
    // queue; from each place it has to be discarded.
    writeFile(root / "b.md", "x");
    watcher.stop();
    // Read after stop, which waits for a handler call in progress, so the number is final.
    std::size_t callsAtStop = calls.calls().size();

    // The thread's entry goes once the kernel has reaped it.
    auto deadline = std::chrono::steady_clock::now() + milliseconds(200);
    while (threadCount() != watching - 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(threadCount(), watching - 1);
    // A later watch of another folder runs its course; b.md, had it been
    // left waiting, would have gone out first, to either handler.
    TempDir other;
    Calls later;
    watcher.start(other.path(), later.handler());
    writeFile(other / "c.md", "x");
    ASSERT_TRUE(later.waitForPath(other / "c.md"));
    EXPECT_EQ(calls.calls().size(), callsAtStop);
    EXPECT_EQ(relative(later.all(), other.path()), (std::vector<Change>{{"c.md", Type::created}}));
}

// The source's own error must come out as FSEventsError. The failed start leaves no stream behind,
// so the same watcher can be started again.
TEST(ConcreteFSEventsWatcherTest, AStartOnAFileFailsAndALaterStartWorks) {
    TempDir base;
    writeFile(base / "file", "x");
    ConcreteFSEventsWatcher watcher(quickOptions());
    Calls calls;
    try {
        watcher.start(base / "file", calls.handler());
        FAIL() << "no error";
    } catch (const FSEventsError& error) {
        EXPECT_EQ(error.code(), FSEventsError::Code::failedToCreateStream);
        EXPECT_EQ(error.errorDescription(), "failedToCreateStream");
    }
    fs::create_directory(base / "folder");
    watcher.start(base / "folder", calls.handler());
    writeFile(base / "folder" / "a.md", "x");
    EXPECT_TRUE(calls.waitForPath(base / "folder" / "a.md"));
}

TEST(ConcreteFSEventsWatcherTest, ARootThatAppearsLaterOrComesBackIsTakenUp) {
    TempDir base;
    fs::path root = base.path() / "Tessaline" / "acme";
    ConcreteFSEventsWatcher watcher(quickOptions());
    Calls calls;
    watcher.start(root, calls.handler());  // neither folder exists yet

    fs::create_directories(root / "tasks");
    writeFile(root / "tasks" / "one.md", "1");
    ASSERT_TRUE(calls.waitForPath(root / "tasks" / "one.md"));

    fs::remove_all(root);
    // waitForPath would return at once here, because the creation of one.md is already recorded;
    // the type has to be part of the condition.
    ASSERT_TRUE(calls.waitFor([&](const std::vector<FileChangeEvent>& events) {
        return std::any_of(events.begin(), events.end(), [&](const FileChangeEvent& event) {
            return event.path == root / "tasks" / "one.md" && event.type == Type::deleted;
        });
    }));
    fs::create_directories(root);
    writeFile(root / "two.md", "2");
    ASSERT_TRUE(calls.waitForPath(root / "two.md"));
    // The wait above accepted any type. A file in the recreated root counts as new, so each event
    // for it must be a creation.
    for (const auto& event : calls.all()) {
        if (event.path == root / "two.md") {
            EXPECT_EQ(event.type, Type::created);
        }
    }
}

// ---- filtering, classification, debounce and exclusions, on manual time ----

struct ManualWatcher : ::testing::Test {
    std::shared_ptr<platform::ManualClock> clock =
        std::make_shared<platform::ManualClock>(platform::Instant{});
    std::shared_ptr<platform::ManualScheduler> scheduler =
        std::make_shared<platform::ManualScheduler>(clock);
    ConcreteFSEventsWatcher watcher{FSEventsWatcherOptions{.scheduler = scheduler, .clock = clock}};
    TempDir root;
    std::vector<std::vector<FileChangeEvent>> calls;

    // The start sets the handler and the root that the ignore rules are measured from. These tests
    // write no files into the folder, so the only events are the ones passed to report().
    void SetUp() override {
        watcher.start(root.path(), [this](std::vector<FileChangeEvent> events) {
            calls.push_back(std::move(events));
        });
    }
    std::string at(const std::string& name) const { return (root.path() / name).string(); }
    // Enters where the source's batches would, without its latency. The default flag word is one
    // that the classification table below expects as modified.
    void report(const std::string& name, std::uint32_t flags = 0x11000) {
        watcher.processStreamEvents({{at(name), flags}});
    }
    // Keeps the order of delivery, unlike relative(), so tests can check the order as well.
    std::vector<std::string> delivered() const {
        std::vector<std::string> out;
        for (const auto& call : calls)
            for (const auto& event : call)
                out.push_back(event.path.lexically_relative(root.path()).string());
        return out;
    }
};

// classify tests created, removed, renamed and modified in that order, and the first match wins.
// The words 0x11200 and 0x11800 contain every bit of 0x11000, the modified case, yet must give
// deleted and renamed.
TEST_F(ManualWatcher, FlagWordsAndPathsAreClassifiedOrDropped) {
    struct Case {
        const char* name;
        std::uint32_t flags;
        std::optional<Type> expected;
    };
    const std::vector<Case> cases = {
        {"notes.md", 0x10100, Type::created},
        {"notes.md", 0x10300, Type::created},
        {"notes.md", 0x11200, Type::deleted},
        {"notes.md", 0x11800, Type::renamed},
        {"notes.md", 0x11000, Type::modified},
        {"notes.md", 0x10000, std::nullopt},
        {"folder.md", 0x00100, std::nullopt},
        {"Notes.MD", 0x10100, std::nullopt},
        {"a/.quarantine/b/x.md", 0x10100, std::nullopt},
        {"a/_system/x.md", 0x10100, std::nullopt},
        {".tessaline/x.md", 0x10100, std::nullopt},
        {"space/AGENTS.md", 0x10100, std::nullopt},
        {"MY-AGENTS.md", 0x10100, Type::created},
        {"_systemic/x.md", 0x10100, Type::created},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
        // All cases share one watcher and one list, so each starts by emptying the list.
        calls.clear();
        report(c.name, c.flags);
        scheduler->advance(milliseconds(500));
        if (c.expected) {
            ASSERT_EQ(calls.size(), 1u);
            ASSERT_EQ(calls[0].size(), 1u);
            EXPECT_EQ(calls[0][0].type, *c.expected);
            EXPECT_EQ(calls[0][0].path, root.path() / c.name);
            // The stamp is taken when the event is reported, not at the flush, which here comes
            // 500 ms later.
            EXPECT_EQ(calls[0][0].timestamp, clock->now() - milliseconds(500));
        } else {
            EXPECT_TRUE(calls.empty());
        }
    }
}

// Reports at 0, 200 and 400 ms each replace the waiting flush, moving it from 500 to 700 and then
// to 900 ms. Nothing may go out at 899 ms, and everything goes out at 900.
TEST_F(ManualWatcher, ABurstGoesOutOnceTheFolderHasBeenQuietForTheInterval) {
    report("a.md");
    scheduler->advance(milliseconds(200));
    report("b.md");
    scheduler->advance(milliseconds(200));
    report("a.md");
    scheduler->advance(milliseconds(499));
    EXPECT_TRUE(calls.empty());
    scheduler->advance(milliseconds(1));
    ASSERT_EQ(calls.size(), 1u);
    // The batch keeps arrival order and does not merge repeated events of a path, so a.md appears
    // twice.
    EXPECT_EQ(delivered(), (std::vector<std::string>{"a.md", "b.md", "a.md"}));
}

// early.md is excluded before its report and never enters the queue. late.md is already queued
// when its exclusion comes, and only the second check, made by the flush, can drop it.
TEST_F(ManualWatcher, ExclusionsDropEventsWhenReportedAndAgainAtTheFlush) {
    watcher.excludePathTemporarily(at("early.md"));
    report("early.md");
    report("late.md");
    report("kept.md");
    watcher.excludePathTemporarily(at("late.md"));
    scheduler->advance(milliseconds(500));
    EXPECT_EQ(delivered(), (std::vector<std::string>{"kept.md"}));

    calls.clear();
    report("late.md");
    scheduler->advance(milliseconds(500));
    EXPECT_TRUE(calls.empty()) << "a batch with every event excluded is not delivered";
}

// The path is cut back at each slash and every shorter form is looked up, so TSK-1.md is covered
// through units/research. The names research-2 and researchTSK-3.md merely begin with the same
// text and never yield that folder. units/discovery is excluded after its report, which checks
// that the flush looks at parent folders too.
TEST_F(ManualWatcher, AnExcludedFolderCoversEverythingBelowIt) {
    watcher.excludePathTemporarily(at("units/research"));
    report("units/research/content/tasks/open/TSK-1.md");
    report("units/research-2/TSK-2.md");
    report("units/researchTSK-3.md");
    report("units/discovery/notes.md");
    watcher.excludePathTemporarily(at("units/discovery"));
    scheduler->advance(milliseconds(500));
    EXPECT_EQ(delivered(),
              (std::vector<std::string>{"units/research-2/TSK-2.md", "units/researchTSK-3.md"}));
}

// The call at 0 s would end at 30 s, but the one at 20 s replaces that end with 50 s. The report
// at 35 s is therefore dropped and the one at 50.5 s delivered.
TEST_F(ManualWatcher, AnExclusionLastsUntilItsLatestCallIsDueOrItIsRemoved) {
    watcher.excludePathTemporarily(at("a.md"));
    scheduler->advance(seconds(20));
    watcher.excludePathTemporarily(at("a.md"));
    scheduler->advance(seconds(15));  // 35 s: the first call's time is over
    report("a.md");
    scheduler->advance(milliseconds(500));
    EXPECT_TRUE(calls.empty());

    scheduler->advance(seconds(15));  // 50.5 s: the second call's time is over
    report("a.md");
    scheduler->advance(milliseconds(500));
    EXPECT_EQ(delivered(), (std::vector<std::string>{"a.md"}));

    calls.clear();
    watcher.excludePathTemporarily(at("b.md"));
    scheduler->advance(seconds(2));
    // Only 2 s of the 30 have passed, so the later delivery of b.md is due to the removal and not
    // to the end of its time.
    watcher.removeExclusion(at("b.md"));
    // Removing a path that was never excluded has no effect.
    watcher.removeExclusion(at("never-excluded.md"));
    report("b.md");
    scheduler->advance(milliseconds(500));
    EXPECT_EQ(delivered(), (std::vector<std::string>{"b.md"}));
}

// stop cancels the waiting flush, empties the queue and clears the handler, so moving past the
// flush's due time brings no call.
TEST_F(ManualWatcher, AFlushAfterStopDeliversNothing) {
    report("a.md");
    watcher.stop();
    scheduler->advance(milliseconds(500));
    EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace tessaline::desktop
