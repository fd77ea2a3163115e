#pragma once

#include <memory>
#include <mutex>

#include "platform/time/Clock.h"

namespace tessaline::platform {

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
