#pragma once

// Work that must not hold up the main thread (network, store, files) runs
// here, each job on a thread of its own, so a browser sign-in waiting minutes
// never delays a sync. stop() asks every job to stop and waits for them.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tessaline::app {

class TaskRunner {
  public:
    using Job = std::function<void(std::stop_token)>;

    TaskRunner() = default;
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Starts the job at once; after stop() the job is dropped.
    void run(Job job);
    void stop();

  private:
    struct Entry {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reapLocked();

    std::mutex mutex_;
    std::list<Entry> entries_;
    bool stopped_ = false;
};

// One thread that runs jobs one at a time in the order given.
class SerialRunner {
  public:
    using Job = std::function<void(std::stop_token)>;

    SerialRunner();
    ~SerialRunner();
    SerialRunner(const SerialRunner&) = delete;
    SerialRunner& operator=(const SerialRunner&) = delete;

    void enqueue(Job job);
    // Drops waiting jobs, asks the running one to stop and waits for it.
    void stop();

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::jthread thread_;
};

}  // namespace tessaline::app
