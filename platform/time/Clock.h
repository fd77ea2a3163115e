#pragma once

// Where the program reads the current time. Production code takes a Clock
// instead of asking the system, so tests can fix and advance time.

#include <chrono>
#include <memory>
#include <mutex>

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

// A clock that moves only when told; safe to read from any thread.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(Instant start);
    Instant now() const override;
    void advance(Duration by);
    void set(Instant to);

  private:
    mutable std::mutex mutex_;
    Instant now_;
};

}  // namespace tessaline::platform
