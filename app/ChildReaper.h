#pragma once

// Reaps the programs the client starts and does not wait for (the desktop's
// opener), so that none is left a zombie, without a thread per program and
// without polling: one job on the pool waits in poll(2) on a pidfd per
// program (platform::WakeablePoll, so watch() and stop() can end the wait),
// and only while some program runs.

#include <sys/types.h>

#include <functional>
#include <memory>

#include "platform/time/WorkerPool.h"

namespace tessaline::app {

class ChildReaper {
  public:
    // The child's wait status (waitpid(2)).
    using Ended = std::function<void(int status)>;

    // The waiting job runs on `pool`, the program's.
    explicit ChildReaper(std::shared_ptr<platform::WorkerPool> pool);
    // stop().
    ~ChildReaper();
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;

    // Reaps the child `pid` of this process once it ends, then calls `ended`
    // with its status on the reaper's worker. After stop() nothing is
    // watched: the child is left for the system to reap when this process
    // ends.
    void watch(pid_t pid, Ended ended);

    // Ends the wait and waits for the waiting job to leave; the children
    // still running are not waited for.
    void stop();

    // Children watched and not ended yet.
    std::size_t watchedCount() const;

  private:
    struct State;
    std::shared_ptr<platform::WorkerPool> pool_;
    std::shared_ptr<State> state_;
};

}  // namespace tessaline::app
