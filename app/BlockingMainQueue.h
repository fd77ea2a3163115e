#pragma once

// The main thread of the headless core: a plain loop that runs posted work in
// order and delayed work when due, until stopped.

#include <memory>

#include "platform/time/MainQueue.h"

namespace tessaline::app {

class BlockingMainQueue final : public platform::MainQueue {
  public:
    BlockingMainQueue();
    ~BlockingMainQueue() override;

    void post(Work work) override;
    void postAfter(platform::Duration delay, Work work) override;
    // The thread that runs run(); before that, the thread that made the queue.
    bool isMainThread() const override;

    // Runs work on the calling thread until stop(); work still queued then is
    // dropped. Returns at once when stop() came first.
    void run();
    // Callable from any thread, a signal handler's helper thread included.
    void stop();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tessaline::app
