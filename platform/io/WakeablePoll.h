#pragma once

// A poll(2) wait that another thread can end: wake() writes an eventfd that
// every wait watches beside the caller's descriptors. The threads that own a
// blocking wait on descriptors (the sign-in listener, the folder watch, the
// instance channel) wait here, so whoever stops one never waits for a
// descriptor to become ready.

#include <poll.h>

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "platform/fs/FileDescriptor.h"

namespace tessaline::platform {

class WakeablePoll {
  public:
    enum class Outcome {
        ready,   // a descriptor is ready, or the deadline passed
        woken,   // wake() was called (the descriptors' events are filled in as well)
        failed,  // poll(2) failed other than by a signal; waiting again is pointless
    };

    // Throws std::system_error when no eventfd can be made.
    WakeablePoll();
    WakeablePoll(const WakeablePoll&) = delete;
    WakeablePoll& operator=(const WakeablePoll&) = delete;

    // From any thread. A wake-up while nobody waits ends the next wait at once.
    void wake();

    // Waits until one of `descriptors` is ready, `deadline` passes (none: no
    // limit) or wake() is called, and fills in each descriptor's revents. Only
    // one thread waits at a time.
    Outcome wait(std::span<pollfd> descriptors,
                 std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  private:
    FileDescriptor wake_;
    std::vector<pollfd> polled_;
};

}  // namespace tessaline::platform
