/*
 * Queues jobs and runs them in submission order on the thread that calls runUntilIdle(); it starts
 * no threads of its own. requestStop() is final: it discards waiting jobs unrun, makes later
 * submits return false, and signals the stop token that every job receives.
 */
#include "testing/time/ManualWorkerPool.h"

#include <deque>
#include <mutex>
#include <utility>

namespace tessaline::platform {
namespace {

void runGuarded(WorkerPool::Job& job, std::stop_token stop) {
    try {
        job(std::move(stop));
    } catch (...) {
        // A failing job must not stop the test's run of the others.
    }
}

}  // namespace

struct ManualWorkerPool::State {
    mutable std::mutex mutex;
    std::deque<Job> waiting;
    bool stopping = false;
    std::stop_source stopSource;
};

ManualWorkerPool::ManualWorkerPool() : state_(std::make_unique<State>()) {}

ManualWorkerPool::~ManualWorkerPool() {
    stop();
}

bool ManualWorkerPool::submit(Job job) {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping)
        return false;
    state_->waiting.push_back(std::move(job));
    return true;
}

void ManualWorkerPool::requestStop() {
    // Filled under the lock but destroyed after it is released, so destructors of what the jobs
    // captured may call back into the pool.
    std::deque<Job> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        dropped.swap(state_->waiting);
    }
    state_->stopSource.request_stop();
}

void ManualWorkerPool::stop() {
    // There are no worker threads to join.
    requestStop();
}

std::size_t ManualWorkerPool::runUntilIdle() {
    std::size_t ran = 0;
    while (true) {
        Job job;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->waiting.empty())
                return ran;
            job = std::move(state_->waiting.front());
            state_->waiting.pop_front();
        }
        runGuarded(job, state_->stopSource.get_token());
        // A job that threw counts as well, since runGuarded() swallows the exception.
        ++ran;
    }
}

std::size_t ManualWorkerPool::pendingCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting.size();
}

}  // namespace tessaline::platform
