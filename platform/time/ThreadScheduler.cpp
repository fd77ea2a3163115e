#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/time/Scheduler.h"

namespace tessaline::platform {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Longer delays are cut to this, so a deadline never overflows the steady
// clock; nothing the program schedules comes near it.
constexpr Duration kLongestDelay = std::chrono::hours{24 * 365 * 100};

SteadyTime deadlineAfter(Duration delay) {
    return std::chrono::steady_clock::now() + std::clamp(delay, Duration::zero(), kLongestDelay);
}

// Shared by the scheduler and its loop, so that a work which drops the last
// reference to the scheduler does not pull the state from under the loop
// running it.
struct State {
    // Due time first, then the order of scheduling.
    using Slot = std::pair<SteadyTime, std::uint64_t>;
    struct Entry {
        std::string key;
        Scheduler::Work work;
    };

    bool removeLocked(const std::string& key) {
        auto found = slots.find(key);
        if (found == slots.end())
            return false;
        waiting.erase(found->second);
        slots.erase(found);
        return true;
    }

    // Marks the scheduler stopped and hands back the work still waiting, in
    // due order.
    std::vector<Scheduler::Work> stopLocked() {
        std::vector<Scheduler::Work> left;
        if (stopped)
            return left;
        stopped = true;
        for (auto& [slot, entry] : waiting)
            left.push_back(std::move(entry.work));
        waiting.clear();
        slots.clear();
        return left;
    }

    // The loop's job is gone, run or dropped by its host unrun. A host that
    // stops takes the scheduler with it: work still waiting runs now, here.
    void loopGone() {
        std::vector<Scheduler::Work> left;
        {
            std::lock_guard lock(mutex);
            left = stopLocked();
        }
        sleepersWake.notify_all();
        for (auto& work : left) {
            try {
                work();
            } catch (...) {
            }
        }
        {
            std::lock_guard lock(mutex);
            loopEnded = true;
        }
        loopEnd.notify_all();
    }

    mutable std::mutex mutex;
    std::condition_variable_any workChanged;
    std::condition_variable_any sleepersWake;
    std::condition_variable loopEnd;
    std::map<Slot, Entry> waiting;
    std::unordered_map<std::string, Slot> slots;
    std::uint64_t nextSequence = 0;
    bool stopped = false;
    // The loop's worker, once it runs; the loop has ended (or never will).
    std::thread::id loopThread;
    bool loopEnded = false;
};

void runDueWork(const std::shared_ptr<State>& state, std::stop_token hostStop) {
    std::unique_lock lock(state->mutex);
    state->loopThread = std::this_thread::get_id();
    while (!state->stopped) {
        // The host is going away: the scheduler stops with it (loopGone).
        if (hostStop.stop_requested())
            return;
        if (state->waiting.empty()) {
            state->workChanged.wait(lock, hostStop,
                                    [&] { return state->stopped || !state->waiting.empty(); });
            continue;
        }
        auto first = state->waiting.begin();
        const SteadyTime due = first->first.first;
        if (std::chrono::steady_clock::now() < due) {
            // Until then, or until new work comes first.
            state->workChanged.wait_until(lock, hostStop, due, [&] {
                return state->stopped || state->waiting.empty() ||
                       state->waiting.begin()->first.first != due;
            });
            continue;
        }
        Scheduler::Work work = std::move(first->second.work);
        state->slots.erase(first->second.key);
        state->waiting.erase(first);
        lock.unlock();
        try {
            work();
        } catch (...) {
            // A failing work must not end the scheduler for all later work;
            // reporting its failure is the work's own business.
        }
        // Unlocked: what the work holds may be the last reference to the
        // scheduler, whose stop() takes the lock.
        work = nullptr;
        lock.lock();
    }
}

class ThreadScheduler final : public Scheduler {
  public:
    ThreadScheduler(std::shared_ptr<WorkerPool> host, bool ownsHost)
        : state_(std::make_shared<State>()), ownedHost_(ownsHost ? host : nullptr) {
        // The loop ends when its job is destroyed, whether it ran or the host
        // dropped it unrun (a host already stopping leaves it stopped).
        std::shared_ptr<void> ended(nullptr, [state = state_](void*) { state->loopGone(); });
        host->submit([state = state_, ended = std::move(ended)](std::stop_token stop) {
            runDueWork(state, std::move(stop));
        });
    }

    ~ThreadScheduler() override {
        stop();
        // Joins the loop's worker; from a work of its own this would wait
        // for itself, which is why a scheduler meant to be dropped by its own
        // work runs on a host that outlives it.
        if (ownedHost_)
            ownedHost_->stop();
    }

    void schedule(const std::string& key, Duration delay, Work work) override {
        std::unique_lock lock(state_->mutex);
        if (state_->stopped) {
            lock.unlock();
            work();
            return;
        }
        state_->removeLocked(key);
        const State::Slot slot{deadlineAfter(delay), state_->nextSequence++};
        auto placed = state_->waiting.emplace(slot, State::Entry{key, std::move(work)}).first;
        state_->slots.emplace(key, slot);
        // The loop sleeps until the earliest due time: only a new earliest
        // needs to wake it (a download schedules thousands of later ones).
        if (placed == state_->waiting.begin())
            state_->workChanged.notify_one();
    }

    bool cancel(const std::string& key) override {
        std::lock_guard lock(state_->mutex);
        return state_->removeLocked(key);
    }

    bool sleepFor(Duration delay, std::stop_token stop) override {
        const SteadyTime deadline = deadlineAfter(delay);
        std::unique_lock lock(state_->mutex);
        state_->sleepersWake.wait_until(lock, stop, deadline, [this] { return state_->stopped; });
        return !state_->stopped && !stop.stop_requested();
    }

    void stop() override {
        std::vector<Work> left;
        {
            std::lock_guard lock(state_->mutex);
            left = state_->stopLocked();
        }
        state_->workChanged.notify_all();
        state_->sleepersWake.notify_all();
        // The work running now finishes before the waiting work runs.
        {
            std::unique_lock lock(state_->mutex);
            if (state_->loopThread != std::this_thread::get_id())
                state_->loopEnd.wait(lock, [&] { return state_->loopEnded; });
        }
        for (auto& work : left)
            work();
    }

    bool stopped() const override {
        std::lock_guard lock(state_->mutex);
        return state_->stopped;
    }

  private:
    std::shared_ptr<State> state_;
    std::shared_ptr<WorkerPool> ownedHost_;
};

}  // namespace

std::shared_ptr<Scheduler> makeThreadScheduler(std::shared_ptr<WorkerPool> host) {
    return std::make_shared<ThreadScheduler>(std::move(host), false);
}

std::shared_ptr<Scheduler> makeThreadScheduler() {
    return std::make_shared<ThreadScheduler>(makeThreadWorkerPool({.maximumWorkers = 1}), true);
}

}  // namespace tessaline::platform
