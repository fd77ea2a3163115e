/*
 * Runs jobs on a shared worker pool while letting one owner stop its own. Submitted closures hold
 * the State by shared pointer and not the runner, so one that the pool starts late finds stopped
 * set and does nothing. TaskRunner submits its jobs separately; SerialRunner queues them and keeps
 * at most one drain on the pool.
 */
#include "app/TaskRunner.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace tessaline::app {

// What a runner shares with its jobs on the pool, which may reach a job after
// the runner has gone.
struct TaskRunner::State {
    std::mutex mutex;
    std::condition_variable idle;
    // Jobs begun and not yet finished. Those still waiting in the pool aren't counted, so stop()
    // doesn't wait for them.
    std::size_t running = 0;
    bool stopped = false;
    std::stop_source stopSource;
};

TaskRunner::TaskRunner(std::shared_ptr<platform::WorkerPool> pool)
    : pool_(std::move(pool)), state_(std::make_shared<State>()) {
    if (!pool_)
        throw std::invalid_argument("TaskRunner needs the program's workers");
}

TaskRunner::~TaskRunner() {
    stop();
}

void TaskRunner::run(Job job) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped)
            return;
    }
    pool_->submit([state = state_, job = std::move(job)](std::stop_token poolStop) {
        {
            std::lock_guard lock(state->mutex);
            if (state->stopped)
                return;
            // Counted under the same lock as the check, so stop() either prevents the job or waits
            // for it.
            ++state->running;
        }
        {
            // Passes the pool's stop on to the source that this runner's jobs share.
            std::stop_callback forward(poolStop, [&] { state->stopSource.request_stop(); });
            try {
                job(state->stopSource.get_token());
            } catch (...) {
                // Reporting a failure is the job's own business.
            }
        }
        std::lock_guard lock(state->mutex);
        --state->running;
        state->idle.notify_all();
    });
}

void TaskRunner::stop() {
    std::unique_lock lock(state_->mutex);
    state_->stopped = true;
    // Stop callbacks registered by a job run inside this call with the mutex held, so they must
    // not call into the runner.
    state_->stopSource.request_stop();
    state_->idle.wait(lock, [&] { return state_->running == 0; });
}

struct SerialRunner::State {
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<Job> jobs;
    // A job of this runner is on the pool: the one that runs them in turn.
    bool draining = false;
    bool running = false;
    bool stopped = false;
    std::stop_source stopSource;

    void drain(std::stop_token poolStop) {
        std::stop_callback forward(poolStop, [&] { stopSource.request_stop(); });
        std::unique_lock lock(mutex);
        while (!stopped && !jobs.empty()) {
            Job job = std::move(jobs.front());
            jobs.pop_front();
            running = true;
            lock.unlock();
            try {
                job(stopSource.get_token());
            } catch (...) {
                // The next job runs all the same.
            }
            // Frees what the job captured before running is cleared, so it is gone when stop()
            // returns.
            job = nullptr;
            lock.lock();
            running = false;
            idle.notify_all();
        }
        // Cleared under the lock that saw the queue empty, so a job added afterwards starts a new
        // drain.
        draining = false;
    }
};

SerialRunner::SerialRunner(std::shared_ptr<platform::WorkerPool> pool)
    : pool_(std::move(pool)), state_(std::make_shared<State>()) {
    if (!pool_)
        throw std::invalid_argument("SerialRunner needs the program's workers");
}

SerialRunner::~SerialRunner() {
    stop();
}

void SerialRunner::enqueue(Job job) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped)
            return;
        state_->jobs.push_back(std::move(job));
        if (state_->draining)
            return;
        state_->draining = true;
    }
    // If the pool refuses, the waiting jobs are dropped and the next enqueue tries again.
    if (!pool_->submit([state = state_](std::stop_token stop) { state->drain(stop); })) {
        std::lock_guard lock(state_->mutex);
        state_->draining = false;
        state_->jobs.clear();
    }
}

void SerialRunner::stop() {
    // Declared outside the block so that the dropped jobs are destroyed after the mutex is
    // released.
    std::deque<Job> dropped;
    {
        std::unique_lock lock(state_->mutex);
        state_->stopped = true;
        dropped.swap(state_->jobs);
        state_->stopSource.request_stop();
        state_->idle.wait(lock, [&] { return !state_->running; });
    }
}

}  // namespace tessaline::app
