#pragma once

// What the application state asks of the sign-in manager. The program gives
// the browser sign-in over the secret store; tests may script it.

#include <string>

namespace tessaline::app {

class SessionService {
  public:
    // Why a restore did not restore: what was not reached (no network yet at
    // login, a keyring that did not answer in time) is worth trying again,
    // what the backend refused is not.
    enum class RestoreResult { restored, nothingStored, refused, notReached };

    virtual ~SessionService() = default;

    // All of these block; the application calls them off its main thread.
    virtual RestoreResult restoreSession() = 0;
    virtual void login() = 0;
    virtual void handleCallback(const std::string& url) = 0;
    virtual bool isAuthenticated() = 0;
    virtual std::string getAccessToken() = 0;
    // For a request refused with 401 that carried `rejectedToken`.
    virtual std::string accessTokenAfterRejection(const std::string& rejectedToken) = 0;
    // Cannot fail.
    virtual void signOut() = 0;
};

}  // namespace tessaline::app
