/*
 * Blocks a thread in poll(2) on the caller's descriptors plus one eventfd, which another thread
 * writes to end the block. A wait polls a copy held in polled_ and then writes the results back;
 * that shared vector is why two waits must not overlap, while wake() touches just the eventfd.
 */
#include "platform/io/WakeablePoll.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

namespace tessaline::platform {

WakeablePoll::WakeablePoll() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_)
        throw std::system_error(errno, std::generic_category(), "cannot create an eventfd");
}

void WakeablePoll::wake() {
    // The counter adds up, so wake-ups made before a wait merge into one.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

WakeablePoll::Outcome WakeablePoll::wait(
    std::span<pollfd> descriptors, std::optional<std::chrono::steady_clock::time_point> deadline) {
    int timeout = -1;
    if (deadline) {
        // Rounded up, so 0.3 ms left becomes 1 rather than 0, which would return early and make a
        // looping caller spin; a past deadline clamps to 0.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                                 std::chrono::steady_clock::now())
                        .count();
        timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
    }
    // The wake-up goes last, so the caller's descriptors keep their places.
    polled_.assign(descriptors.begin(), descriptors.end());
    polled_.push_back({wake_.get(), POLLIN, 0});
    for (pollfd& descriptor : polled_)
        descriptor.revents = 0;
    const int ready = ::poll(polled_.data(), polled_.size(), timeout);
    const int error = errno;
    for (std::size_t i = 0; i < descriptors.size(); ++i)
        descriptors[i].revents = ready < 0 ? 0 : polled_[i].revents;
    // A signal counts as ready with every revents zero, so callers must check revents.
    if (ready < 0)
        return error == EINTR ? Outcome::ready : Outcome::failed;
    if (polled_.back().revents & POLLIN) {
        std::uint64_t count = 0;
        // Resets the counter to zero; otherwise the next wait would end at once too.
        [[maybe_unused]] const ssize_t got = ::read(wake_.get(), &count, sizeof count);
        return Outcome::woken;
    }
    return Outcome::ready;
}

}  // namespace tessaline::platform
