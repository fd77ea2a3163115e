#pragma once

// The member's session with the backend's authentication service: browser
// sign-in with PKCE and a loopback callback, sign-in finished through the
// tessaline:// scheme, renewal with the refresh token kept in the secret
// store, restore at start-up and sign-out. The single source of access
// tokens. Thread-safe: the state is guarded by a mutex that is never held
// while the browser hook, the callback wait, a token request or the secret
// store runs, so these calls interleave as the operations wait.

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/AuthError.h"
#include "desktop/AuthState.h"
#include "desktop/KeychainManager.h"
#include "desktop/LocalAuthServer.h"
#include "desktop/TokenEndpoint.h"
#include "desktop/TokenResponse.h"
#include "platform/log/Log.h"
#include "platform/time/Clock.h"
#include "platform/time/Scheduler.h"

namespace tessaline::desktop {

// Lines of the sign-in components: standard output behind "[TVX-Auth] ".
platform::Logger authLogger();
// Lines of the token store: standard output behind "[KeychainManager] ".
platform::Logger keychainLogger();

class AuthManager {
  public:
    // Opens the URL in the member's browser; throws when it cannot. The
    // shell fills it; tests play the browser through it.
    using OpenURL = std::function<void(const std::string& url)>;

    struct Options {
        OpenURL openURL;
        // How long a browser sign-in waits for its callback.
        platform::Duration callbackDeadline = std::chrono::minutes(5);
        // The system clock when empty.
        std::shared_ptr<platform::Clock> clock;
        // Required: the program's scheduler, which times the callback deadline.
        std::shared_ptr<platform::Scheduler> scheduler;
        platform::Logger log = authLogger();
        platform::Logger keychainLog = keychainLogger();
        platform::Duration keychainReadTimeout = KeychainManager::kReadTimeout;
        LocalAuthServer::Options listener;
    };

    // Why restoreSession did not restore: a caller may retry what was not
    // reached (no network yet at login, a secret store that did not answer
    // in time), never what the backend refused.
    enum class RestoreResult { restored, nothingStored, refused, notReached };

    static constexpr const char* kRefreshTokenAccount = "tessaline-refresh-token";
    static constexpr const char* kAccessTokenAccount = "tessaline-access-token";

    AuthManager(std::string supabaseURL, std::string supabaseAnonKey, std::string keychainService,
                Options options);
    ~AuthManager();
    AuthManager(const AuthManager&) = delete;
    AuthManager& operator=(const AuthManager&) = delete;

    AuthState state() const;
    // True when authenticated, whatever the expiry.
    bool isAuthenticated() const;

    // Browser sign-in: listener, browser, callback, code exchange. Throws
    // LocalAuthServerError (start failure, missing code, timeout), AuthError
    // (unexpectedState when a newer sign-in took over, invalidURL,
    // tokenExchangeFailed), a transport or decoding error, or the random
    // source's std::system_error. Returns normally also when handleCallback
    // finished the sign-in meanwhile.
    void login();

    // Finishes the browser sign-in in progress with tessaline://auth/callback?code=...
    void handleCallback(const std::string& url);

    // Renews with the refresh token; returns the new access token. Callers
    // that arrive while a renewal runs wait for it and share its token or
    // its error.
    std::string refresh();

    // A current access token, renewed when less than 60 s remain.
    std::string getAccessToken();

    // For a request the backend refused with 401: the current token when it
    // is already another than the refused one, else a renewal whatever the
    // expiry says (a token can be revoked before it expires).
    std::string accessTokenAfterRejection(const std::string& rejectedToken);

    // Forgets both accounts and their legacy files; cannot fail.
    void signOut();

    // True when a stored refresh token gave a session.
    bool restoreSession();
    RestoreResult restoreSessionResult();

    // The token requests; an HTTP failure also sets the state to error.
    TokenResponse exchangeCodeForToken(const std::string& code, const std::string& verifier);
    TokenResponse performTokenRefresh(const std::string& refreshToken);

  private:
    std::string authorizeURL(const std::string& redirectURI, const PKCEChallenge& challenge) const;
    std::string refreshWith(std::optional<std::string> knownRefreshToken);
    std::optional<std::string> storedRefreshToken() const;
    void finishLogin(const std::shared_ptr<LocalAuthServer>& server);
    void setState(AuthState::Error error);

    const std::string supabaseURL_;
    const std::string supabaseAnonKey_;
    const KeychainManager keychain_;
    Options options_;
    const TokenEndpoint tokenEndpoint_;

    mutable std::mutex mutex_;
    AuthState state_;
    std::shared_ptr<LocalAuthServer> authServer_;
    // The renewal in flight, which later callers join.
    std::shared_future<std::string> refreshFlight_;
};

}  // namespace tessaline::desktop
