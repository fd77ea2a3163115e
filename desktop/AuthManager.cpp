/*
 * Signs the member in and keeps the session. A browser login or a callback link yields a code, the
 * token endpoint trades it for tokens, the refresh token goes to the secret store and state_ holds
 * the current session. getAccessToken hands out the access token and renews it near expiry, with
 * parallel renewals joined into one flight. mutex_ guards state_, authServer_ and refreshFlight_
 * and is not held during network calls, secret store calls or waits, so refreshWith looks at
 * state_ again after such a gap.
 */
#include "desktop/AuthManager.h"

#include <stdexcept>
#include <utility>

#include "desktop/Redaction.h"
#include "platform/error/ErrorDescription.h"
#include "platform/http/URLEncoding.h"

namespace tessaline::desktop {
namespace {

using namespace std::chrono_literals;

// Characters a query may hold as they are (":" and "/" of the redirect URI
// among them); "&", "=", "+" and "#" are encoded, so each value stays one item.
std::string encodeQueryValue(std::string_view value) {
    static constexpr std::string_view kKept = "-._~:/@!$'()*,;?";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : value) {
        // The cast keeps isalnum within its permitted range and the table index positive for bytes
        // from 0x80 up. A space, 0x20, becomes "%20"; 0xE9 gives the indexes 14 and 9, so "%E9".
        auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || kKept.find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

struct Described {
    std::string plain;        // the case with its values, for log lines
    std::string description;  // the member-facing text
};

// Rethrows the failure to get its type back, so the pointer must not be null. Whatever does not
// derive from std::exception gets a fixed text.
Described describe(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return {error.what(), platform::describeError(error)};
    } catch (...) {
        return {"unknown error", "unknown error"};
    }
}

// unexpectedState is what a newer login or the destructor hands to a waiting sign-in. Such a
// failure must not write to a state that is no longer its own.
bool isSupersededLogin(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const AuthError& error) {
        return error.kind() == AuthError::Kind::unexpectedState;
    } catch (...) {
        return false;
    }
}

}  // namespace

platform::Logger authLogger() {
    return platform::Logger(platform::systemClock())
        .to(platform::standardOutputLogSink(), {.prefix = "[TVX-Auth] "});
}

platform::Logger keychainLogger() {
    return platform::Logger(platform::systemClock())
        .to(platform::standardOutputLogSink(), {.prefix = "[KeychainManager] "});
}

// Members are initialized in the order the class declares them, not the order written here.
// keychain_ has to come before options_, which moves from the parameter it reads, and
// tokenEndpoint_ after the three members it uses.
AuthManager::AuthManager(std::string supabaseURL, std::string supabaseAnonKey,
                         std::string keychainService, Options options)
    : supabaseURL_(std::move(supabaseURL)),
      supabaseAnonKey_(std::move(supabaseAnonKey)),
      keychain_(std::move(keychainService), options.keychainLog, options.keychainReadTimeout),
      options_(std::move(options)),
      tokenEndpoint_(supabaseURL_, supabaseAnonKey_, options_.log) {
    if (!options_.clock)
        options_.clock = platform::systemClock();
    // A missing clock has a substitute, a missing scheduler has none: login dereferences it for
    // the callback deadline, so it is refused at construction.
    if (!options_.scheduler)
        throw std::invalid_argument("AuthManager needs the program's scheduler");
}

AuthManager::~AuthManager() {
    std::shared_ptr<LocalAuthServer> server;
    {
        std::lock_guard lock(mutex_);
        // Moved out under the lock so that endWait can be called without holding mutex_.
        server = std::move(authServer_);
    }
    if (server)
        server->endWait(std::make_exception_ptr(AuthError(AuthError::Kind::unexpectedState)));
}

AuthState AuthManager::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool AuthManager::isAuthenticated() const {
    std::lock_guard lock(mutex_);
    return state_.is<AuthState::Authenticated>();
}

void AuthManager::setState(AuthState::Error error) {
    std::lock_guard lock(mutex_);
    state_.value = std::move(error);
}

