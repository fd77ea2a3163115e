/*
 * Reads the system clock, rounded down to whole microseconds, through one shared object made on
 * first use.
 */
#include "platform/time/Clock.h"

namespace tessaline::platform {

Instant SystemClock::now() const {
    return std::chrono::floor<Duration>(std::chrono::system_clock::now());
}

std::shared_ptr<Clock> systemClock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace tessaline::platform
