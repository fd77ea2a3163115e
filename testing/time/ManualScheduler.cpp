/*
 * Runs keyed, delayed work and wakes sleeping callers against a clock moved by hand. schedule()
 * files work by due time, advance() steps the clock through those times and runs what it meets,
 * and stop() runs whatever is left at once. One mutex guards the state and is released while work
 * runs, so work may call back in.
 */
#include "testing/time/ManualScheduler.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessaline::platform {

struct ManualScheduler::State {
    // Due time first, then the order of scheduling.
    using Slot = std::pair<Instant, std::uint64_t>;
    struct Entry {
        std::string key;
        Work work;
    };

    explicit State(std::shared_ptr<ManualClock> clock) : clock(std::move(clock)) {}

    bool removeLocked(const std::string& key) {
        auto found = slots.find(key);
        if (found == slots.end())
            return false;
        waiting.erase(found->second);
        slots.erase(found);
        return true;
    }

    std::shared_ptr<ManualClock> clock;
    mutable std::mutex mutex;
    std::condition_variable_any sleepersWake;
    // Each waiting entry has its slot in `slots` under the same key; the two maps change together
    // under the mutex.
    std::map<Slot, Entry> waiting;
    std::unordered_map<std::string, Slot> slots;
    std::uint64_t nextSequence = 0;
    std::size_t sleepers = 0;
    // Counts every entry into sleepFor() and never falls, unlike `sleepers`, so a sleep that has
    // already ended still satisfies waitForSleeps().
    std::size_t sleeps = 0;
    bool stopped = false;
};

ManualScheduler::ManualScheduler(std::shared_ptr<ManualClock> clock)
    : state_(std::make_unique<State>(std::move(clock))) {}

ManualScheduler::~ManualScheduler() {
    stop();
}

void ManualScheduler::schedule(const std::string& key, Duration delay, Work work) {
    std::unique_lock lock(state_->mutex);
    // Once stopped, work runs at once on the caller's thread, whatever its delay.
    if (state_->stopped) {
        lock.unlock();
        work();
        return;
    }
    // A key holds one pending work, so the new one replaces the old; without this, the emplace
    // into `slots` below would keep the old slot.
    state_->removeLocked(key);
    const State::Slot slot{state_->clock->now() + std::max(delay, Duration::zero()),
                           state_->nextSequence++};
    state_->waiting.emplace(slot, State::Entry{key, std::move(work)});
    state_->slots.emplace(key, slot);
}

bool ManualScheduler::cancel(const std::string& key) {
    std::lock_guard lock(state_->mutex);
    return state_->removeLocked(key);
}

bool ManualScheduler::sleepFor(Duration delay, std::stop_token stop) {
    std::unique_lock lock(state_->mutex);
    const Instant due = state_->clock->now() + std::max(delay, Duration::zero());
    ++state_->sleepers;
    ++state_->sleeps;
    // Wakes waitForSleeps(); notify_all, because other sleepers wait on the same variable and
    // could swallow a single wake-up.
    state_->sleepersWake.notify_all();
    state_->sleepersWake.wait(lock, stop,
                              [&] { return state_->stopped || state_->clock->now() >= due; });
    --state_->sleepers;
    // A stop wins even if the due time has also been reached.
    return !state_->stopped && !stop.stop_requested();
}

void ManualScheduler::stop() {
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
    state_->sleepersWake.notify_all();
    for (auto& work : left)
        work();
}

bool ManualScheduler::stopped() const {
    std::lock_guard lock(state_->mutex);
    return state_->stopped;
}

void ManualScheduler::advance(Duration by) {
    // From 0 with works due at 10 and 20, advance(15) sets the clock to 10, runs the first, then
    // ends at 15 with the second still waiting.
    const Instant target = state_->clock->now() + by;
    // The clock steps to each due time in turn, so a work reads the time it
    // was due at and work it schedules within the step runs in it too.
    while (true) {
        Work work;
        {
            std::lock_guard lock(state_->mutex);
            auto first = state_->waiting.begin();
            if (first == state_->waiting.end() || first->first.first > target)
                break;
            if (first->first.first > state_->clock->now())
                state_->clock->set(first->first.first);
            work = std::move(first->second.work);
            // Forgotten before it runs, so the work can schedule its own key again; `slots` goes
            // first because the key lives in the entry.
            state_->slots.erase(first->second.key);
            state_->waiting.erase(first);
        }
        state_->sleepersWake.notify_all();
        work();
    }
    {
        // Changing the time under the mutex keeps a sleeper from missing the wake-up between
        // testing its condition and starting to wait.
        std::lock_guard lock(state_->mutex);
        if (target > state_->clock->now())
            state_->clock->set(target);
    }
    state_->sleepersWake.notify_all();
}

std::size_t ManualScheduler::pendingCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting.size();
}

std::size_t ManualScheduler::sleeperCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->sleepers;
}

void ManualScheduler::waitForSleeps(std::size_t count) const {
    std::unique_lock lock(state_->mutex);
    state_->sleepersWake.wait(lock, [&] { return state_->sleeps >= count; });
}

}  // namespace tessaline::platform
