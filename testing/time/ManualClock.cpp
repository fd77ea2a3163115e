/*
 * Holds one settable time behind a mutex; nothing here ticks by itself, and set() may move it
 * backwards as well as forwards.
 */
#include "testing/time/ManualClock.h"

namespace tessaline::platform {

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
