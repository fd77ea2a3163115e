#pragma once

// The application's second updater: never started, it finds nothing, and a
// check asked of it does nothing.

#include <optional>
#include <string>

namespace tessaline::desktop {

class ConcreteAppcastUpdater {
  public:
    bool updateAvailable() const { return false; }
    std::optional<std::string> statusMessage() const { return std::nullopt; }
    void checkForUpdates() {}
    bool canCheckForUpdates() const { return false; }
};

}  // namespace tessaline::desktop
