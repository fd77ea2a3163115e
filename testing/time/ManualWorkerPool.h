#pragma once

#include <cstddef>
#include <memory>

#include "platform/time/WorkerPool.h"

namespace tessaline::platform {

// For tests: submitted jobs wait until the test runs them on its own thread.
class ManualWorkerPool final : public WorkerPool {
  public:
    ManualWorkerPool();
    ~ManualWorkerPool() override;

    bool submit(Job job) override;
    void requestStop() override;
    void stop() override;

    // Runs waiting jobs, including those that running jobs submit, until none
    // is left; returns how many ran.
    std::size_t runUntilIdle();
    std::size_t pendingCount() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tessaline::platform
