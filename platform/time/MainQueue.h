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

}  // namespace tessaline::platform
