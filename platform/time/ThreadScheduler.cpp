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

// Shared by the scheduler and its thread, so that a work which drops the
// last reference to the scheduler does not pull the state from under the
// thread running it.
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

    std::mutex mutex;
    std::condition_variable workChanged;
    std::condition_variable_any sleepersWake;
    std::map<Slot, Entry> waiting;
    std::unordered_map<std::string, Slot> slots;
    std::uint64_t nextSequence = 0;
    bool stopped = false;
};

void runDueWork(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    while (!state->stopped) {
        if (state->waiting.empty()) {
            state->workChanged.wait(lock);
            continue;
        }
        auto first = state->waiting.begin();
        const SteadyTime due = first->first.first;
        if (std::chrono::steady_clock::now() < due) {
            state->workChanged.wait_until(lock, due);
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
    ThreadScheduler()
        : state_(std::make_shared<State>()), thread_([state = state_] { runDueWork(state); }) {}

    ~ThreadScheduler() override {
        stop();
        // Still joinable when a work of its own stopped the scheduler; a work
        // that drops the last reference cannot wait for itself.
        if (thread_.joinable()) {
            if (std::this_thread::get_id() == thread_.get_id())
                thread_.detach();
            else
                thread_.join();
        }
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
        // The thread sleeps until the earliest due time: only a new earliest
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
            if (state_->stopped)
                return;
            state_->stopped = true;
            for (auto& [slot, entry] : state_->waiting)
                left.push_back(std::move(entry.work));
            state_->waiting.clear();
            state_->slots.clear();
        }
        state_->workChanged.notify_all();
        state_->sleepersWake.notify_all();
        // The work running now finishes before the waiting work runs.
        if (std::this_thread::get_id() != thread_.get_id())
            thread_.join();
        for (auto& work : left)
            work();
    }

  private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<Scheduler> makeThreadScheduler() {
    return std::make_shared<ThreadScheduler>();
}

}  // namespace tessaline::platform
