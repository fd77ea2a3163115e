#pragma once

// The one owner of the application's work threads: a worker pool for jobs
// and a scheduler for timed work, whose loop runs on that pool. Start-up makes
// one and hands its parts to every component that starts or times work; no
// component makes a pool or a scheduler of its own, and one given none
// refuses to be made. Tests hand in a manual scheduler or pool. The other
// threads of the program each do one blocking wait (on descriptors: the
// sign-in listener, the folder watch, the instance channel, the MCP server's
// input; on a signal; on a secret-store lookup) and are joined by their owner.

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
