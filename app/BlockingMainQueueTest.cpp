/*
 * Checks the loop with real threads and real time: the order and thread of posted work, the order
 * of delayed work, and a stop that precedes the run.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/BlockingMainQueue.h"

namespace tessaline::app {
namespace {

TEST(BlockingMainQueue, RunsWorkFromOtherThreadsInOrderOnItsOwnThreadUntilStopped) {
    BlockingMainQueue queue;
    // Written only by work on the loop's thread, which is also the test's, so it needs no lock.
    std::vector<int> seen;
    bool ranOnMain = true;
    std::thread poster([&] {
        EXPECT_FALSE(queue.isMainThread());
        for (int i = 0; i < 100; ++i) {
            queue.post([&, i] {
                ranOnMain = ranOnMain && queue.isMainThread();
                seen.push_back(i);
            });
        }
        // Work posted by work runs after what was queued before it.
        queue.post([&] { queue.post([&] { queue.stop(); }); });
    });
    queue.run();
    poster.join();
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(seen[i], i);
    EXPECT_TRUE(ranOnMain);
}

TEST(BlockingMainQueue, DelayedWorkRunsInDueOrderAfterReadyWork) {
    BlockingMainQueue queue;
    std::vector<std::string> seen;
    queue.postAfter(std::chrono::milliseconds(2), [&] {
        seen.push_back("later");
        queue.stop();
    });
    queue.postAfter(std::chrono::milliseconds(1), [&] { seen.push_back("sooner"); });
    // Stays first even if both delays have passed when run() starts, because due items go behind
    // those already ready.
    queue.post([&] { seen.push_back("now"); });
    queue.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"now", "sooner", "later"}));
}

TEST(BlockingMainQueue, StopBeforeRunReturnsAtOnce) {
    BlockingMainQueue queue;
    bool ran = false;
    queue.post([&] { ran = true; });
    queue.stop();
    // The stop flag is checked before the first item is taken.
    queue.run();
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tessaline::app
