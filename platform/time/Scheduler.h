#pragma once

// Delayed work and interruptible waits. Production code uses ThreadScheduler;
// tests use ManualScheduler, which runs due work only when the test advances
// its ManualClock, so no test sleeps.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/time/Clock.h"
#include "platform/time/WorkerPool.h"

namespace tessaline::platform {

class Scheduler {
  public:
    using Work = std::function<void()>;

    virtual ~Scheduler() = default;

    // Runs `work` once, `delay` from now, on the scheduler's thread. Work
    // already waiting under the same key is replaced: it never runs. Due work
    // runs in order of due time (equal times in order of scheduling). After
    // stop(), work runs at once on the caller's thread.
    virtual void schedule(const std::string& key, Duration delay, Work work) = 0;

    // Drops the work waiting under the key; true when some was waiting.
    virtual bool cancel(const std::string& key) = 0;

    // Blocks for `delay`. Returns true when the whole delay passed, false as
    // soon as `stop` is requested or the scheduler stops.
    virtual bool sleepFor(Duration delay, std::stop_token stop) = 0;

    // Stops the scheduler: work still waiting runs at once, in due order, on
    // the caller's thread; sleeping callers wake. Idempotent.
    virtual void stop() = 0;

    // Whether stop() has begun, so that work that reschedules itself can tell
    // a due run from the run at stop. A scheduler that cannot tell says no.
    virtual bool stopped() const { return false; }
};

// A scheduler timed by the steady clock whose due work runs, one at a time,
// on a worker of `host` that it holds for its whole life; its destructor stops
// it (waiting work runs, as stop() says). An exception that escapes a work is
// dropped, so later work still runs. The host stopping stops the scheduler.
// A work may drop the last reference to its scheduler: the host outlives it.
std::shared_ptr<Scheduler> makeThreadScheduler(std::shared_ptr<WorkerPool> host);

// The same on a one-worker pool of its own, joined by its destructor, which
// therefore must not run inside one of its own works. For tests and tools: the
// program's components take the Executor's scheduler instead.
std::shared_ptr<Scheduler> makeThreadScheduler();

}  // namespace tessaline::platform