std::string AuthManager::authorizeURL(const std::string& redirectURI,
                                      const PKCEChallenge& challenge) const {
    // Only the challenge travels with the browser. The matching verifier stays in this process
    // until the code is exchanged, which ties the code to this sign-in.
    const std::pair<std::string_view, std::string_view> items[] = {
        {"provider", "google"},
        {"redirect_to", redirectURI},
        {"code_challenge", challenge.codeChallenge},
        {"code_challenge_method", PKCEChallenge::method},
        {"flow_type", "pkce"},
        {"prompt", "select_account"},
    };
    std::string url = platform::appendPath(supabaseURL_, "auth/v1/authorize");
    char separator = '?';
    // Only the values are encoded; the names are literals that need no encoding. The first item
    // follows "?", the later ones "&".
    for (const auto& [name, value] : items) {
        url += separator;
        url += name;
        url += '=';
        url += encodeQueryValue(value);
        separator = '&';
    }
    return url;
}

void AuthManager::finishLogin(const std::shared_ptr<LocalAuthServer>& server) {
    server->stop();
    std::lock_guard lock(mutex_);
    // A newer login may have put its own server here already. Clearing that one would put it out
    // of reach of handleCallback and the destructor.
    if (authServer_ == server)
        authServer_.reset();
}

// Blocks the calling thread until the callback arrives or the wait ends. A failure is rethrown to
// the caller after the log, the state and the browser have been told as far as each applies.
void AuthManager::login() {
    auto server = std::make_shared<LocalAuthServer>(options_.log, options_.listener);
    // The listener starts first because its port is part of the redirect address. If starting
    // throws, state_ and an earlier sign-in are still untouched.
    std::uint16_t port = server->start();
    // Runs finishLogin on each way out, the early return and the exceptions included. It is
    // declared outside the try block, so the server is not stopped until the handler below has
    // answered the browser.
    struct Finish {
        AuthManager& manager;
        const std::shared_ptr<LocalAuthServer>& server;
        ~Finish() { manager.finishLogin(server); }
    } finish{*this, server};

    // Tells the handler below that the state already holds its message and that no browser was
    // sent to the page, so there is nothing to answer.
    bool urlFailed = false;
    try {
        PKCEChallenge challenge = PKCEChallenge::generate();
        std::shared_ptr<LocalAuthServer> previous;
        {
            std::lock_guard lock(mutex_);
            // Server and challenge change in one locked step, so a callback link never pairs the
            // challenge of one sign-in with the server of another.
            previous = std::exchange(authServer_, server);
            state_.value = AuthState::Authenticating{challenge};
        }
        // The earlier sign-in ends now; the state belongs to this one.
        if (previous)
            previous->endWait(std::make_exception_ptr(AuthError(AuthError::Kind::unexpectedState)));

        std::string redirectURI = "http://127.0.0.1:" + std::to_string(port) + "/callback";
        std::string url = authorizeURL(redirectURI, challenge);
        if (!platform::isValidHTTPURL(url)) {
            urlFailed = true;
            setState({"Failed to build OAuth URL"});
            throw AuthError(AuthError::Kind::invalidURL);
        }
        options_.log("Opening OAuth URL with localhost callback on port " + std::to_string(port));
        options_.log("redirect_to: " + redirectURI);
        try {
            if (!options_.openURL)
                throw std::runtime_error("no way to open a browser");
            options_.openURL(url);
        } catch (const std::exception& failure) {
            // The member can still open the page by hand; the wait goes on.
            options_.log(std::string("Could not open the browser: ") + failure.what());
        }
        options_.log("Waiting for OAuth callback on localhost:" + std::to_string(port) + "...");

        std::optional<std::string> code =
            server->waitForCallback(*options_.scheduler, options_.callbackDeadline);
        if (!code)
            return;  // handleCallback finished this sign-in
        options_.log("Received auth code from local server: " + shortToken(*code));
        TokenResponse reply = exchangeCodeForToken(*code, challenge.codeVerifier);
        // Stored before the state changes: if saving throws, nobody counts as signed in yet and
        // the handler reports the failure.
        keychain_.saveToken(reply.refreshToken, kRefreshTokenAccount);
        {
            std::lock_guard lock(mutex_);
            state_.value = AuthState::Authenticated{reply.accessToken, reply.refreshToken,
                                                    reply.expiresAt(options_.clock->now())};
        }
        // Only now does the browser learn that the sign-in worked.
        server->answerCallback(std::nullopt);
        options_.log("Login complete! Authenticated.");
    } catch (...) {
        if (!urlFailed) {
            Described failure = describe(std::current_exception());
            options_.log("Login failed: " + failure.plain);
            // Replaces the shorter message that exchangeCodeForToken may have set. For a 400 the
            // member reads "Login failed: The server did not accept the sign-in (HTTP 400). Please
            // sign in again."
            if (!isSupersededLogin(std::current_exception()))
                setState({"Login failed: " + failure.description});
            server->answerCallback("Login failed: " + failure.description);
        }
        throw;
    }
}

