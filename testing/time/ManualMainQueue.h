#pragma once

#include <cstddef>
#include <memory>

#include "platform/time/MainQueue.h"
#include "testing/time/ManualClock.h"

namespace tessaline::platform {

// For tests: nothing runs until the test says so, on the test's thread, which
// counts as the main thread.
class ManualMainQueue final : public MainQueue {
  public:
    explicit ManualMainQueue(std::shared_ptr<ManualClock> clock);
    ~ManualMainQueue() override;

    void post(Work work) override;
    void postAfter(Duration delay, Work work) override;
    bool isMainThread() const override;

    // Runs queued and due work, including work that running work posts, until
    // none is left; returns how many ran.
    std::size_t runUntilIdle();
    // Advances the clock, then runUntilIdle().
    std::size_t advance(Duration by);
    std::size_t pendingCount() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tessaline::platform
