#pragma once

// The periodic sync: a cycle at once, then one an interval after the last one
// ended (platform::RepeatingJob). Its cycles are jobs of the runtime, so that
// shutdown waits for a cycle under way as for any other job, and it tells
// when its next cycle waits on the scheduler.

#include <memory>

#include "app/AppRuntime.h"
#include "platform/time/RepeatingJob.h"

namespace tessaline::app {

class PeriodicSync {
  public:
    using Cycle = platform::RepeatingJob::Job;

    PeriodicSync(const std::shared_ptr<AppRuntime>& runtime,
                 std::shared_ptr<platform::Scheduler> scheduler, platform::Duration interval,
                 Cycle cycle);
    PeriodicSync(const PeriodicSync&) = delete;
    PeriodicSync& operator=(const PeriodicSync&) = delete;

    void start() { job_.start(); }
    // A cycle already begun runs to its end; no other follows.
    void stop() { job_.stop(); }
    // The next cycle waits on the scheduler: the last one ended, its reports
    // all handled.
    bool waiting() const;

  private:
    class Jobs;
    class Timer;
    std::shared_ptr<Timer> timer_;
    platform::RepeatingJob job_;
};

}  // namespace tessaline::app
