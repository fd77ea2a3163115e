/*
 * Checks the wait against real pipes: one with an unread byte gives a ready descriptor, an empty
 * one a quiet descriptor. The cases cover results kept in place, wake-ups made before a wait, and
 * one made from a second thread.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/fs/FileDescriptor.h"
#include "platform/io/WakeablePoll.h"

namespace tessaline::platform {
namespace {

using Outcome = WakeablePoll::Outcome;

struct Pipe {
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
    FileDescriptor read;
    FileDescriptor write;
};

TEST(WakeablePoll, ReportsReadyDescriptorsInTheirPlaces) {
    WakeablePoll poll;
    Pipe quiet, busy;
    ASSERT_EQ(::write(busy.write.get(), "x", 1), 1);
    // The quiet entry starts with a stale POLLIN in revents, which the wait must overwrite with 0.
    pollfd fds[] = {{quiet.read.get(), POLLIN, POLLIN}, {busy.read.get(), POLLIN, 0}};
    EXPECT_EQ(poll.wait(fds), Outcome::ready);
    EXPECT_EQ(fds[0].revents, 0);
    EXPECT_EQ(fds[1].revents, POLLIN);

    // Nothing ready: the deadline ends the wait.
    pollfd none[] = {{quiet.read.get(), POLLIN, 0}};
    EXPECT_EQ(poll.wait(none, std::chrono::steady_clock::now()), Outcome::ready);
    EXPECT_EQ(none[0].revents, 0);
}

TEST(WakeablePoll, AWakeUpEndsTheNextWaitOnceAndStillReportsTheDescriptors) {
    WakeablePoll poll;
    Pipe busy;
    ASSERT_EQ(::write(busy.write.get(), "x", 1), 1);
    poll.wake();
    poll.wake();
    pollfd fds[] = {{busy.read.get(), POLLIN, 0}};
    // The counter holds 2 here, and a single eventfd read takes it back to 0.
    EXPECT_EQ(poll.wait(fds), Outcome::woken);
    EXPECT_EQ(fds[0].revents, POLLIN);
    // Both wake-ups were used up by that wait.
    EXPECT_EQ(poll.wait({}, std::chrono::steady_clock::now()), Outcome::ready);
}

TEST(WakeablePoll, AWakeUpFromAnotherThreadEndsAWaitWithoutLimit) {
    WakeablePoll poll;
    Pipe quiet;
    // May run before or after the wait begins; the eventfd keeps the wake-up, so both orders end
    // the wait.
    std::thread waker([&] { poll.wake(); });
    pollfd fds[] = {{quiet.read.get(), POLLIN, 0}};
    EXPECT_EQ(poll.wait(fds), Outcome::woken);
    EXPECT_EQ(fds[0].revents, 0);
    waker.join();
}

}  // namespace
}  // namespace tessaline::platform
