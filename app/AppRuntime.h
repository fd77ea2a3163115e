#pragma once

// What the controllers of the application share: their services, the hop to
// the main thread, the worker jobs and the stop. Every field of a controller
// lives on the main thread (the MainQueue); every wait (sign-in, network,
// store, files, generator, cycle) runs in a job on a worker thread and comes
// back to the main thread before it touches a field.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>

#include "app/AppServices.h"
#include "app/TaskRunner.h"

namespace tessaline::app {

// Thrown out of a wait for the main thread once the application stops; ends
// the job that waited.
struct Stopping : std::exception {
    const char* what() const noexcept override { return "the application is stopping"; }
};

std::int64_t wholeSeconds(platform::Duration duration);

class AppRuntime : public std::enable_shared_from_this<AppRuntime> {
  public:
    static std::shared_ptr<AppRuntime> create(AppServices services);
    AppRuntime(const AppRuntime&) = delete;
    AppRuntime& operator=(const AppRuntime&) = delete;

    const AppServices& services() const { return services_; }
    const platform::Logger& log() const { return services_.log; }
    const platform::Logger& print() const { return services_.print; }
    platform::Instant now() const { return services_.clock->now(); }

    // Main thread: whether shutdown has begun.
    bool stopping() const { return stopping_; }

    // Starts the job on a worker thread of its own; dropped once stopped.
    void run(TaskRunner::Job job) { tasks_.run(std::move(job)); }

    // Runs `work` on the main thread and returns its result; from a worker it
    // waits, and throws Stopping once the application stops before the work
    // began.
    template <typename F>
    auto onMain(F&& work) -> decltype(work());

    // The first step of shutdown (main thread): no main-thread work begins
    // any more, every wait for it ends, and every timer stops.
    void beginStop();
    // The last step: asks every job to stop and waits for them.
    void stopJobs() { tasks_.stop(); }

  private:
    explicit AppRuntime(AppServices services)
        : services_(std::move(services)), tasks_(services_.workers) {}

    AppServices services_;
    bool stopping_ = false;
    std::stop_source lifetime_;
    TaskRunner tasks_;
};

template <typename F>
auto AppRuntime::onMain(F&& work) -> decltype(work()) {
    using Result = decltype(work());
    if (services_.mainQueue->isMainThread()) {
        if (stopping_)
            throw Stopping();
        return work();
    }
    struct Call {
        std::mutex mutex;
        std::condition_variable_any finished;
        bool started = false;
        bool done = false;
        bool abandoned = false;
        std::exception_ptr error;
        std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
    };
    auto call = std::make_shared<Call>();
    std::weak_ptr<AppRuntime> weak = weak_from_this();
    services_.mainQueue->post([call, weak, &work] {
        {
            std::lock_guard lock(call->mutex);
            if (call->abandoned)
                return;
            call->started = true;
        }
        auto self = weak.lock();
        try {
            if (!self || self->stopping_)
                throw Stopping();
            if constexpr (std::is_void_v<Result>)
                work();
            else
                call->result.emplace(work());
        } catch (...) {
            call->error = std::current_exception();
        }
        {
            std::lock_guard lock(call->mutex);
            call->done = true;
        }
        call->finished.notify_all();
    });
    std::unique_lock lock(call->mutex);
    call->finished.wait(lock, lifetime_.get_token(), [&] { return call->done; });
    if (!call->done) {
        if (!call->started) {
            call->abandoned = true;
            throw Stopping();
        }
        // Already running on the main thread: it uses `work`, so wait it out.
        call->finished.wait(lock, [&] { return call->done; });
    }
    if (call->error)
        std::rethrow_exception(call->error);
    if constexpr (!std::is_void_v<Result>)
        return std::move(*call->result);
}

}  // namespace tessaline::app
