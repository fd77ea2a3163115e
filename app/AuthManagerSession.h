#pragma once

// The program's session service: the browser sign-in manager.

#include <memory>

#include "app/SessionService.h"
#include "desktop/AuthManager.h"

namespace tessaline::app {

class AuthManagerSession final : public SessionService {
  public:
    explicit AuthManagerSession(std::shared_ptr<desktop::AuthManager> manager)
        : manager_(std::move(manager)) {}

    RestoreResult restoreSession() override;
    void login() override { manager_->login(); }
    void handleCallback(const std::string& url) override { manager_->handleCallback(url); }
    bool isAuthenticated() override { return manager_->isAuthenticated(); }
    std::string getAccessToken() override { return manager_->getAccessToken(); }
    // A renewal the backend refused (or that found no session) is the API
    // client's APIError::unauthorized; a passing failure reaches it unchanged.
    std::string accessTokenAfterRejection(const std::string& rejectedToken) override;
    void signOut() override { manager_->signOut(); }

  private:
    std::shared_ptr<desktop::AuthManager> manager_;
};

}  // namespace tessaline::app
