#pragma once

// The member's session: the restore at start (retried while the backend is
// not reached), sign-in, sign-out, signing in again after the session
// expired, the URLs sent to the program, and the registration of this
// machine with the organisation.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/AppRuntime.h"
#include "app/AppViewModel.h"
#include "app/SyncController.h"
#include "desktop/UpdateManager.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::app {

class SessionController : public std::enable_shared_from_this<SessionController> {
  public:
    static constexpr const char* kClientVersion = "1.0.0";

    SessionController(std::shared_ptr<AppRuntime> runtime, std::shared_ptr<AppViewModel> view,
                      std::shared_ptr<SyncController> sync);
    SessionController(const SessionController&) = delete;
    SessionController& operator=(const SessionController&) = delete;

    // ---- main thread ----
    bool hasRestoredSession() const { return hasRestoredSession_; }
    desktop::UpdateManager* updateManager() const { return updateManager_.get(); }

    // Once; later calls do nothing. Starts the update manager too.
    void attemptSessionRestore();
    void signIn();
    void signOut();
    void reSignIn();
    void handleURL(const std::string& url);
    // Any thread: hands the URL to handleURL on the main thread.
    void deliverURL(std::string url);
    // Part of shutdown: the update manager ends.
    void stop() { updateManager_.reset(); }

    // Blocking, on a worker thread; a failure is logged and passed over.
    // Returns the user the service registered this machine for: the
    // signed-in one; absent when the registration failed.
    std::optional<platform::Uuid> registerClient(const platform::Uuid& orgId,
                                                 std::stop_token stop = {});

  private:
    void runRestore(std::uint64_t generation, std::stop_token stop);
    void scheduleRestoreRetry();
    void runSignIn(std::stop_token stop);
    void runCallback(const std::string& url, std::stop_token stop);
    // Hands the session's token to the API client; worker thread.
    void passTokenOn();
    void showSignedOut();
    bool takeConfigurationError(const char* operation);

    std::shared_ptr<AppRuntime> runtime_;
    std::shared_ptr<AppViewModel> view_;
    std::shared_ptr<SyncController> sync_;
    const platform::Logger& log_;
    const platform::Logger& print_;

    std::unique_ptr<desktop::UpdateManager> updateManager_;
    bool hasRestoredSession_ = false;
    // Restore retries; a sign-in or sign-out moves the generation on.
    std::uint64_t sessionGeneration_ = 0;
    std::size_t restoreAttempt_ = 0;
};

}  // namespace tessaline::app
