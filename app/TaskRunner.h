#pragma once

// Work that must not hold up the main thread (network, store, files) runs as
// jobs on a worker pool, so a browser sign-in waiting minutes never delays a
// sync: the pool grows a worker while none is free (WorkerPoolOptions). A
// runner keeps track of its own jobs on the shared pool, so that stopping one
// owner's work leaves the others' running.

#include <functional>
#include <memory>
#include <stop_token>

#include "platform/time/WorkerPool.h"

namespace tessaline::app {

class TaskRunner {
  public:
    using Job = std::function<void(std::stop_token)>;

    // Jobs run on `pool`, the program's. The runner's owner may go inside one
    // of its own jobs, so the pool must be held by the start-up code too.
    explicit TaskRunner(std::shared_ptr<platform::WorkerPool> pool);
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Hands the job to the pool; after stop() the job is dropped.
    void run(Job job);
    // Asks the running jobs to stop and waits for them; jobs not begun yet
    // never run.
    void stop();

  private:
    struct State;
    std::shared_ptr<platform::WorkerPool> pool_;
    std::shared_ptr<State> state_;
};

// Runs jobs one at a time in the order given, on the pool.
class SerialRunner {
  public:
    using Job = std::function<void(std::stop_token)>;

    // Jobs run on `pool`, the program's, as for TaskRunner.
    explicit SerialRunner(std::shared_ptr<platform::WorkerPool> pool);
    ~SerialRunner();
    SerialRunner(const SerialRunner&) = delete;
    SerialRunner& operator=(const SerialRunner&) = delete;

    void enqueue(Job job);
    // Drops waiting jobs, asks the running one to stop and waits for it.
    void stop();

  private:
    struct State;
    std::shared_ptr<platform::WorkerPool> pool_;
    std::shared_ptr<State> state_;
};

}  // namespace tessaline::app
