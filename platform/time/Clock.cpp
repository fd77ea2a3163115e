#include "platform/time/Clock.h"

namespace tessaline::platform {

Instant SystemClock::now() const {
    return std::chrono::floor<Duration>(std::chrono::system_clock::now());
}

std::shared_ptr<Clock> systemClock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

ManualClock::ManualClock(Instant start) : now_(start) {}

Instant ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::advance(Duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
}

void ManualClock::set(Instant to) {
    std::lock_guard lock(mutex_);
    now_ = to;
}

}  // namespace tessaline::platform
