#pragma once

// The running tray program. Its parts are members made in the order they are
// wired: the Qt application, the main queue, the executor, the openers'
// reaper, the application state, the delegate, the tray, the instance server
// and the signal thread. The destructor is the shutdown; the members then go
// in the reverse of that order.

#include <signal.h>

#include <QApplication>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/AppState.h"
#include "app/ChildReaper.h"
#include "app/InstanceChannel.h"
#include "app/MenuCommands.h"
#include "app/MenuModel.h"
#include "app/TessalineAppDelegate.h"
#include "app/ui/QtMainQueue.h"
#include "app/ui/Tray.h"
#include "desktop/ConcreteAppcastUpdater.h"
#include "platform/log/Log.h"
#include "platform/time/Executor.h"

namespace tessaline::app::ui {

class TrayProgram {
  public:
    // Takes over the instance lock, blocks the stop signals for every thread
    // to come, and wires the program up to its signal thread. `urls` are the
    // program's own tessaline:// arguments, delivered first by run().
    TrayProgram(int argc, char** argv, std::unique_ptr<InstanceLock> lock,
                const InstancePaths& paths, std::filesystem::path home,
                std::vector<std::string> urls);
    // In this order: no more requests from other starts; gone from the
    // desktop at once, even while a cycle still ends; the state's work and
    // every worker joined within the quit limit; the openers' reaper; the main
    // queue; the signal thread.
    ~TrayProgram();
    TrayProgram(const TrayProgram&) = delete;
    TrayProgram& operator=(const TrayProgram&) = delete;

    // False when the state could not be made (its alert has been shown) or
    // the instance channel could not be served: the program then exits with 1.
    bool started() const { return state_ != nullptr && server_.has_value(); }
    // Why the instance channel could not be served; nothing when it is.
    const std::optional<std::string>& channelFailure() const { return channelFailure_; }
    // Finishes the launch and runs the event loop until quit; the exit status.
    int run();

  private:
    void perform(MenuAction action);

    const std::filesystem::path home_;
    const std::vector<std::string> urls_;
    std::unique_ptr<InstanceLock> lock_;
    sigset_t stopSignals_;
    int argc_;
    QApplication application_;
    std::shared_ptr<QtMainQueue> queue_;
    platform::Logger print_;
    // The one owner of the program's threads: the state's jobs, the
    // scheduler's loop, the update checks and the openers' reaper run on it.
    std::shared_ptr<platform::Executor> executor_;
    ChildReaper openers_;
    Opener open_;
    std::shared_ptr<AppState> state_;
    // The rest exists only once the state does.
    std::optional<desktop::ConcreteAppcastUpdater> appcastUpdater_;
    std::optional<TessalineAppDelegate> delegate_;
    std::optional<Tray> tray_;
    QTimer hostWatch_;
    desktop::UpdateManager* watchedUpdates_ = nullptr;
    std::optional<InstanceServer> server_;
    std::optional<std::string> channelFailure_;
    std::thread signalWaiter_;
    int status_ = 0;
};

}  // namespace tessaline::app::ui
