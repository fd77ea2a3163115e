/*
 * Pins down the behaviour of the manual main queue that other tests can rely on: posted work waits
 * until the test thread runs it, delayed work follows the manual clock, and posts from another
 * thread still run on the test's thread. The counts returned by runUntilIdle and advance tell how
 * many closures ran.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/time/MainQueue.h"
#include "testing/time/ManualClock.h"
#include "testing/time/ManualMainQueue.h"

namespace tessaline::platform {
namespace {

using namespace std::chrono_literals;

const Instant kStart = Instant{std::chrono::sys_days{std::chrono::year{2025} / 3 / 1}};

TEST(ManualMainQueueTest, PostsRunInOrderOnlyWhenTheTestRunsThem) {
    auto clock = std::make_shared<ManualClock>(kStart);
    ManualMainQueue queue(clock);
    std::vector<std::string> ran;
    queue.post([&] { ran.push_back("first"); });
    queue.post([&] {
        ran.push_back("second");
        queue.post([&] { ran.push_back("posted while running"); });
    });
    queue.post([&] { ran.push_back("third"); });
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(queue.pendingCount(), 3u);

    // Four, not three: the closure posted by "second" runs in the same call, but behind "third",
    // which was queued before it.
    EXPECT_EQ(queue.runUntilIdle(), 4u);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third", "posted while running"}));
    EXPECT_EQ(queue.runUntilIdle(), 0u);
}

TEST(ManualMainQueueTest, DelayedPostsRunOnceTheClockPassesThemInDueOrder) {
    auto clock = std::make_shared<ManualClock>(kStart);
    ManualMainQueue queue(clock);
    std::vector<std::string> ran;
    queue.postAfter(2s, [&] { ran.push_back("two seconds"); });
    queue.postAfter(1s, [&] { ran.push_back("one second"); });
    queue.post([&] { ran.push_back("now"); });
    queue.postAfter(5s, [&] { ran.push_back("five seconds"); });

    EXPECT_EQ(queue.runUntilIdle(), 1u);
    // The clock stands at 1.999 s, so only the one-second work is due. One more millisecond
    // reaches 2 s exactly, and a due time that is reached counts as passed.
    EXPECT_EQ(queue.advance(1999ms), 1u);
    EXPECT_EQ(ran, (std::vector<std::string>{"now", "one second"}));
    EXPECT_EQ(queue.advance(1ms), 1u);
    EXPECT_EQ(queue.pendingCount(), 1u);
    EXPECT_EQ(queue.advance(1h), 1u);
    EXPECT_EQ(ran, (std::vector<std::string>{"now", "one second", "two seconds", "five seconds"}));
}

TEST(ManualMainQueueTest, OtherThreadsPostToTheTestThread) {
    auto clock = std::make_shared<ManualClock>(kStart);
    ManualMainQueue queue(clock);
    EXPECT_TRUE(queue.isMainThread());
    bool workerIsMain = true;
    bool ranOnMain = false;
    std::thread worker([&] {
        workerIsMain = queue.isMainThread();
        queue.post([&] { ranOnMain = queue.isMainThread(); });
    });
    // Joining first makes the worker's write to workerIsMain visible here and guarantees that its
    // post is already queued.
    worker.join();
    EXPECT_FALSE(workerIsMain);
    EXPECT_FALSE(ranOnMain);
    EXPECT_EQ(queue.runUntilIdle(), 1u);
    EXPECT_TRUE(ranOnMain);
}

}  // namespace
}  // namespace tessaline::platform