// Completes a sign-in from a callback link instead of the local server. It needs a login in
// progress, since the verifier for the exchange comes from the Authenticating state.
void AuthManager::handleCallback(const std::string& url) {
    options_.log("handleCallback received URL: " + redactedURL(url));

    std::size_t schemeEnd = url.find("://");
    std::string_view rest = schemeEnd == std::string::npos
                                ? std::string_view{}
                                : std::string_view(url).substr(schemeEnd + 3);
    std::size_t hostEnd = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view host = rest.substr(0, hostEnd);
    std::string_view afterHost = rest.substr(hostEnd);
    std::size_t pathEnd = std::min(afterHost.find_first_of("?#"), afterHost.size());
    std::string_view path = afterHost.substr(0, pathEnd);
    if (schemeEnd == std::string::npos || host != "auth" || path != "/callback") {
        options_.log("ERROR: Invalid callback URL structure");
        throw AuthError(AuthError::Kind::invalidCallback);
    }
    std::string_view tail = afterHost.substr(pathEnd);
    std::size_t hash = tail.find('#');
    std::optional<std::string_view> query;
    // The position of "#" counts from the "?", so the query is one shorter: in "?code=x#y" it is
    // 7, and the 6 characters "code=x" remain.
    if (!tail.empty() && tail.front() == '?')
        query = tail.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
    std::optional<std::string_view> fragment;
    if (hash != std::string_view::npos)
        fragment = tail.substr(hash + 1);

    std::vector<platform::QueryItem> items =
        query ? platform::decodeQuery(*query) : std::vector<platform::QueryItem>{};
    if (query) {
        std::string listed = "[";
        for (const auto& item : items) {
            if (listed.size() > 1)
                listed += ", ";
            // Values go through redactedValue because one of them may be the authorization code,
            // which must not appear whole in the log.
            listed += "\"" + item.name + "=" +
                      (item.value ? redactedValue(item.name, *item.value) : "nil") + "\"";
        }
        options_.log("Callback query items: " + listed + "]");
    }
    if (fragment)
        options_.log("Callback fragment: " + redactedQuery(*fragment));

    std::optional<std::string> code;
    // The first item named "code" decides even if it has no value; a later one is not considered.
    for (const auto& item : items) {
        if (item.name == "code") {
            code = item.value;
            break;
        }
    }
    // An empty code cannot sign anyone in.
    if (!code || code->empty()) {
        options_.log("ERROR: No 'code' query parameter found");
        throw AuthError(AuthError::Kind::missingAuthCode);
    }
    options_.log("Got auth code: " + shortToken(*code));

    PKCEChallenge challenge;
    {
        std::lock_guard lock(mutex_);
        const auto* authenticating = state_.get<AuthState::Authenticating>();
        if (!authenticating)
            throw AuthError(AuthError::Kind::unexpectedState);
        // Copied while the lock is held, because the pointer leads into state_, which another
        // thread may replace during the exchange.
        challenge = authenticating->challenge;
    }
    TokenResponse reply = exchangeCodeForToken(*code, challenge.codeVerifier);
    keychain_.saveToken(reply.refreshToken, kRefreshTokenAccount);
    std::shared_ptr<LocalAuthServer> pending;
    {
        std::lock_guard lock(mutex_);
        state_.value = AuthState::Authenticated{reply.accessToken, reply.refreshToken,
                                                reply.expiresAt(options_.clock->now())};
        // Read in the same locked step as the state change, since login may replace or clear
        // authServer_ at any time. The copy keeps the server alive for endWait below.
        pending = authServer_;
    }
    // The browser sign-in that waited for this callback is over.
    if (pending)
        pending->endWait(nullptr);
}

