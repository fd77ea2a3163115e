/*
 * Runs jobs on threads that are started on demand up to a bound and kept until the pool stops.
 * submit() queues a job and either starts a worker or wakes one; each worker loops in work(),
 * taking the oldest job and running it unlocked. One mutex guards the queue, the worker list, the
 * idle count and the stopping flag. Stopping empties the queue, signals the shared token and then
 * joins.
 */
#include "platform/time/WorkerPool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tessaline::platform {
namespace {

void runGuarded(WorkerPool::Job& job, std::stop_token stop) {
    try {
        job(std::move(stop));
    } catch (...) {
        // A failing job must not take its worker with it; reporting the
        // failure is the job's own business.
    }
}

class ThreadWorkerPool final : public WorkerPool {
  public:
    explicit ThreadWorkerPool(WorkerPoolOptions options)
        : maximumWorkers_(options.maximumWorkers == 0 ? 1 : options.maximumWorkers) {}

    ~ThreadWorkerPool() override { stop(); }

    bool submit(Job job) override {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return false;
        waiting_.push_back(std::move(job));
        // Compares with the queue, not with zero, because a woken worker counts as idle until it
        // gets the lock. With one idle worker and one job already waiting for it, a second job
        // makes 1 < 2 and starts another worker.
        if (idle_ < waiting_.size() && workers_.size() < maximumWorkers_)
            workers_.emplace_back([this] { work(); });
        else
            wake_.notify_one();
        return true;
    }

    void requestStop() override {
        std::deque<Job> dropped;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            stopping_ = true;
            dropped.swap(waiting_);
        }
        wake_.notify_all();
        stopSource_.request_stop();
        // Destroyed unlocked: what a job holds may stop other things.
        dropped.clear();
    }

    void stop() override {
        requestStop();
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            // Joined outside the lock, which workers need in order to leave. The list cannot grow
            // again, since submit() now refuses, and a repeated stop() finds it empty.
            workers.swap(workers_);
        }
        for (auto& worker : workers)
            worker.join();
    }

  private:
    void work() {
        std::unique_lock lock(mutex_);
        while (true) {
            ++idle_;
            wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
            --idle_;
            if (stopping_)
                return;
            Job job = std::move(waiting_.front());
            waiting_.pop_front();
            lock.unlock();
            runGuarded(job, stopSource_.get_token());
            // Unlocked: what the job holds may be the last reference to
            // something that submits to this pool.
            job = nullptr;
            lock.lock();
        }
    }

    const std::size_t maximumWorkers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> waiting_;
    std::vector<std::thread> workers_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::stop_source stopSource_;
};

}  // namespace

std::shared_ptr<WorkerPool> makeThreadWorkerPool(WorkerPoolOptions options) {
    return std::make_shared<ThreadWorkerPool>(options);
}

}  // namespace tessaline::platform
