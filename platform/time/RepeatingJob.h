#pragma once

// Periodic work without a thread of its own: each run is a job on the worker
// pool, and the scheduler holds the next run `interval` after the last one
// ended, so runs never overlap and a slow run does not pile up others.

#include <memory>
#include <string>

#include "platform/time/Scheduler.h"
#include "platform/time/WorkerPool.h"

namespace tessaline::platform {

class RepeatingJob {
  public:
    // The token is asked to stop by stop(), and when the pool stops.
    using Job = WorkerPool::Job;

    // `name` tells this job's key on the scheduler apart from others'.
    RepeatingJob(std::string name, Duration interval, std::shared_ptr<Scheduler> scheduler,
                 std::shared_ptr<WorkerPool> pool, Job job);
    // stop().
    ~RepeatingJob();
    RepeatingJob(const RepeatingJob&) = delete;
    RepeatingJob& operator=(const RepeatingJob&) = delete;

    // The first run, at once. Once only.
    void start();
    // A run at once instead of the one waiting; false when a run is under
    // way already (it stands for this one) or the runs have ended.
    bool runNow();
    // No further runs; a run under way is asked to stop and ends on its
    // worker (the pool joins it), so this never waits.
    void stop();

    // A run is under way.
    bool running() const;
    // Started, and runs go on: not stopped, and neither the scheduler nor the
    // pool has stopped.
    bool active() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tessaline::platform
