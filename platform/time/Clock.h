#pragma once

// Where the program reads the current time. Production code takes a Clock
// instead of asking the system, so tests can fix and advance time.

#include <chrono>
#include <memory>

#include "platform/time/Instant.h"

namespace tessaline::platform {

using Duration = std::chrono::microseconds;

class Clock {
  public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};

// The system's wall clock.
class SystemClock final : public Clock {
  public:
    Instant now() const override;
};

// The one system clock of the process.
std::shared_ptr<Clock> systemClock();

}  // namespace tessaline::platform
