/*
 * Drives a repeating job by hand, with no real threads or waiting. Advancing the scheduler makes a
 * due run submit itself to the pool, and pool->runUntilIdle() then executes it, so each run takes
 * both steps in that order. The recorded clock times show when runs really happened.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "platform/time/RepeatingJob.h"
#include "testing/time/ManualClock.h"
#include "testing/time/ManualScheduler.h"
#include "testing/time/ManualWorkerPool.h"

namespace tessaline::platform {
namespace {

using namespace std::chrono_literals;

const Instant kStart = Instant{std::chrono::sys_days{std::chrono::year{2025} / 3 / 1}};
constexpr Duration kInterval = std::chrono::hours(4);

// The scheduler shares the fixture's clock, so the times recorded by runs and the due times are on
// one timeline.
struct RepeatingJobTest : ::testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>(clock);
    std::shared_ptr<ManualWorkerPool> pool = std::make_shared<ManualWorkerPool>();
    std::vector<Instant> runs;

    RepeatingJob::Job recordRun() {
        return [this](std::stop_token) { runs.push_back(clock->now()); };
    }
};

TEST_F(RepeatingJobTest, RunsAtStartAndThenOnceAnIntervalAfterEachRunEnded) {
    RepeatingJob job("check", kInterval, scheduler, pool, recordRun());
    EXPECT_FALSE(job.active());
    job.start();
    job.start();  // once only
    // True before the job has executed: a run counts as under way from its submission, while it
    // still waits for a worker.
    EXPECT_TRUE(job.running());
    EXPECT_EQ(pool->runUntilIdle(), 1u);
    EXPECT_FALSE(job.running());
    EXPECT_EQ(scheduler->pendingCount(), 1u);

    scheduler->advance(kInterval - 1s);
    EXPECT_EQ(pool->runUntilIdle(), 0u);
    scheduler->advance(1s);
    EXPECT_EQ(pool->runUntilIdle(), 1u);
    // A run that waited for a worker counts its interval from its end.
    scheduler->advance(kInterval);
    // The third run is submitted at 8 h but executes at 8 h 30 min. The fourth therefore comes at
    // 12 h 30 min, not at 12 h.
    clock->advance(30min);
    pool->runUntilIdle();
    scheduler->advance(kInterval);
    pool->runUntilIdle();
    EXPECT_EQ(runs,
              (std::vector<Instant>{kStart, kStart + kInterval, kStart + 2 * kInterval + 30min,
                                    kStart + 3 * kInterval + 30min}));
    EXPECT_TRUE(job.active());
}

TEST_F(RepeatingJobTest, ARunAskedForComesAtOnceInsteadOfTheWaitingOne) {
    RepeatingJob job("check", kInterval, scheduler, pool, recordRun());
    EXPECT_FALSE(job.runNow()) << "not started";
    job.start();
    EXPECT_FALSE(job.runNow()) << "one is under way";
    pool->runUntilIdle();
    scheduler->advance(1h);
    EXPECT_TRUE(job.runNow());
    pool->runUntilIdle();
    // This moves past 4 h, where the replaced run was due, up to one second before 5 h. Still two
    // runs shows that runNow() cancelled the old one and restarted the interval at 1 h.
    scheduler->advance(kInterval - 1s);
    pool->runUntilIdle();
    EXPECT_EQ(runs, (std::vector<Instant>{kStart, kStart + 1h}));
    scheduler->advance(1s);
    pool->runUntilIdle();
    EXPECT_EQ(runs.size(), 3u);
}

TEST_F(RepeatingJobTest, AFailingRunIsFollowedByTheNext) {
    int attempts = 0;
    RepeatingJob job("check", kInterval, scheduler, pool, [&](std::stop_token) {
        // Counted before the throw, so two attempts prove that the exception of the first did not
        // break the chain.
        ++attempts;
        throw std::runtime_error("feed unreachable");
    });
    job.start();
    pool->runUntilIdle();
    scheduler->advance(kInterval);
    pool->runUntilIdle();
    EXPECT_EQ(attempts, 2);
    EXPECT_TRUE(job.active());
}

TEST_F(RepeatingJobTest, RunsEndWhenStoppedOrWhenTheSchedulerOrPoolStops) {
    enum class Ender { job, scheduler, pool };
    for (Ender ender : {Ender::job, Ender::scheduler, Ender::pool}) {
        SCOPED_TRACE(static_cast<int>(ender));
        runs.clear();
        // New ones for each round, because the previous round may have stopped them.
        scheduler = std::make_shared<ManualScheduler>(clock);
        pool = std::make_shared<ManualWorkerPool>();
        RepeatingJob job("check", kInterval, scheduler, pool, recordRun());
        job.start();
        pool->runUntilIdle();
        switch (ender) {
            case Ender::job:
                job.stop();
                break;
            case Ender::scheduler:
                // Its waiting work runs at once: that is no due run.
                scheduler->stop();
                break;
            case Ender::pool:
                // With no run under way, the job learns of this only when its next due run is
                // refused, which is why time is advanced before active() is checked.
                pool->stop();
                break;
        }
        scheduler->advance(10 * kInterval);
        pool->runUntilIdle();
        EXPECT_EQ(runs.size(), 1u);
        EXPECT_FALSE(job.active());
        EXPECT_FALSE(job.runNow());
    }
}

TEST_F(RepeatingJobTest, StopAsksTheRunUnderWayToStopAndNoneFollows) {
    // Optional, so that the job's own function can name the object before it is constructed.
    std::optional<RepeatingJob> job;
    bool askedToStop = false;
    job.emplace("check", kInterval, scheduler, pool, [&](std::stop_token stop) {
        // Stopping from inside the run works because no lock is held while the job executes. The
        // token must show the request at once, and the finished run then finds the job ended and
        // schedules nothing.
        job->stop();
        askedToStop = stop.stop_requested();
    });
    job->start();
    pool->runUntilIdle();
    EXPECT_TRUE(askedToStop);
    EXPECT_EQ(scheduler->pendingCount(), 0u);
}

}  // namespace
}  // namespace tessaline::platform
