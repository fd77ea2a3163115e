#include "app/PeriodicSync.h"

#include <algorithm>
#include <mutex>

namespace tessaline::app {

// Hands each cycle to the runtime, whose stop waits for the jobs it runs.
class PeriodicSync::Jobs final : public platform::WorkerPool {
  public:
    explicit Jobs(std::weak_ptr<AppRuntime> runtime) : runtime_(std::move(runtime)) {}

    bool submit(Job job) override {
        auto runtime = runtime_.lock();
        if (!runtime)
            return false;
        runtime->run(std::move(job));
        return true;
    }
    // The runtime's stop ends its jobs.
    void requestStop() override {}
    void stop() override {}

  private:
    std::weak_ptr<AppRuntime> runtime_;
};

// The scheduler, noting whether the next cycle waits on it: from the moment
// the scheduler holds it until it comes due or is cancelled.
class PeriodicSync::Timer final : public platform::Scheduler,
                                  public std::enable_shared_from_this<Timer> {
  public:
    explicit Timer(std::shared_ptr<platform::Scheduler> scheduler)
        : scheduler_(std::move(scheduler)) {}

    void schedule(const std::string& key, platform::Duration delay, Work work) override {
        std::uint64_t ticket;
        {
            std::lock_guard lock(mutex_);
            ticket = ++issued_;
        }
        scheduler_->schedule(key, delay, [weak = weak_from_this(), ticket, work = std::move(work)] {
            if (auto self = weak.lock())
                self->settle(ticket);
            work();
        });
        // Only now is it waiting; a scheduler that ran it at once has settled it.
        std::lock_guard lock(mutex_);
        held_ = std::max(held_, ticket);
    }
    bool cancel(const std::string& key) override {
        {
            std::lock_guard lock(mutex_);
            settled_ = issued_;
        }
        return scheduler_->cancel(key);
    }
    bool sleepFor(platform::Duration delay, std::stop_token stop) override {
        return scheduler_->sleepFor(delay, stop);
    }
    void stop() override { scheduler_->stop(); }
    bool stopped() const override { return scheduler_->stopped(); }

    bool waiting() const {
        std::lock_guard lock(mutex_);
        return held_ > settled_;
    }

  private:
    void settle(std::uint64_t ticket) {
        std::lock_guard lock(mutex_);
        settled_ = std::max(settled_, ticket);
    }

    std::shared_ptr<platform::Scheduler> scheduler_;
    mutable std::mutex mutex_;
    std::uint64_t issued_ = 0;
    std::uint64_t held_ = 0;
    std::uint64_t settled_ = 0;
};

PeriodicSync::PeriodicSync(const std::shared_ptr<AppRuntime>& runtime,
                           std::shared_ptr<platform::Scheduler> scheduler,
                           platform::Duration interval, Cycle cycle)
    : timer_(std::make_shared<Timer>(std::move(scheduler))),
      job_("periodicSync", interval, timer_, std::make_shared<Jobs>(runtime), std::move(cycle)) {}

bool PeriodicSync::waiting() const {
    return job_.active() && timer_->waiting();
}

}  // namespace tessaline::app
