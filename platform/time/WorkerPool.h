#pragma once

// Jobs that must not hold up the thread asking for them (network, store,
// files, a browser sign-in that waits minutes) run on a worker pool. The
// application makes one (see Executor) and hands it to whatever starts work;
// tests use ManualWorkerPool, which runs jobs only when the test says so.

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

namespace tessaline::platform {

class WorkerPool {
  public:
    // The token is asked to stop when the pool stops.
    using Job = std::function<void(std::stop_token)>;

    virtual ~WorkerPool() = default;

    // Runs the job on a worker after the jobs already waiting. False once the
    // pool is stopping: the job is dropped without running. An exception that
    // escapes a job is dropped; its worker goes on with the next job.
    virtual bool submit(Job job) = 0;

    // Refuses further jobs, drops the waiting ones and asks the running ones
    // to stop; returns at once.
    virtual void requestStop() = 0;

    // requestStop(), then waits for the running jobs to end and for every
    // worker to be joined. Idempotent. Not from a job of this pool.
    virtual void stop() = 0;
};

struct WorkerPoolOptions {
    // Workers start as jobs come and none is free, up to this many; then jobs
    // wait their turn. Jobs that block for minutes (the sign-in wait, a sync
    // cycle, the scheduler's own loop) each hold a worker meanwhile, so the
    // bound leaves room for all of them at once.
    std::size_t maximumWorkers = 16;
};

// Workers are threads that stay until the pool stops; the pool's destructor
// stops it.
std::shared_ptr<WorkerPool> makeThreadWorkerPool(WorkerPoolOptions options = {});

}  // namespace tessaline::platform
