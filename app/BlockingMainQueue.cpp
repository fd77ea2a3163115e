/*
 * Runs posted work one item at a time on the thread that calls run(). Posting adds an item under
 * the mutex and wakes the loop, which moves due delayed items behind the ready ones, runs the
 * first and looks again. With nothing ready it sleeps until a notification or the next due time.
 */
#include "app/BlockingMainQueue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tessaline::app {

struct BlockingMainQueue::State {
    using Due = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<Work> ready;
    std::map<Due, Work> delayed;  // the sequence number keeps equal times in order
    std::uint64_t sequence = 0;
    bool stopped = false;
    std::thread::id mainThread = std::this_thread::get_id();
};

BlockingMainQueue::BlockingMainQueue() : state_(std::make_unique<State>()) {}

BlockingMainQueue::~BlockingMainQueue() = default;

void BlockingMainQueue::post(Work work) {
    {
        std::lock_guard lock(state_->mutex);
        state_->ready.push_back(std::move(work));
    }
    state_->changed.notify_all();
}

void BlockingMainQueue::postAfter(platform::Duration delay, Work work) {
    {
        std::lock_guard lock(state_->mutex);
        auto due = std::chrono::steady_clock::now() + delay;
        // Map keys are unique, so without the number a second item due at the same instant would
        // be lost. With it, two such items get (t, 0) and (t, 1) and run in that order.
        state_->delayed.emplace(State::Due{due, state_->sequence++}, std::move(work));
    }
    state_->changed.notify_all();
}

bool BlockingMainQueue::isMainThread() const {
    std::lock_guard lock(state_->mutex);
    return std::this_thread::get_id() == state_->mainThread;
}

void BlockingMainQueue::run() {
    std::unique_lock lock(state_->mutex);
    state_->mainThread = std::this_thread::get_id();
    while (!state_->stopped) {
        auto now = std::chrono::steady_clock::now();
        while (!state_->delayed.empty() && state_->delayed.begin()->first.first <= now) {
            state_->ready.push_back(std::move(state_->delayed.begin()->second));
            state_->delayed.erase(state_->delayed.begin());
        }
        if (!state_->ready.empty()) {
            Work work = std::move(state_->ready.front());
            state_->ready.pop_front();
            // The work may itself post, stop the queue or call isMainThread(), and each of these
            // takes the mutex.
            lock.unlock();
            work();
            work = nullptr;  // what it holds may post on its way out
            lock.lock();
            continue;
        }
        // Any wake-up, even a spurious one, leads back to the top, where the stop flag and both
        // queues are checked again.
        if (state_->delayed.empty())
            state_->changed.wait(lock);
        else
            state_->changed.wait_until(lock, state_->delayed.begin()->first.first);
    }
}

void BlockingMainQueue::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
    }
    state_->changed.notify_all();
}

}  // namespace tessaline::app
