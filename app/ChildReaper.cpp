/*
 * Watches children through one pidfd each and collects their wait status when poll reports them
 * ended. The first watch() submits a job to the pool; later calls add to the list and wake that
 * job, which leaves when no child remains or a stop is asked for. The job and the reaper share
 * State, whose mutex guards the list and both flags but is released during waits and callbacks.
 */
#include "app/ChildReaper.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs/FileDescriptor.h"
#include "platform/io/WakeablePoll.h"

namespace tessaline::app {

using platform::FileDescriptor;

namespace {

// Returns -1 with errno set on failure, which watch() reports as a system_error.
int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// The child has ended (its pidfd is readable): collects its status.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

struct ChildReaper::State {
    struct Child {
        pid_t pid;
        FileDescriptor pidfd;
        Ended ended;
    };

    mutable std::mutex mutex;
    std::condition_variable loopEnd;
    std::vector<Child> children;
    platform::WakeablePoll wake;
    // True from the watch() that claims the job until the loop leaves or the job is dropped, so
    // two loops never run at once.
    bool looping = false;
    bool stopped = false;

    void loop(std::stop_token poolStop) {
        // Runs at once if the stop was already requested. It does not take the mutex, so it cannot
        // block on a loop that holds it.
        std::stop_callback wakeOnStop(poolStop, [this] { wake.wake(); });
        std::vector<pollfd> polled;
        std::unique_lock lock(mutex);
        while (!stopped && !poolStop.stop_requested() && !children.empty()) {
            polled.clear();
            for (const Child& child : children)
                polled.push_back({child.pidfd.get(), POLLIN, 0});
            // Released for the wait so that watch(), stop() and watchedCount() can get in.
            lock.unlock();
            const platform::WakeablePoll::Outcome outcome = wake.wait(polled);
            std::vector<Child> ended;
            lock.lock();
            if (outcome == platform::WakeablePoll::Outcome::failed)
                break;
            // Children added meanwhile were not polled: they sit at the end.
            for (std::size_t i = 0; i < polled.size(); ++i) {
                if (polled[i].revents == 0)
                    continue;
                // Found by descriptor because erasing shifts positions: with entries 0 and 1 both
                // ready, removing the first moves the second to 0.
                auto at = std::find_if(children.begin(), children.end(), [&](const Child& child) {
                    return child.pidfd.get() == polled[i].fd;
                });
                if (at != children.end()) {
                    ended.push_back(std::move(*at));
                    children.erase(at);
                }
            }
            // Callbacks run unlocked and may call watch(). They must not call stop(), which would
            // wait for the very loop that is running them.
            lock.unlock();
            for (Child& child : ended) {
                const int status = reap(child.pid);
                if (child.ended) {
                    try {
                        child.ended(status);
                    } catch (...) {
                        // The caller's report; the other children are still
                        // to be reaped.
                    }
                }
            }
            lock.lock();
        }
        // When the list has run empty, the lock has been held since that check: a concurrent
        // watch() either had its child seen by the loop or finds false here and starts a new job.
        looping = false;
        loopEnd.notify_all();
    }
};

ChildReaper::ChildReaper(std::shared_ptr<platform::WorkerPool> pool)
    : pool_(std::move(pool)), state_(std::make_shared<State>()) {
    if (!pool_)
        throw std::invalid_argument("ChildReaper needs the program's workers");
}

ChildReaper::~ChildReaper() {
    stop();
}

void ChildReaper::watch(pid_t pid, Ended ended) {
    // A child that has already ended but is not yet reaped still gets a pidfd, which is readable
    // immediately.
    FileDescriptor pidfd(openPidfd(pid));
    if (!pidfd)
        throw std::system_error(errno, std::generic_category(), "cannot watch a started program");
    bool startLoop = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped)
            return;
        state_->children.push_back({pid, std::move(pidfd), std::move(ended)});
        // The exchange returns the old value: the first caller gets false and starts the job, the
        // next gets true and only wakes it.
        startLoop = !std::exchange(state_->looping, true);
    }
    if (!startLoop) {
        state_->wake.wake();
        return;
    }
    // A job the pool drops unrun (it is stopping) ends the wait all the same.
    auto ran = std::make_shared<bool>(false);
    // The deleter runs when the last copy of the job is gone, even though the pointer is null.
    // After a run it does nothing, since loop() has reset the flag itself.
    std::shared_ptr<void> unrun(nullptr, [state = state_, ran](void*) {
        if (*ran)
            return;
        std::lock_guard lock(state->mutex);
        state->looping = false;
        state->loopEnd.notify_all();
    });
    // Submitted without the mutex held, because a job dropped right here would lock it in the
    // deleter.
    pool_->submit([state = state_, ran, unrun](std::stop_token stop) {
        *ran = true;
        state->loop(stop);
    });
}

void ChildReaper::stop() {
    std::unique_lock lock(state_->mutex);
    state_->stopped = true;
    state_->wake.wake();
    // Waiting gives up the mutex, which the loop needs in order to leave. Only then is the list
    // cleared, so no pidfd is closed while it is being polled.
    state_->loopEnd.wait(lock, [&] { return !state_->looping; });
    state_->children.clear();
}

std::size_t ChildReaper::watchedCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->children.size();
}

}  // namespace tessaline::app
