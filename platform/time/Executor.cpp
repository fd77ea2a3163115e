/*
 * Builds a worker pool and a scheduler hosted on it, or takes both from the caller, and shuts the
 * pair down in a fixed order that destruction repeats.
 */
#include "platform/time/Executor.h"

#include <utility>

namespace tessaline::platform {

Executor::Executor(WorkerPoolOptions options) : workers_(makeThreadWorkerPool(options)) {
    scheduler_ = makeThreadScheduler(workers_);
}

Executor::Executor(std::shared_ptr<WorkerPool> workers, std::shared_ptr<Scheduler> scheduler)
    : workers_(std::move(workers)), scheduler_(std::move(scheduler)) {}

Executor::~Executor() {
    stop();
}

void Executor::stop() {
    workers_->requestStop();
    scheduler_->stop();
    workers_->stop();
}

}  // namespace tessaline::platform
