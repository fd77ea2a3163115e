/*
 * Runs small jobs on real worker threads to check how the runners begin, order, stop and drop
 * them. Latches tell the test that a job has begun, so a stop meets a known state without any
 * sleeping. Jobs that must not run report a failure if they do. Jobs capture the test's locals by
 * reference, so they must have ended before the test returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "app/ChildReaper.h"
#include "app/TaskRunner.h"

namespace tessaline::app {
namespace {

// Blocks until the job is asked to stop.
void waitForStop(std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // Nobody notifies and the predicate is always false, so only a stop request ends this wait. If
    // the stop was asked for earlier, it returns at once.
    never.wait(lock, stop, [] { return false; });
}

// Threads come from the program's executor only: without its pool nothing
// quietly makes one of its own.
TEST(TaskRunnerTest, RunnersAndTheReaperRefuseToBeMadeWithoutAPool) {
    EXPECT_THROW(TaskRunner(nullptr), std::invalid_argument);
    EXPECT_THROW(SerialRunner(nullptr), std::invalid_argument);
    EXPECT_THROW(ChildReaper(nullptr), std::invalid_argument);
}

TEST(TaskRunnerTest, RunnersShareThePoolAndStopOnlyTheirOwnJobs) {
    auto pool = platform::makeThreadWorkerPool({.maximumWorkers = 4});
    TaskRunner session(pool);
    TaskRunner sync(pool);
    // Both jobs must be running before the first stop, or the test could pass on a job that never
    // began. That takes at least two workers.
    std::latch bothRunning(2);
    std::atomic<bool> sessionEnded{false};
    std::atomic<bool> syncAsked{false};
    session.run([&](std::stop_token stop) {
        bothRunning.count_down();
        waitForStop(stop);
        sessionEnded = true;
    });
    sync.run([&](std::stop_token stop) {
        bothRunning.count_down();
        waitForStop(stop);
        syncAsked = true;
    });
    bothRunning.wait();
    session.stop();
    // The flag is set after the job's wait ends, so reading true here shows that stop returned
    // only once the job was done.
    EXPECT_TRUE(sessionEnded.load()) << "stop waits for the runner's job";
    EXPECT_FALSE(syncAsked.load()) << "another runner's job goes on";
    session.run([](std::stop_token) { ADD_FAILURE() << "ran after stop"; });
    // The pool stopping stops every runner's jobs.
    pool->stop();
    EXPECT_TRUE(syncAsked.load());
    sync.stop();
}

TEST(TaskRunnerTest, JobsNotBegunAtStopNeverRunAndAFailingJobHarmsNoOther) {
    auto pool = platform::makeThreadWorkerPool({.maximumWorkers = 1});
    TaskRunner runner(pool);
    std::latch failedOne(1);
    std::latch blocking(1);
    // The latch is counted down before the throw, so the job is known to have begun. The only
    // worker must outlive the exception, or the next job would never begin and blocking.wait()
    // would hang.
    runner.run([&](std::stop_token) {
        failedOne.count_down();
        throw std::runtime_error("job failed");
    });
    failedOne.wait();
    runner.run([&](std::stop_token stop) {
        blocking.count_down();
        waitForStop(stop);
    });
    blocking.wait();
    // Waits behind the blocking job on the only worker.
    runner.run([](std::stop_token) { ADD_FAILURE() << "begun after stop"; });
    runner.stop();
    pool->stop();
}

TEST(SerialRunnerTest, JobsRunOneAtATimeInOrderAndStopDropsTheWaitingOnes) {
    auto pool = platform::makeThreadWorkerPool({.maximumWorkers = 4});
    SerialRunner runner(pool);
    std::mutex mutex;
    std::vector<int> order;
    int running = 0;
    int mostAtOnce = 0;
    std::latch done(1);
    for (int i = 0; i < 20; ++i) {
        runner.enqueue([&, i](std::stop_token) {
            std::lock_guard lock(mutex);
            mostAtOnce = std::max(mostAtOnce, ++running);
            order.push_back(i);
            --running;
            // Thrown after the push, so 3 is still in the order, and jobs 4 to 19 must run for the
            // latch to open.
            if (i == 3)
                throw std::runtime_error("one job failed");
            if (i == 19)
                done.count_down();
        });
    }
    done.wait();
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i)
        expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(mostAtOnce, 1);

    std::latch blocking(1);
    std::atomic<bool> asked{false};
    runner.enqueue([&](std::stop_token stop) {
        blocking.count_down();
        waitForStop(stop);
        asked = true;
    });
    // Queued before the wait below, so stop meets one job running and one still waiting behind it.
    runner.enqueue([](std::stop_token) { ADD_FAILURE() << "dropped by stop"; });
    blocking.wait();
    runner.stop();
    EXPECT_TRUE(asked.load());
    runner.enqueue([](std::stop_token) { ADD_FAILURE() << "after stop"; });
}

}  // namespace
}  // namespace tessaline::app
