#pragma once

// Keeps the application informed of new versions: the update feed is read at
// start and then every check interval, as repeating work on the scheduler
// whose checks run on the worker pool; a check the member asks for runs at
// once and reports to the UpdatePrompt. Published state lives on the main
// thread, where results arrive through the MainQueue.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/UpdatePrompt.h"
#include "platform/log/Log.h"
#include "platform/time/MainQueue.h"
#include "platform/time/Scheduler.h"
#include "platform/time/WorkerPool.h"

namespace tessaline::desktop {

struct UpdateManagerOptions {
    // Required: where results reach the main thread.
    std::shared_ptr<platform::MainQueue> mainQueue;
    // The program's own display version; only higher versions are updates.
    std::string programVersion;
    // Printed lines; the application gives a logger with the "[TVX] " prefix.
    platform::Logger log;
    // Outcomes of member-initiated checks. Absent: printed to `log`.
    std::shared_ptr<UpdatePrompt> prompt;
    platform::Duration checkInterval = std::chrono::seconds(14400);
    // Required: the program's scheduler, which times the checks, and its
    // workers, which run them.
    std::shared_ptr<platform::Scheduler> scheduler;
    std::shared_ptr<platform::WorkerPool> workers;
};

class UpdateManager {
  public:
    // The feed address: the environment variable TESSALINE_UPDATE_FEED_URL when
    // it holds an absolute http(s) URL, else the built-in backend URL followed
    // by "storage/v1/object/public/releases/appcast.xml"; empty when neither.
    static std::string defaultFeedURL();

    UpdateManager(std::string appcastURL, UpdateManagerOptions options);
    // Ends the checks (a fetch under way is asked to stop); results still on
    // their way are dropped.
    ~UpdateManager();
    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    // Starts checking, replacing the checks of an earlier start. Main thread.
    void start();
    // A check the member asked for. Main thread.
    void checkForUpdates();
    // False before start, without a feed, while a check runs and once the
    // checks have ended.
    bool canCheckForUpdates() const;
    // Whether the checks go on: from a start with a feed until the scheduler
    // or the pool stops.
    bool checksRunning() const;

    // Published state, main thread only.
    bool updateAvailable() const;
    std::optional<std::string> latestVersion() const;
    std::optional<std::string> statusMessage() const;
    bool isUpdating() const;
    // Called on the main thread after the published state changed.
    void setChangeListener(std::function<void()> listener);

    const std::string& appcastURL() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tessaline::desktop
