#pragma once

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/time/Scheduler.h"
#include "testing/time/ManualClock.h"

namespace tessaline::platform {

// Work becomes due when the test advances the clock through advance(); it
// then runs on the advancing thread, with the clock stepped to its due time.
// Sleepers wake when the clock passes their due time, so a test may advance
// from another thread while code sleeps.
class ManualScheduler final : public Scheduler {
  public:
    explicit ManualScheduler(std::shared_ptr<ManualClock> clock);
    ~ManualScheduler() override;

    void schedule(const std::string& key, Duration delay, Work work) override;
    bool cancel(const std::string& key) override;
    bool sleepFor(Duration delay, std::stop_token stop) override;
    void stop() override;
    bool stopped() const override;

    // Moves the clock forward and runs the work that became due, in due order.
    void advance(Duration by);
    // How many works are waiting.
    std::size_t pendingCount() const;
    // How many callers are blocked in sleepFor.
    std::size_t sleeperCount() const;
    // Blocks until callers have entered sleepFor `count` times in all, so a
    // test meets a loop at its next sleep without polling.
    void waitForSleeps(std::size_t count) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tessaline::platform