TokenResponse AuthManager::exchangeCodeForToken(const std::string& code,
                                                const std::string& verifier) {
    try {
        return tokenEndpoint_.exchangeCodeForToken(code, verifier);
    } catch (const AuthError& failure) {
        // Leaves a message in the state before passing the failure on, with -1 for a missing
        // reply. handleCallback adds none of its own, so there this one stays.
        setState(
            {"Token exchange failed: HTTP " + std::to_string(failure.statusCode().value_or(-1))});
        throw;
    }
}

TokenResponse AuthManager::performTokenRefresh(const std::string& refreshToken) {
    try {
        return tokenEndpoint_.performTokenRefresh(refreshToken);
    } catch (const AuthError& failure) {
        std::int64_t status = failure.statusCode().value_or(-1);
        // Setting the error also takes the state out of Refreshing, which tells the handler in
        // refreshWith that a message is already in place.
        setState({status == -1 ? std::string("Token refresh failed: no response")
                               : "Token refresh failed: HTTP " + std::to_string(status)});
        throw;
    }
}

std::string AuthManager::refresh() {
    return refreshWith(std::nullopt);
}

// The first caller does the renewal; whoever comes while it runs waits for the same future and
// gets the same token or the same exception. Parallel callers therefore do not each spend the one
// refresh token.
std::string AuthManager::refreshWith(std::optional<std::string> knownRefreshToken) {
    std::promise<std::string> promise;
    {
        std::unique_lock lock(mutex_);
        if (refreshFlight_.valid()) {
            std::shared_future<std::string> flight = refreshFlight_;
            // The renewing thread needs mutex_ to finish, so waiting with the lock held would
            // block both for good.
            lock.unlock();
            return flight.get();
        }
        // The session in memory takes precedence over the token the caller brought, which may have
        // been replaced since it was read from the store.
        if (const auto* session = state_.get<AuthState::Authenticated>())
            knownRefreshToken = session->refreshToken;
        // Published under the same lock as the check above, so two callers cannot both find no
        // flight and start one.
        refreshFlight_ = promise.get_future().share();
    }
    try {
        std::optional<std::string> token = std::move(knownRefreshToken);
        if (!token)
            token = storedRefreshToken();
        if (!token) {
            {
                std::lock_guard lock(mutex_);
                state_.value = AuthState::Unauthenticated{};
            }
            throw AuthError(AuthError::Kind::noRefreshToken);
        }
        {
            std::lock_guard lock(mutex_);
            state_.value = AuthState::Refreshing{};
        }
        TokenResponse reply = performTokenRefresh(*token);
        // A sign-out or a new sign-in meanwhile has the last word.
        bool current = state().is<AuthState::Refreshing>();
        if (current)
            keychain_.saveToken(reply.refreshToken, kRefreshTokenAccount);
        {
            std::lock_guard lock(mutex_);
            // Tested once more, because the lock was free while the token was being saved.
            if (state_.is<AuthState::Refreshing>()) {
                state_.value = AuthState::Authenticated{reply.accessToken, reply.refreshToken,
                                                        reply.expiresAt(options_.clock->now())};
            }
            // Cleared together with the state change and before the promise is fulfilled, so the
            // next caller starts from the new session instead of joining a finished flight. Those
            // already waiting hold their own copy of the future.
            refreshFlight_ = {};
        }
        promise.set_value(reply.accessToken);
        return reply.accessToken;
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            // An HTTP failure has set its message; the others are described here.
            if (state_.is<AuthState::Refreshing>())
                state_.value = AuthState::Error{"Token refresh failed: " +
                                                describe(std::current_exception()).description};
            refreshFlight_ = {};
        }
        // The waiting callers must get the failure too. A promise destroyed without a result would
        // give them a broken promise error in place of the real cause.
        promise.set_exception(std::current_exception());
        throw;
    }
}

