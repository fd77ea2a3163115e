/*
 * Keeps posted work in a map ordered by due time and posting number, and runs it only inside
 * runUntilIdle(), on the calling thread. Due times come from the shared ManualClock, so delayed
 * work waits until that clock reaches them. One mutex guards the map and the counter.
 */
#include "testing/time/ManualMainQueue.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tessaline::platform {

struct ManualMainQueue::State {
    explicit State(std::shared_ptr<ManualClock> clock) : clock(std::move(clock)) {}

    std::shared_ptr<ManualClock> clock;
    // Taken at construction, so build the queue on the thread that should count as main.
    const std::thread::id mainThread = std::this_thread::get_id();
    mutable std::mutex mutex;
    // Due time first, then the order of posting.
    std::map<std::pair<Instant, std::uint64_t>, Work> queued;
    std::uint64_t nextSequence = 0;
};

ManualMainQueue::ManualMainQueue(std::shared_ptr<ManualClock> clock)
    : state_(std::make_unique<State>(std::move(clock))) {}

ManualMainQueue::~ManualMainQueue() = default;

void ManualMainQueue::post(Work work) {
    postAfter(Duration::zero(), std::move(work));
}

void ManualMainQueue::postAfter(Duration delay, Work work) {
    std::lock_guard lock(state_->mutex);
    const Instant due = state_->clock->now() + std::max(delay, Duration::zero());
    state_->queued.emplace(std::pair{due, state_->nextSequence++}, std::move(work));
}

bool ManualMainQueue::isMainThread() const {
    return std::this_thread::get_id() == state_->mainThread;
}

std::size_t ManualMainQueue::runUntilIdle() {
    std::size_t ran = 0;
    while (true) {
        Work work;
        {
            std::lock_guard lock(state_->mutex);
            auto first = state_->queued.begin();
            if (first == state_->queued.end() || first->first.first > state_->clock->now())
                return ran;
            work = std::move(first->second);
            state_->queued.erase(first);
        }
        // Runs unlocked, because work may post more work and the mutex is not recursive.
        work();
        ++ran;
    }
}

std::size_t ManualMainQueue::advance(Duration by) {
    // The clock jumps in one move, so works due along the way read the final time rather than
    // their own.
    state_->clock->advance(by);
    return runUntilIdle();
}

std::size_t ManualMainQueue::pendingCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->queued.size();
}

}  // namespace tessaline::platform
