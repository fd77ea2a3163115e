#pragma once

// Where the outcome of a check the member asked for goes: the tray shows it
// and, at the member's request, opens the release page. Nothing is ever
// downloaded, installed or run. Called on the main thread.

#include <string>

#include "platform/log/Log.h"

namespace tessaline::desktop {

class UpdatePrompt {
  public:
    virtual ~UpdatePrompt() = default;
    // `releasePage` is an http or https address, or empty when the feed gave
    // none that may be opened.
    virtual void updateFound(const std::string& version, const std::string& releasePage) = 0;
    virtual void upToDate() = 0;
    virtual void checkFailed(const std::string& description) = 0;
};

// Without a tray: the outcome as a printed line.
class LoggingUpdatePrompt final : public UpdatePrompt {
  public:
    explicit LoggingUpdatePrompt(platform::Logger log) : log_(std::move(log)) {}

    void updateFound(const std::string& version, const std::string& releasePage) override {
        log_("Tessaline " + version + " is available" +
             (releasePage.empty() ? std::string() : ": " + releasePage));
    }
    void upToDate() override { log_("Tessaline is up to date"); }
    void checkFailed(const std::string& description) override {
        log_("Checking for updates failed: " + description);
    }

  private:
    platform::Logger log_;
};

}  // namespace tessaline::desktop
