/*
 * Keeps one run at a time going by passing control between a worker pool and a scheduler:
 * submitRun hands a job to the pool, run executes it and schedules the next, and fire submits
 * again when that is due. The flags under the mutex decide who may submit and when the chain ends.
 * Once ended is set it is never cleared, so a stopped job cannot be restarted.
 */
#include "platform/time/RepeatingJob.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace tessaline::platform {

// Shared so that a run can outlive its RepeatingJob: the pool's job holds a strong reference,
// while the waiting work on the scheduler holds a weak one and does nothing once the state is
// gone.
struct RepeatingJob::State : std::enable_shared_from_this<State> {
    std::string key;
    Duration interval;
    std::shared_ptr<Scheduler> scheduler;
    std::shared_ptr<WorkerPool> pool;
    Job job;

    mutable std::mutex mutex;
    bool started = false;
    bool running = false;
    bool ended = false;
    std::stop_source stopSource;

    void end() {
        std::lock_guard lock(mutex);
        ended = true;
    }

    // The scheduler's work: a due run. The scheduler runs waiting work at
    // once when it stops; that run is not due, and the runs end instead.
    void fire() {
        if (scheduler->stopped()) {
            end();
            return;
        }
        submitRun();
    }

    bool submitRun() {
        {
            std::lock_guard lock(mutex);
            // Checked and claimed under one lock, so when a due run and runNow() race, one submits
            // and the other gets false.
            if (ended || running)
                return false;
            running = true;
        }
        // Unlocked: a pool that runs jobs at once would come back here.
        const bool accepted = pool->submit(
            [self = shared_from_this()](std::stop_token poolStop) { self->run(poolStop); });
        if (!accepted) {
            std::lock_guard lock(mutex);
            running = false;
            ended = true;
        }
        return accepted;
    }

    void run(std::stop_token poolStop) {
        {
            // Ties the pool's stop to this job's own token. If the pool was already asked to stop,
            // the callback runs right here, before the job sees its token.
            std::stop_callback forward(poolStop, [this] { stopSource.request_stop(); });
            try {
                job(stopSource.get_token());
            } catch (...) {
                // The next run comes all the same; the job reports its own
                // failures.
            }
        }
        {
            std::lock_guard lock(mutex);
            running = false;
            if (ended)
                return;
        }
        if (scheduler->stopped() || poolStop.stop_requested()) {
            end();
            return;
        }
        // Unlocked: a stopped scheduler runs the work at once, here.
        scheduler->schedule(key, interval, [weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->fire();
        });
    }
};

namespace {

std::string uniqueKey(const std::string& name) {
    // Scheduling under a key replaces what waits there, so two jobs with the same name need
    // different keys.
    static std::atomic<std::uint64_t> next{0};
    return "repeating:" + name + "#" + std::to_string(next++);
}

}  // namespace

RepeatingJob::RepeatingJob(std::string name, Duration interval,
                           std::shared_ptr<Scheduler> scheduler, std::shared_ptr<WorkerPool> pool,
                           Job job)
    : state_(std::make_shared<State>()) {
    state_->key = uniqueKey(name);
    state_->interval = interval;
    state_->scheduler = std::move(scheduler);
    state_->pool = std::move(pool);
    state_->job = std::move(job);
}

RepeatingJob::~RepeatingJob() {
    stop();
}

void RepeatingJob::start() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->started)
            return;
        state_->started = true;
    }
    state_->submitRun();
}

bool RepeatingJob::runNow() {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->started || state_->ended || state_->running)
            return false;
    }
    // If the waiting work fires before this cancel, its run is already claimed and submitRun
    // returns false.
    state_->scheduler->cancel(state_->key);
    return state_->submitRun();
}

void RepeatingJob::stop() {
    {
        std::lock_guard lock(state_->mutex);
        // Set before the cancel: a run that schedules its successor just after the cancel leaves
        // work that finds ended set and submits nothing.
        state_->ended = true;
    }
    state_->stopSource.request_stop();
    state_->scheduler->cancel(state_->key);
}

bool RepeatingJob::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

bool RepeatingJob::active() const {
    std::lock_guard lock(state_->mutex);
    return state_->started && !state_->ended;
}

}  // namespace tessaline::platform
