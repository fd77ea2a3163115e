#pragma once

// The application's second updater, held for the life of the tray and read by
// nothing. Its controller is made with the updater not started and without
// delegates, so it never checks the feed on its own; a check asked of it goes
// to that controller, whose unstarted updater checks nothing. It logs nothing
// and never changes its published fields. The updates the member sees come
// from UpdateManager.

#include <optional>
#include <string>

namespace tessaline::desktop {

// The update framework's controller as far as this updater uses it: whether
// its updater was started, its delegates and its updater's settings.
struct AppcastUpdaterController {
    bool updaterStarted = false;
    bool hasUpdaterDelegate = false;
    bool hasUserInterfaceDelegate = false;
    // Absent: left as the framework has it.
    std::optional<bool> automaticallyChecksForUpdates;
    std::optional<double> updateCheckInterval;  // seconds
    std::optional<bool> automaticallyDownloadsUpdates;
    // User-initiated checks asked of the controller.
    int checksRequested = 0;

    // A user-initiated check: only a started updater checks the feed.
    void checkForUpdates() { ++checksRequested; }
    bool canCheckForUpdates() const { return updaterStarted; }
};

class ConcreteAppcastUpdater {
  public:
    static constexpr double kUpdateCheckInterval = 43200;  // 12 hours

    ConcreteAppcastUpdater() {
        updaterController_.updateCheckInterval = kUpdateCheckInterval;
        updaterController_.automaticallyDownloadsUpdates = false;
    }

    const AppcastUpdaterController& updaterController() const { return updaterController_; }
    bool updateAvailable() const { return updateAvailable_; }
    const std::optional<std::string>& statusMessage() const { return statusMessage_; }

    void checkForUpdates() { updaterController_.checkForUpdates(); }
    bool canCheckForUpdates() const { return updaterController_.canCheckForUpdates(); }

  private:
    AppcastUpdaterController updaterController_;
    bool updateAvailable_ = false;
    std::optional<std::string> statusMessage_;
};

}  // namespace tessaline::desktop
