#pragma once

// The one owner of the application's threads: a worker pool for jobs and a
// scheduler for timed work, whose loop runs on that pool. Start-up makes one
// and hands its parts to every component that starts work; nothing else
// starts a thread that lives past a call.

#include <memory>

#include "platform/time/Scheduler.h"
#include "platform/time/WorkerPool.h"

namespace tessaline::platform {

class Executor {
  public:
    // A thread pool and a thread scheduler hosted on it.
    explicit Executor(WorkerPoolOptions options = {});
    // Parts given by the caller (tests: a manual scheduler, a manual pool).
    Executor(std::shared_ptr<WorkerPool> workers, std::shared_ptr<Scheduler> scheduler);
    // stop().
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    const std::shared_ptr<WorkerPool>& workers() const { return workers_; }
    const std::shared_ptr<Scheduler>& scheduler() const { return scheduler_; }

    // In this order: the pool takes no more jobs and asks the running ones to
    // stop; the scheduler stops (its waiting work runs at once, timed waits
    // end, and work that would start a job now finds the pool closed); every
    // worker is joined. Idempotent; not from a job of the pool.
    void stop();

  private:
    std::shared_ptr<WorkerPool> workers_;
    std::shared_ptr<Scheduler> scheduler_;
};

}  // namespace tessaline::platform