std::string AuthManager::getAccessToken() {
    std::unique_lock lock(mutex_);
    if (const auto* session = state_.get<AuthState::Authenticated>()) {
        // A token with exactly 60 seconds left is still handed out, one with 59 is renewed first,
        // so the request that carries it has time to arrive.
        if (session->expiresAt - options_.clock->now() >= 60s)
            return session->accessToken;
        lock.unlock();
        options_.log("Token expired or near expiry \u2014 refreshing");
        return refreshWith(std::nullopt);
    }
    if (const auto* error = state_.get<AuthState::Error>()) {
        // Copied before unlocking, because the pointer leads into state_.
        std::string message = error->message;
        lock.unlock();
        options_.log("getAccessToken called in error state (" + message +
                     ") \u2014 attempting recovery");
    } else if (state_.is<AuthState::Refreshing>()) {
        std::shared_future<std::string> flight = refreshFlight_;
        lock.unlock();
        options_.log("getAccessToken called while refreshing \u2014 waiting");
        // A failed renewal throws here as it does for the caller that started it. Without a flight
        // to wait for, the state is looked at afresh.
        return flight.valid() ? flight.get() : getAccessToken();
    } else {
        lock.unlock();
    }
    // Without a session in memory the store may still hold one. An empty store is reported here
    // and not left to refreshWith, which would set Unauthenticated over an error message or a
    // sign-in in progress.
    std::optional<std::string> stored = storedRefreshToken();
    if (!stored)
        throw AuthError(AuthError::Kind::notAuthenticated);
    return refreshWith(std::move(stored));
}

// A secret store that did not answer in time is no empty one: the caller
// fails as it would on an unreachable backend, and nobody is signed out.
std::optional<std::string> AuthManager::storedRefreshToken() const {
    platform::SecretLookup stored = keychain_.retrieveToken(kRefreshTokenAccount);
    if (stored.outcome == platform::SecretLookup::Outcome::unanswered)
        throw AuthError(AuthError::Kind::keychainTimeout);
    if (!stored.isFound())
        return std::nullopt;
    return std::move(stored.secret);
}

// If the session holds another token than the rejected one, it has been renewed since that
// request, and the newer token is used. If it is the same, it is renewed however far off its
// expiry is.
std::string AuthManager::accessTokenAfterRejection(const std::string& rejectedToken) {
    {
        std::unique_lock lock(mutex_);
        const auto* session = state_.get<AuthState::Authenticated>();
        if (session && session->accessToken != rejectedToken) {
            // getAccessToken takes mutex_ itself, so the lock has to be released first.
            lock.unlock();
            return getAccessToken();
        }
    }
    return refreshWith(std::nullopt);
}

void AuthManager::signOut() {
    keychain_.deleteToken(kRefreshTokenAccount);
    keychain_.deleteToken(kAccessTokenAccount);
    std::lock_guard lock(mutex_);
    // Also ends Refreshing, so a renewal that completes after this finds the state changed and
    // does not adopt its session.
    state_.value = AuthState::Unauthenticated{};
}

bool AuthManager::restoreSession() {
    return restoreSessionResult() == RestoreResult::restored;
}

// Tries to renew the stored session and says how that ended. Each failure leaves the state
// Unauthenticated, replacing the error a failed renewal may have set, so the reason is found only
// in the result.
AuthManager::RestoreResult AuthManager::restoreSessionResult() {
    auto signedOut = [this] {
        std::lock_guard lock(mutex_);
        state_.value = AuthState::Unauthenticated{};
    };
    platform::SecretLookup stored = keychain_.retrieveToken(kRefreshTokenAccount);
    // A secret store that did not answer in time may well hold the session:
    // tried again later like a backend that was not reached.
    if (stored.outcome == platform::SecretLookup::Outcome::unanswered) {
        signedOut();
        return RestoreResult::notReached;
    }
    if (!stored.isFound()) {
        signedOut();
        return RestoreResult::nothingStored;
    }
    try {
        refreshWith(std::move(stored.secret));
        return RestoreResult::restored;
    } catch (const AuthError& failure) {
        signedOut();
        // Possible although a token was passed in, when this call joined a running renewal that
        // found none.
        if (failure.kind() == AuthError::Kind::noRefreshToken)
            return RestoreResult::nothingStored;
        std::int64_t status = failure.statusCode().value_or(-1);
        // A 401 counts as refused; a 503, or the -1 used when there is no status, falls through to
        // notReached.
        if (failure.kind() == AuthError::Kind::tokenRefreshFailed && status >= 400 && status < 500)
            return RestoreResult::refused;
        return RestoreResult::notReached;
    } catch (...) {
        signedOut();
        return RestoreResult::notReached;
    }
}

}  // namespace tessaline::desktop
