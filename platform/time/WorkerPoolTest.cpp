/*
 * Tests the threaded pool's growth, bound, stopping and handling of exceptions, then the manual
 * pool's explicit running. Latches hold the test until jobs have reached a known point, so no case
 * depends on timing. Jobs capture the test's locals by reference, which works because each local
 * they use is declared after the pool but the pool is stopped before the test ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/time/WorkerPool.h"
#include "testing/time/ManualWorkerPool.h"

namespace tessaline::platform {
namespace {

// Blocks until the pool asks the job to stop.
void waitForStop(std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // The predicate is never true, so only the token can end this wait.
    never.wait(lock, stop, [] { return false; });
}

TEST(WorkerPoolTest, BlockingJobsEachGetAWorkerAndStopEndsAndJoinsThem) {
    auto pool = makeThreadWorkerPool({.maximumWorkers = 4});
    constexpr int kJobs = 3;
    std::latch allRunning(kJobs);
    std::atomic<int> ended{0};
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_TRUE(pool->submit([&](std::stop_token stop) {
            allRunning.count_down();
            waitForStop(stop);
            ++ended;
        }));
    }
    // Every job waits for the others: only a worker each lets them all begin.
    allRunning.wait();
    // Joins the workers, so every increment of `ended` has happened before it is read.
    pool->stop();
    EXPECT_EQ(ended.load(), kJobs);
    EXPECT_FALSE(pool->submit([](std::stop_token) { FAIL() << "ran after stop"; }));
    pool->stop();  // again: nothing happens
}

TEST(WorkerPoolTest, AtTheBoundJobsWaitAndAreDroppedByStop) {
    auto pool = makeThreadWorkerPool({.maximumWorkers = 2});
    std::latch bothRunning(2);
    std::atomic<bool> thirdRan{false};
    for (int i = 0; i < 2; ++i) {
        pool->submit([&](std::stop_token stop) {
            bothRunning.count_down();
            waitForStop(stop);
        });
    }
    bothRunning.wait();
    // Accepted although both workers are blocked: true means queued, not that the job will run.
    ASSERT_TRUE(pool->submit([&](std::stop_token) { thirdRan = true; }));
    pool->stop();
    EXPECT_FALSE(thirdRan.load()) << "no third worker, and a waiting job never starts after stop";
}

TEST(WorkerPoolTest, AFailingJobLeavesItsWorkerServingTheNext) {
    auto pool = makeThreadWorkerPool({.maximumWorkers = 1});
    std::thread::id failedOn;
    std::thread::id nextOn;
    std::latch done(1);
    pool->submit([&](std::stop_token) {
        failedOn = std::this_thread::get_id();
        throw std::runtime_error("job failed");
    });
    // Not a std::exception, so the worker survives only if the pool catches everything.
    pool->submit([&](std::stop_token) { throw 42; });
    pool->submit([&](std::stop_token) {
        nextOn = std::this_thread::get_id();
        done.count_down();
    });
    // The latch also orders the writes of both thread ids before the reads below.
    done.wait();
    EXPECT_EQ(nextOn, failedOn);
    pool->stop();
}

TEST(WorkerPoolTest, TheManualPoolRunsJobsOnlyWhenTold) {
    ManualWorkerPool pool;
    std::vector<int> ran;
    pool.submit([&](std::stop_token) {
        ran.push_back(1);
        pool.submit([&](std::stop_token) { ran.push_back(3); });
    });
    pool.submit([&](std::stop_token) { throw std::runtime_error("failed"); });
    pool.submit([&](std::stop_token) { ran.push_back(2); });
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(pool.pendingCount(), 3u);
    // Three submitted jobs plus the one submitted by the first; the failing job counts too. The
    // nested job joins the end of the queue, hence 1, 2, 3.
    EXPECT_EQ(pool.runUntilIdle(), 4u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    pool.submit([&](std::stop_token) { ran.push_back(4); });
    pool.stop();
    EXPECT_EQ(pool.runUntilIdle(), 0u);
    EXPECT_FALSE(pool.submit([](std::stop_token) {}));
}

}  // namespace
}  // namespace tessaline::platform
