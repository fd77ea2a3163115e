#include "app/TaskRunner.h"

#include <atomic>
#include <condition_variable>
#include <deque>

namespace tessaline::app {

TaskRunner::~TaskRunner() {
    stop();
}

void TaskRunner::reapLocked() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->done->load())
            it = entries_.erase(it);  // joins a thread that has returned
        else
            ++it;
    }
}

void TaskRunner::run(Job job) {
    std::lock_guard lock(mutex_);
    if (stopped_)
        return;
    reapLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    entries_.push_back(Entry{std::jthread([job = std::move(job), done](std::stop_token stop) {
                                 job(stop);
                                 done->store(true);
                             }),
                             done});
}

void TaskRunner::stop() {
    std::list<Entry> entries;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        entries.swap(entries_);
    }
    for (auto& entry : entries)
        entry.thread.request_stop();
    entries.clear();
}

struct SerialRunner::State {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<Job> jobs;
    bool stopped = false;
};

SerialRunner::SerialRunner()
    : state_(std::make_shared<State>()), thread_([state = state_](std::stop_token stop) {
          while (true) {
              Job job;
              {
                  std::unique_lock lock(state->mutex);
                  if (!state->changed.wait(lock, stop, [&] { return !state->jobs.empty(); }))
                      return;
                  job = std::move(state->jobs.front());
                  state->jobs.pop_front();
              }
              job(stop);
          }
      }) {}

SerialRunner::~SerialRunner() {
    stop();
}

void SerialRunner::enqueue(Job job) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped)
            return;
        state_->jobs.push_back(std::move(job));
    }
    state_->changed.notify_all();
}

void SerialRunner::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        state_->jobs.clear();
    }
    thread_.request_stop();
    if (thread_.joinable())
        thread_.join();
}

}  // namespace tessaline::app
