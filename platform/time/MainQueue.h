#pragma once

// The UI thread as a queue: other threads post closures to it. The headless
// core runs a plain loop, the tray Qt's event loop, tests ManualMainQueue.

#include <functional>
#include <memory>

#include "platform/time/Clock.h"

namespace tessaline::platform {

class MainQueue {
  public:
    using Work = std::function<void()>;

    virtual ~MainQueue() = default;

    // Runs `work` on the main thread after what is already queued. Callable
    // from any thread, the main thread included.
    virtual void post(Work work) = 0;
    // Runs `work` on the main thread once `delay` has passed.
    virtual void postAfter(Duration delay, Work work) = 0;
    // Whether the calling thread is the main thread.
    virtual bool isMainThread() const = 0;
};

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
