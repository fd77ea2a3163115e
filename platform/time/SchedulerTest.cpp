/*
 * Tests the scheduler contract on two implementations: the threaded one, run against the real
 * clock, and the manual one, whose time moves when a test advances it. In most cases works write
 * their names into a Journal, and the test compares the order it collected with the order it
 * expects. Threaded tests mix delays of zero, which run promptly, with delays of hours, which can
 * only run early through a stop, so none waits for real time beyond a millisecond. Whatever a work
 * writes to is declared before the scheduler, because ending a scheduler can still run waiting
 * work.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/time/Scheduler.h"
#include "testing/time/ManualClock.h"
#include "testing/time/ManualScheduler.h"

namespace tessaline::platform {
namespace {

using namespace std::chrono_literals;

// A fixed start keeps the expected times of the manual tests independent of the day they run.
const Instant kStart = Instant{std::chrono::sys_days{std::chrono::year{2025} / 3 / 1}};

// What the works of a test ran, in order, from whichever thread.
class Journal {
  public:
    // The returned work keeps a pointer to this journal and its own copy of the name, so the
    // journal must live until the work has run or been dropped.
    Scheduler::Work record(std::string name) {
        return [this, name] {
            std::lock_guard lock(mutex_);
            entries_.push_back(name);
            changed_.notify_all();
        };
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Blocks until `count` works have run.
    void waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        // At least `count`, not exactly: works may have run before the wait begins, or more may
        // follow. There is no timeout, so a work that never runs hangs the test here.
        changed_.wait(lock, [&] { return entries_.size() >= count; });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

using Names = std::vector<std::string>;

// Blocks until the manual scheduler has `count` sleepers; the test thread
// only yields, it never sleeps for time.
void awaitSleepers(const ManualScheduler& scheduler, std::size_t count) {
    while (scheduler.sleeperCount() < count)
        std::this_thread::yield();
}

// ---- ThreadScheduler ----

TEST(ThreadSchedulerTest, DueWorkRunsOnItsThreadInScheduleOrder) {
    Journal journal;  // outlives the scheduler, whose end runs waiting work
    auto scheduler = makeThreadScheduler();
    std::thread::id ranOn;
    // Scheduled first but due last, so it shows that due time outranks scheduling order. It is
    // still waiting when the test ends.
    scheduler->schedule("later", 1h, journal.record("later"));
    for (const char* name : {"a", "b", "c"})
        scheduler->schedule(name, 0s, journal.record(name));
    // Placed before "d" on purpose: once "d" is in the journal this work has finished, and the
    // journal's mutex makes its write to ranOn visible to the test thread. It records no name,
    // hence four entries from five due works.
    scheduler->schedule("id", 0s, [&] { ranOn = std::this_thread::get_id(); });
    scheduler->schedule("d", 0s, journal.record("d"));
    journal.waitFor(4);
    EXPECT_EQ(journal.entries(), (Names{"a", "b", "c", "d"}));
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_NE(ranOn, std::thread::id{});
}

TEST(ThreadSchedulerTest, StopRunsWaitingWorkAtOnceInDueOrderAndLaterWorkImmediately) {
    Journal journal;  // outlives the scheduler, whose end runs waiting work
    auto scheduler = makeThreadScheduler();
    scheduler->schedule("third", 3h, journal.record("third"));
    scheduler->schedule("first", 1h, journal.record("first"));
    scheduler->schedule("second", 2h, journal.record("second"));
    scheduler->schedule("cancelled", 1h, journal.record("cancelled"));
    // The first cancel removes the waiting work; the second finds the key gone, just as for a key
    // that was never scheduled.
    EXPECT_TRUE(scheduler->cancel("cancelled"));
    EXPECT_FALSE(scheduler->cancel("cancelled"));
    EXPECT_FALSE(scheduler->cancel("never"));

    // stop() waits for the loop to end, then runs the remaining works on the calling thread, so
    // the journal is complete when it returns and needs no waitFor.
    scheduler->stop();
    EXPECT_EQ(journal.entries(), (Names{"first", "second", "third"}));
    std::thread::id ranOn;
    // After a stop the delay is ignored and the work runs inside schedule() itself, so ranOn can
    // be read on the next line without waiting.
    scheduler->schedule("after", 1h, [&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    scheduler->stop();  // again: nothing left, nothing happens
    EXPECT_EQ(journal.entries().size(), 3u);
}

TEST(ThreadSchedulerTest, ANewerScheduleOfAKeyReplacesTheWaitingOne) {
    Journal journal;  // outlives the scheduler, whose end runs waiting work
    auto scheduler = makeThreadScheduler();
    // Replacement is tried in both directions: "save" moves from one hour to two, "upload" from
    // one hour to now. The replaced works "old" and "slow" must not appear, not even when stop()
    // runs what is left.
    scheduler->schedule("save", 1h, journal.record("old"));
    scheduler->schedule("save", 2h, journal.record("new"));
    scheduler->schedule("upload", 1h, journal.record("slow"));
    scheduler->schedule("upload", 0s, journal.record("soon"));
    journal.waitFor(1);
    EXPECT_EQ(journal.entries(), (Names{"soon"}));
    scheduler->stop();
    EXPECT_EQ(journal.entries(), (Names{"soon", "new"}));
}

TEST(ThreadSchedulerTest, SleepersWakeWhenStoppedOrAskedToStop) {
    auto scheduler = makeThreadScheduler();
    // True means the whole delay passed with neither a stop of the scheduler nor one asked through
    // the token; an empty token can never ask.
    EXPECT_TRUE(scheduler->sleepFor(0s, {}));
    EXPECT_TRUE(scheduler->sleepFor(1ms, {}));

    std::stop_source asked;
    asked.request_stop();
    // The token is already asked to stop, so the sleep ends at once instead of lasting the hour.
    EXPECT_FALSE(scheduler->sleepFor(1h, asked.get_token()));

    std::jthread askedLater(
        [&](std::stop_token stop) { EXPECT_FALSE(scheduler->sleepFor(1h, stop)); });
    // The request may arrive before or during the sleep; sleepFor gives false in both cases, so
    // the test needs no further synchronisation.
    askedLater.request_stop();
    askedLater.join();

    std::latch started(2);
    std::vector<std::jthread> sleepers;
    for (int i = 0; i < 2; ++i) {
        sleepers.emplace_back([&] {
            // Counted down just before the sleep, so stop() may still come first. That sleeper
            // then finds the scheduler stopped and returns false without waiting.
            started.count_down();
            EXPECT_FALSE(scheduler->sleepFor(1h, {}));
        });
    }
    started.wait();
    scheduler->stop();
    sleepers.clear();  // joins: both have woken
    EXPECT_FALSE(scheduler->sleepFor(1h, {}));
}

TEST(ThreadSchedulerTest, AFailingWorkLeavesLaterWorkRunning) {
    Journal journal;  // outlives the scheduler, whose end runs waiting work
    auto scheduler = makeThreadScheduler();
    // Scheduled first with the same delay, so it is taken before "good"; "good" reaching the
    // journal proves the loop survived the exception.
    scheduler->schedule("bad", 0s, [] { throw std::runtime_error("work failed"); });
    scheduler->schedule("good", 0s, journal.record("good"));
    journal.waitFor(1);
    EXPECT_EQ(journal.entries(), (Names{"good"}));
}

TEST(ThreadSchedulerTest, DroppingTheLastReferenceRunsWaitingWork) {
    Journal journal;
    {
        // The scheduler's destructor calls stop(), which runs "flush" on this thread before the
        // block is left.
        auto scheduler = makeThreadScheduler();
        scheduler->schedule("flush", 1h, journal.record("flush"));
    }
    EXPECT_EQ(journal.entries(), (Names{"flush"}));
}

TEST(ThreadSchedulerTest, WorkMayStopOrDropItsOwnScheduler) {
    Journal journal;
    auto scheduler = makeThreadScheduler();
    scheduler->schedule("waiting", 1h, journal.record("waiting"));
    // The work holds its own reference to the scheduler. Its stop() is called on the loop's
    // thread, so it skips waiting for the loop, which would be waiting for itself, and runs
    // "waiting" right there. That is why "waiting" comes before "stopped".
    scheduler->schedule("stopper", 0s, [&, self = scheduler] {
        self->stop();
        journal.record("stopped")();
    });
    journal.waitFor(2);
    EXPECT_EQ(journal.entries(), (Names{"waiting", "stopped"}));

    // The host outlives its scheduler, so the scheduler may end inside its
    // own work, on the host's worker.
    auto host = makeThreadWorkerPool();
    auto dropped = makeThreadScheduler(host);
    std::latch done(1);
    // After the reset below, `holder` is the one owning reference; the raw pointer lets the test
    // schedule without adding another that would keep the scheduler alive.
    auto* raw = dropped.get();
    std::shared_ptr<Scheduler> holder = dropped;
    dropped.reset();
    raw->schedule("drop", 0s, [&holder, &done] {
        holder.reset();  // the scheduler ends inside its own work
        done.count_down();
    });
    done.wait();
}

TEST(ThreadSchedulerTest, ItsHostStoppingStopsItAndRunsWaitingWorkInDueOrder) {
    Journal journal;
    auto host = makeThreadWorkerPool();
    auto scheduler = makeThreadScheduler(host);
    scheduler->schedule("second", 2h, journal.record("second"));
    scheduler->schedule("first", 1h, journal.record("first"));
    EXPECT_FALSE(scheduler->stopped());
    // The host's stop request wakes the loop, and destroying the loop's job stops the scheduler
    // and runs its waiting work. Because the host joins its worker before returning, all of this
    // is finished by the next line.
    host->stop();
    EXPECT_TRUE(scheduler->stopped());
    EXPECT_EQ(journal.entries(), (Names{"first", "second"}));
    EXPECT_FALSE(scheduler->sleepFor(1h, {}));
}

// ---- ManualScheduler ----

TEST(ManualSchedulerTest, AdvanceRunsDueWorkInDueOrderAtItsDueTime) {
    std::vector<std::pair<std::string, Instant>> ran;  // outlives the scheduler
    auto clock = std::make_shared<ManualClock>(kStart);
    ManualScheduler scheduler(clock);
    // Stores the clock's reading beside the name, so the test also checks that time stands at each
    // work's due time while it runs, not at the end of the advance.
    auto record = [&](std::string name) {
        return [&, name] { ran.emplace_back(name, clock->now()); };
    };
    scheduler.schedule("c", 30s, record("c"));
    scheduler.schedule("a", 10s, record("a"));
    scheduler.schedule("b", 20s, record("b"));
    scheduler.schedule("a2", 10s, record("a2"));  // same time, scheduled later
    scheduler.schedule("chain", 5s, [&] {
        ran.emplace_back("chain", clock->now());
        scheduler.schedule("chained", 1s, record("chained"));  // due within this advance
    });
    EXPECT_EQ(scheduler.pendingCount(), 5u);

    // Reaches 9s: "chain" runs at 5s and the work it schedules at 5s + 1s = 6s, both within this
    // one advance.
    scheduler.advance(9s);
    // Reaches 9s + 16s = 25s, which passes 10s and 20s but leaves "c", due at 30s, as the one
    // pending work.
    scheduler.advance(16s);
    const std::vector<std::pair<std::string, Instant>> expected{
        {"chain", kStart + 5s}, {"chained", kStart + 6s}, {"a", kStart + 10s},
        {"a2", kStart + 10s},   {"b", kStart + 20s},
    };
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(clock->now(), kStart + 25s);
    EXPECT_EQ(scheduler.pendingCount(), 1u);
}

TEST(ManualSchedulerTest, ReplacingAndCancellingKeys) {
    Journal journal;
    auto clock = std::make_shared<ManualClock>(kStart);
    ManualScheduler scheduler(clock);
    scheduler.schedule("release", 2s, journal.record("first"));
    scheduler.advance(1s);
    // Now at 1s, so the new due time is 3s. The advance to 2s, when "first" would have been due,
    // must run nothing.
    scheduler.schedule("release", 2s, journal.record("second"));  // restarts the delay
    scheduler.advance(1s);
    EXPECT_TRUE(journal.entries().empty());
    scheduler.advance(1s);
    EXPECT_EQ(journal.entries(), (Names{"second"}));

    scheduler.schedule("gone", 1s, journal.record("gone"));
    EXPECT_TRUE(scheduler.cancel("gone"));
    EXPECT_FALSE(scheduler.cancel("gone"));
    // Goes far past the cancelled due time, to show that the work is gone and not merely late.
    scheduler.advance(1h);
    EXPECT_EQ(journal.entries(), (Names{"second"}));
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST(ManualSchedulerTest, AnAdvanceFromAnotherThreadWakesASleeperOnlyAtItsTime) {
    auto clock = std::make_shared<ManualClock>(kStart);
    ManualScheduler scheduler(clock);
    EXPECT_TRUE(scheduler.sleepFor(0s, {}));

    std::jthread advancer([&] {
        // Time may move only once the main thread sleeps. Advancing earlier would start the 5s
        // from a later moment, and no further advance would come to end it.
        awaitSleepers(scheduler, 1);
        // One second short of the sleeper's time, so a wake here would be too early; the next
        // advance completes 4s + 1s = 5s.
        scheduler.advance(4s);
        scheduler.advance(1s);
    });
    EXPECT_TRUE(scheduler.sleepFor(5s, {}));
    EXPECT_EQ(clock->now(), kStart + 5s);
    advancer.join();
    EXPECT_EQ(scheduler.sleeperCount(), 0u);
}

TEST(ManualSchedulerTest, StopWakesSleepersAndRunsWaitingWorkAtOnce) {
    Journal journal;
    auto clock = std::make_shared<ManualClock>(kStart);
    ManualScheduler scheduler(clock);
    scheduler.schedule("later", 2h, journal.record("later"));
    scheduler.schedule("sooner", 1h, journal.record("sooner"));

    std::jthread asked([&](std::stop_token stop) { EXPECT_FALSE(scheduler.sleepFor(1h, stop)); });
    awaitSleepers(scheduler, 1);
    asked.request_stop();
    // Joined before the next part, so that the sleeper awaited below is the main thread's and not
    // this one.
    asked.join();

    std::jthread stopper([&] {
        awaitSleepers(scheduler, 1);
        scheduler.stop();
    });
    EXPECT_FALSE(scheduler.sleepFor(1h, {}));
    stopper.join();
    EXPECT_EQ(journal.entries(), (Names{"sooner", "later"}));
    // The works due in one and two hours ran without the clock moving: a stop does not advance
    // time.
    EXPECT_EQ(clock->now(), kStart);

    scheduler.schedule("after", 1h, journal.record("after"));
    EXPECT_EQ(journal.entries(), (Names{"sooner", "later", "after"}));
    EXPECT_FALSE(scheduler.sleepFor(1s, {}));
}

}  // namespace
}  // namespace tessaline::platform
