// Runs under testing/with-keyring: the refresh token goes to a throwaway
// keyring on a private bus.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <set>

#include "desktop/AuthManager.h"
#include "platform/http/URLEncoding.h"
#include "platform/secret/SecretStore.h"
#include "testing/support/SecretServiceTesting.h"
#include "testing/support/SignInTesting.h"
#include "testing/time/ManualScheduler.h"

namespace tessaline::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Tries a real TCP connection to the loopback address. It succeeds only while something listens on
// the port, so the tests use it to prove that a sign-in's callback listener is gone once the login
// has ended.
bool portIsOpen(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    ::close(fd);
    return open;
}

// Reads the listener's port out of the redirect_to parameter of the URL the manager opened, which
// is how a test learns it.
std::uint16_t callbackPort(const std::string& authorizeURL) {
    std::string query = authorizeURL.substr(authorizeURL.find('?') + 1);
    for (const auto& item : platform::decodeQuery(query)) {
        if (item.name == "redirect_to") {
            std::string redirect = item.value.value_or("");
            return static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
        }
    }
    return 0;
}

// Asks the keyring directly instead of the manager, so a test sees what was really persisted.
// Gives nullopt when the account holds nothing.
std::optional<std::string> storedSecret(const std::string& account) {
    platform::SecretLookup found = platform::SecretStore(kService).lookup(account, 5s);
    // Without this check a keyring that gave no answer would look like an empty account, and a
    // test that expects a deletion would pass for the wrong reason.
    EXPECT_NE(found.outcome, platform::SecretLookup::Outcome::unanswered);
    return found.isFound() ? std::optional(found.secret) : std::nullopt;
}

std::optional<std::string> storedRefreshToken() {
    return storedSecret(AuthManager::kRefreshTokenAccount);
}

// Gives a readable placeholder for the other states, so a failed comparison shows that the state
// was not an error at all.
std::string messageOf(const AuthState& state) {
    const auto* error = state.get<AuthState::Error>();
    return error ? error->message : "(not an error)";
}

// Follows one successful sign-in from end to end: the session, the authorize request, the token
// request, the listener, the page shown, the log and finally the use of the issued token.
TEST_F(SignInTest, BrowserSignInEndsAuthenticatedWithTheRefreshTokenStored) {
    cloud.setTokenLifetime(3600);
    EXPECT_TRUE(manager().state().is<AuthState::Unauthenticated>());
    EXPECT_FALSE(manager().isAuthenticated());

    manager().login();

    AuthState state = manager().state();
    const auto* session = state.get<AuthState::Authenticated>();
    ASSERT_NE(session, nullptr);
    // The test's clock moves only when it is advanced, so the expiry can be compared exactly: the
    // time now plus the 3600 s lifetime.
    EXPECT_EQ(session->expiresAt, clock->now() + 3600s);
    EXPECT_EQ(storedRefreshToken(), session->refreshToken);

    auto authorize = cloud.requests("authorize");
    ASSERT_EQ(authorize.size(), 1u);
    EXPECT_EQ(authorize[0].path, "/auth/v1/authorize");
    // ElementsAre fixes the order as well as the set, so an added, dropped or moved parameter
    // fails here.
    EXPECT_THAT(authorize[0].queryNames(),
                ElementsAre("provider", "redirect_to", "code_challenge", "code_challenge_method",
                            "flow_type", "prompt"));
    std::uint16_t port = callbackPort(openedURLs.at(0));
    EXPECT_EQ(authorize[0].queryValue("provider"), "google");
    EXPECT_EQ(authorize[0].queryValue("redirect_to"),
              "http://127.0.0.1:" + std::to_string(port) + "/callback");
    // queryValue gives the decoded value and cannot tell how it was sent. The raw query shows that
    // the colons and slashes of the redirect address travel unescaped.
    EXPECT_THAT(authorize[0].rawQuery, HasSubstr("redirect_to=http://127.0.0.1:"));
    EXPECT_EQ(authorize[0].queryValue("code_challenge_method"), "S256");
    EXPECT_EQ(authorize[0].queryValue("flow_type"), "pkce");
    EXPECT_EQ(authorize[0].queryValue("prompt"), "select_account");

    auto token = cloud.requests("token");
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0].queryValue("grant_type"), "pkce");
    std::string verifier = token[0].json().at("code_verifier").get<std::string>();
    // Ties the two requests together: the challenge computed from the verifier sent with the code
    // must be the one announced in the authorize request, or a PKCE backend would reject the
    // exchange.
    EXPECT_EQ(PKCEChallenge::fromVerifier(verifier).codeChallenge,
              authorize[0].queryValue("code_challenge"));

    EXPECT_FALSE(portIsOpen(port));
    // login can return while a browser thread is still receiving its page, so the threads are
    // joined before shownPages is read.
    for (auto& thread : browsers)
        thread.join();
    browsers.clear();
    ASSERT_EQ(shownPages.size(), 1u);
    EXPECT_EQ(shownPages[0].statusCode, 200);
    EXPECT_EQ(shownPages[0].body, LocalAuthServer::successPage());
    EXPECT_EQ(linesContaining("Login complete! Authenticated.").size(), 1u);
    EXPECT_EQ(linesContaining("Local auth server stopped").size(), 1u);
    EXPECT_THAT(linesContaining("Opening OAuth URL"),
                ElementsAre("[TVX-Auth] Opening OAuth URL with localhost callback on port " +
                            std::to_string(port)));
    // A successful exchange's reply holds nothing but tokens: not printed.
    EXPECT_TRUE(linesContaining("Token exchange response body").empty());

    // The issued token opens the functions API; no other does.
    auto statusWith = [&](const std::string& token) {
        platform::HttpSession api;
        return api
            .send({.method = "GET",
                   .url = cloud.functionsURL() + "/my-orgs",
                   .headers = {{"Authorization", "Bearer " + token}}})
            .statusCode;
    };
    EXPECT_EQ(statusWith(session->accessToken), 200);
    EXPECT_EQ(statusWith("fake-access-0-unknown"), 401);
}

// Runs each row through the same steps: arrange, start a login on its own thread, act while it
// waits if the row asks for it, then compare the error, the state, the log and the page. The last
// row is the one that succeeds, through handleCallback instead of the listener.
TEST_F(SignInTest, FailedSignIns) {
    struct Case {
        std::string name;
        // Sets up the cloud or the browser before the login starts.
        std::function<void(SignInTest&)> arrange;
        // Runs while the login waits for its callback.
        std::function<void(SignInTest&)> during;
        // Kept apart from stateMessage because the two texts differ: a refused provider throws
        // "missingCode", while the state reads "Login failed: No authorization code in callback".
        std::string failure;       // what() of the error login throws; empty: none
        std::string stateMessage;  // empty: authenticated
        // The page the browser shows in the end; none when it followed no redirect.
        std::optional<std::pair<long, std::string>> page;
    } cases[] = {
        {"provider refused", [](SignInTest& t) { t.cloud.setAuthorizeError("access_denied"); },
         nullptr, "missingCode", "Login failed: No authorization code in callback",
         std::pair<long, std::string>{400, "Missing authorization code"}},
        {"exchange refused",
         [](SignInTest& t) {
             // The expected texts carry only the status 400. The backend's own description, "Code
             // expired", appears neither in the error, nor in the state message, nor on the page.
             t.cloud.script("token", testsupport::CannedReply::json(
                                         400, {{"error", "invalid_grant"},
                                               {"error_description", "Code expired"}}));
         },
         nullptr, "tokenExchangeFailed(statusCode: 400)",
         "Login failed: The server did not accept the sign-in (HTTP 400). Please sign in again.",
         std::pair<long, std::string>{400,
                                      "Login failed: The server did not accept the sign-in (HTTP "
                                      "400). Please sign in again."}},
        {"no browser", [](SignInTest& t) { t.browser = Browser::broken; },
         [](SignInTest& t) { t.scheduler->advance(5min); }, "timeout",
         "Login failed: Auth callback timed out", std::nullopt},
        {"finished through the URL scheme", [](SignInTest& t) { t.browser = Browser::ignore; },
         [](SignInTest& t) {
             // This browser does not follow the redirect, so the test fetches the redirect's
             // location itself and cuts out the code, skipping the 5 characters of "code=".
             // Handing it to handleCallback must let the waiting login return without an error.
             std::string location = authorizeRedirect(t.openedURLs.at(0));
             std::string code = location.substr(location.find("code=") + 5);
             t.manager().handleCallback("tessaline://auth/callback?code=" + code);
         },
         "", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh cloud, manager and scheduler for each case.
        manager_.reset();
        // Undoes what the first row set; otherwise the provider would go on refusing in the rows
        // after it.
        cloud.setAuthorizeError(std::nullopt);
        cloud.clearRequests();
        browser = Browser::follow;
        openedURLs.clear();
        // Replaced while no manager exists, so the one that manager() builds next works with this
        // scheduler and pendingCount below counts this row's timers alone.
        scheduler = std::make_shared<platform::ManualScheduler>(clock);
        lines->clear();
        if (c.arrange)
            c.arrange(*this);

        // login blocks until its callback or the deadline, so it needs its own thread while this
        // one plays the member or moves the time.
        auto login = std::async(std::launch::async, [&] { manager().login(); });
        if (c.during) {
            // The step must not run before the login waits. Advancing 5 minutes before the
            // deadline is set would not reach it, and openedURLs.at(0) needs the URL to have been
            // opened.
            awaitCallbackWait();
            c.during(*this);
        }
        std::string failure;
        try {
            // get rethrows what login threw; when login returned normally, failure stays empty and
            // matches the row that expects none.
            login.get();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        EXPECT_EQ(failure, c.failure);
        if (c.stateMessage.empty()) {
            EXPECT_TRUE(manager().isAuthenticated());
        } else {
            EXPECT_EQ(messageOf(manager().state()), c.stateMessage);
            // Exactly one line per failure, and it holds the error's what() text, not the
            // friendlier message kept in the state.
            EXPECT_THAT(linesContaining("Login failed"),
                        ElementsAre("[TVX-Auth] Login failed: " + c.failure));
        }
        // Holds for the broken browser too: the URL was handed over, and the login then waited for
        // its deadline instead of failing at once.
        ASSERT_FALSE(openedURLs.empty());
        EXPECT_FALSE(portIsOpen(callbackPort(openedURLs.at(0))));
        // A login that ends early must also cancel its deadline; a timer left behind would still
        // be pending here.
        EXPECT_EQ(scheduler->pendingCount(), 0u);
        for (auto& thread : browsers)
            thread.join();
        // Joining a thread twice throws, so the list is emptied before the next row adds its own.
        browsers.clear();
        if (c.page) {
            ASSERT_EQ(shownPages.size(), 1u);
            EXPECT_EQ(shownPages[0].statusCode, c.page->first);
            EXPECT_EQ(shownPages[0].body, c.page->second);
        }
        shownPages.clear();
        // Checked inside the loop because the next row clears the collected lines.
        expectNoSecretPrinted();
    }
}

// The newer sign-in wins: the first one fails with unexpectedState, its listener closes, and the
// session belongs to the second.
TEST_F(SignInTest, ASecondLoginEndsTheFirst) {
    browser = Browser::ignore;
    auto first = std::async(std::launch::async, [&] { manager().login(); });
    // Makes sure that the first login has opened its URL and is waiting, so its port can be read
    // and the second login really interrupts it.
    awaitCallbackWait();
    std::uint16_t firstPort = callbackPort(openedURLs.at(0));

    // Switched only after the first login has used its browser; earlier, the first could have been
    // finished by its own redirect.
    browser = Browser::follow;
    manager().login();

    try {
        first.get();
        ADD_FAILURE() << "the first login returned";
    } catch (const AuthError& error) {
        EXPECT_EQ(error.kind(), AuthError::Kind::unexpectedState);
    }
    EXPECT_TRUE(manager().isAuthenticated());
    EXPECT_FALSE(portIsOpen(firstPort));
    // The one exchange is the second login's; the first ended without sending a code.
    EXPECT_EQ(cloud.requests("token").size(), 1u);
}

// The rows go through the checks in turn: a URL that is not the callback address, then one without
// a usable code, where an empty code counts as missing and tokens in the fragment are not taken as
// a session, and last a proper callback while no sign-in is in progress. None changes the state or
// reaches the backend.
TEST_F(SignInTest, HandleCallbackRefusals) {
    struct Case {
        std::string url;
        AuthError::Kind kind;
    } cases[] = {
        {"tessaline://sync/callback?code=x", AuthError::Kind::invalidCallback},
        {"tessaline://auth/other?code=x", AuthError::Kind::invalidCallback},
        {"not a url", AuthError::Kind::invalidCallback},
        {"tessaline://auth/callback?state=1", AuthError::Kind::missingAuthCode},
        {"tessaline://auth/callback?code=", AuthError::Kind::missingAuthCode},
        {"tessaline://auth/"
         "callback#access_token=fake-access-1-abcdefgh&refresh_token=fake-refresh-1-"
         "abcdefgh&expires_in=3600",
         AuthError::Kind::missingAuthCode},
        {"tessaline://auth/callback?code=fake-code-9-abcdefgh", AuthError::Kind::unexpectedState},
    };
    for (const Case& c : cases) {
        try {
            manager().handleCallback(c.url);
            ADD_FAILURE() << c.url << " was accepted";
        } catch (const AuthError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.url;
        }
        EXPECT_TRUE(manager().state().is<AuthState::Unauthenticated>());
    }
    EXPECT_TRUE(cloud.requests("token").empty());
    // Only the fourth, fifth and seventh URLs leave such a line. A code is cut to its first 10
    // characters, so fake-code-9-abcdefgh is printed as "fake-code-...", while a harmless value
    // such as state=1 stays whole.
    EXPECT_THAT(linesContaining("Callback query items"),
                ElementsAre("[TVX-Auth] Callback query items: [\"state=1\"]",
                            "[TVX-Auth] Callback query items: [\"code=...\"]",
                            "[TVX-Auth] Callback query items: [\"code=fake-code-...\"]"));
    // The access token is cut to 10 characters in the same way, and the refresh token is hidden
    // entirely, since it can be used to obtain further tokens.
    EXPECT_THAT(
        linesContaining("Callback fragment"),
        ElementsAre("[TVX-Auth] Callback fragment: access_token=fake-acces...&refresh_token="
                    "...&expires_in=3600"));
}

// A session restored from a stored refresh token, with the given lifetime.
std::string restore(testsupport::FakeCloud& cloud, AuthManager& manager, std::int64_t lifetime) {
    // Set before the restore because restoring renews: the session's lifetime is that of the
    // tokens issued then.
    cloud.setTokenLifetime(lifetime);
    // Puts a valid refresh token where the manager looks for it, as if an earlier run had signed
    // in.
    platform::SecretStore(kService).store(AuthManager::kRefreshTokenAccount,
                                          cloud.issueTokens().refreshToken);
    EXPECT_TRUE(manager.restoreSession());
    return manager.state().get<AuthState::Authenticated>()->accessToken;
}

TEST_F(SignInTest, RenewsOnlyWithinTheLastMinute) {
    std::string first = restore(cloud, manager(), 120);
    // The restore has already made a token request, so the checks below compare with this count
    // instead of zero.
    std::size_t grants = cloud.requests("token").size();

    // Of the 120 s lifetime 61 s remain, which is not less than 60, so the same token comes back
    // without a request.
    clock->advance(59s);  // 61 s left
    EXPECT_EQ(manager().getAccessToken(), first);
    EXPECT_EQ(cloud.requests("token").size(), grants);

    // Two seconds more cross the limit: one request is made, and its new refresh token must also
    // replace the stored one.
    clock->advance(2s);  // 59 s left
    std::string second = manager().getAccessToken();
    EXPECT_NE(second, first);
    EXPECT_EQ(cloud.requests("token").size(), grants + 1);
    EXPECT_EQ(storedRefreshToken(),
              manager().state().get<AuthState::Authenticated>()->refreshToken);
    EXPECT_EQ(linesContaining("near expiry").size(), 1u);
}

TEST_F(SignInTest, RecoversFromAFailedRefresh) {
    // A 30 s lifetime is already under the 60 s limit, so the next getAccessToken has to renew and
    // meets the scripted 503.
    restore(cloud, manager(), 30);
    cloud.script("token", testsupport::CannedReply::text(503, "upstream down"));
    EXPECT_THROW(manager().getAccessToken(), AuthError);
    EXPECT_EQ(messageOf(manager().state()), "Token refresh failed: HTTP 503");

    // With a longer lifetime the recovered token is far from its expiry, so the last call of this
    // test returns the same token instead of renewing again.
    cloud.setTokenLifetime(3600);
    std::string token = manager().getAccessToken();
    EXPECT_TRUE(manager().isAuthenticated());
    EXPECT_THAT(linesContaining("error state"),
                ElementsAre("[TVX-Auth] getAccessToken called in error state (Token refresh "
                            "failed: HTTP 503) \u2014 attempting recovery"));
    EXPECT_EQ(manager().getAccessToken(), token);
}

// Only a revoked token counts as refused. A 502, a dropped connection and a reply that cannot be
// decoded say nothing about the token, so they give notReached and a caller may retry.
TEST_F(SignInTest, RestoreTellsARefusalFromAFailureToReachTheBackend) {
    struct Case {
        std::string name;
        std::function<void(testsupport::FakeCloud&, const std::string& refreshToken)> arrange;
        AuthManager::RestoreResult result;
    } cases[] = {
        {"revoked", [](testsupport::FakeCloud& c, const std::string& t) { c.revokeToken(t); },
         AuthManager::RestoreResult::refused},
        {"server error",
         [](testsupport::FakeCloud& c, const std::string&) {
             c.script("token", testsupport::CannedReply::text(502, "bad gateway"));
         },
         AuthManager::RestoreResult::notReached},
        {"connection dropped",
         [](testsupport::FakeCloud& c, const std::string&) {
             c.script("token", testsupport::CannedReply::dropped());
         },
         AuthManager::RestoreResult::notReached},
        {"undecodable",
         [](testsupport::FakeCloud& c, const std::string&) {
             // A success status with an incomplete body: the HTTP request works, but no session
             // can be built from it.
             c.script("token", testsupport::CannedReply::json(200, {{"access_token", "x"}}));
         },
         AuthManager::RestoreResult::notReached},
        {"fine", nullptr, AuthManager::RestoreResult::restored},
    };
    EXPECT_EQ(manager().restoreSessionResult(), AuthManager::RestoreResult::nothingStored);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string refreshToken = cloud.issueTokens().refreshToken;
        // Stored anew for each row, so no row depends on what the one before left in the keyring.
        platform::SecretStore(kService).store(AuthManager::kRefreshTokenAccount, refreshToken);
        if (c.arrange)
            c.arrange(cloud, refreshToken);
        EXPECT_EQ(manager().restoreSessionResult(), c.result);
        EXPECT_EQ(manager().isAuthenticated(), c.result == AuthManager::RestoreResult::restored);
        if (c.result != AuthManager::RestoreResult::restored) {
            // A token request that fails over HTTP sets the state to error, yet after a failed
            // restore the member must simply appear signed out.
            EXPECT_TRUE(manager().state().is<AuthState::Unauthenticated>());
        }
    }
}

// A keyring that does not answer in time (a loaded machine) knows nothing
// either way: the restore is tried again like one that did not reach the
// backend, and a renewal that needs the stored token fails as passing,
// never as a sign-out. Once it answers, the stored session is had.
TEST_F(SignInTest, AKeyringThatDoesNotAnswerInTimeSignsNobodyOut) {
    platform::SecretStore(kService).store(AuthManager::kRefreshTokenAccount,
                                          cloud.issueTokens().refreshToken);
    {
        // Keeps the secret service from answering until the end of this block, so the calls inside
        // run into the read timeout.
        platform::testing::SecretServicePause pause;
        EXPECT_EQ(manager().restoreSessionResult(), AuthManager::RestoreResult::notReached);
        try {
            manager().getAccessToken();
            ADD_FAILURE() << "a token without an answer from the keyring";
        } catch (const AuthError& error) {
            // keychainTimeout and not notAuthenticated: the latter would claim that no session is
            // stored, which is unknown here.
            EXPECT_EQ(error.kind(), AuthError::Kind::keychainTimeout);
        }
        EXPECT_FALSE(manager().isAuthenticated());
    }
    // Without the stored token there was nothing to send, so neither call reached the backend.
    EXPECT_TRUE(cloud.requests("token").empty());
    EXPECT_EQ(manager().restoreSessionResult(), AuthManager::RestoreResult::restored);
    EXPECT_EQ(cloud.requests("token").size(), 1u);
    EXPECT_EQ(storedRefreshToken(),
              manager().state().get<AuthState::Authenticated>()->refreshToken);
}

// Sixteen requests refused with the same token must cost one renewal. A caller either joins the
// renewal in flight or, arriving later, finds that the current token is no longer the refused one
// and takes it.
TEST_F(SignInTest, RejectionsOfOneTokenShareOneRefresh) {
    std::string rejected = restore(cloud, manager(), 3600);
    // The token has most of its 3600 s left, so the expiry alone would give no reason to renew.
    cloud.revokeToken(rejected);
    cloud.clearRequests();

    // Holds every caller until all 16 have arrived, so they compete for the renewal instead of
    // running one after another.
    std::latch start(16);
    std::vector<std::future<std::string>> callers;
    for (int i = 0; i < 16; ++i) {
        callers.push_back(std::async(std::launch::async, [&] {
            start.arrive_and_wait();
            return manager().accessTokenAfterRejection(rejected);
        }));
    }
    std::set<std::string> tokens;
    for (auto& caller : callers)
        tokens.insert(caller.get());
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_NE(*tokens.begin(), rejected);
    EXPECT_EQ(cloud.requests("token").size(), 1u);

    // A token the backend refused although it had not expired is renewed.
    std::string current = *tokens.begin();
    // Here the refused token is the current one, so the call must renew whatever the expiry says.
    EXPECT_NE(manager().accessTokenAfterRejection(current), current);
}

// Callers that join a renewal share its error as well as its token: one refused request fails the
// leader and all 15 waiters with the same kind and status.
TEST_F(SignInTest, AFailedRefreshFailsEveryWaiter) {
    restore(cloud, manager(), 3600);
    std::promise<void> release;
    testsupport::CannedReply refused =
        testsupport::CannedReply::json(401, {{"error", "invalid_grant"}});
    // The reply is held back until the promise is fulfilled, which keeps the renewal in flight
    // while the waiters gather.
    refused.release = release.get_future().share();
    cloud.script("token", refused);
    cloud.clearRequests();

    auto leader = std::async(std::launch::async, [&] { return manager().refresh(); });
    // Once the request has arrived the leader's renewal is certainly running, so the callers
    // started next join it instead of starting their own.
    while (cloud.requests("token").empty())
        std::this_thread::yield();
    std::vector<std::future<std::string>> waiters;
    for (int i = 0; i < 15; ++i)
        waiters.push_back(
            std::async(std::launch::async, [&] { return manager().getAccessToken(); }));
    // Each waiter logs such a line when it meets the running renewal. Releasing the reply earlier
    // could let a late one find the error state and attempt a renewal of its own, which would
    // break the count of one request.
    while (linesContaining("while refreshing").size() < 15)
        std::this_thread::yield();
    release.set_value();

    // The leader is checked together with the waiters: 16 futures, one expected error.
    waiters.push_back(std::move(leader));
    for (auto& waiter : waiters) {
        try {
            waiter.get();
            ADD_FAILURE() << "a waiter got a token";
        } catch (const AuthError& error) {
            EXPECT_EQ(error.kind(), AuthError::Kind::tokenRefreshFailed);
            EXPECT_EQ(error.statusCode(), 401);
        }
    }
    EXPECT_EQ(cloud.requests("token").size(), 1u);
    EXPECT_EQ(messageOf(manager().state()), "Token refresh failed: HTTP 401");
}

// With no session in memory, getAccessToken turns to the keyring: nothing stored gives
// notAuthenticated, while a stored refresh token yields a session without an explicit restore.
TEST_F(SignInTest, GetAccessTokenWithoutASession) {
    try {
        manager().getAccessToken();
        ADD_FAILURE() << "a token without a session";
    } catch (const AuthError& error) {
        EXPECT_EQ(error.kind(), AuthError::Kind::notAuthenticated);
    }
    platform::SecretStore(kService).store(AuthManager::kRefreshTokenAccount,
                                          cloud.issueTokens().refreshToken);
    std::string token = manager().getAccessToken();
    EXPECT_EQ(manager().state().get<AuthState::Authenticated>()->accessToken, token);
}

TEST_F(SignInTest, SignOutForgetsBothAccountsAndTheirFiles) {
    restore(cloud, manager(), 3600);
    platform::SecretStore store(kService);
    // Planted by hand, because signOut must clear this account as well as the refresh token's.
    store.store(AuthManager::kAccessTokenAccount, "an old access token");
    for (const char* account :
         {AuthManager::kRefreshTokenAccount, AuthManager::kAccessTokenAccount}) {
        // The directory may not exist yet in the test's environment, and opening the file for
        // writing would not create it.
        std::filesystem::create_directories(
            KeychainManager::legacyTokenFile(account).parent_path());
        std::ofstream(KeychainManager::legacyTokenFile(account)) << "legacy";
    }

    manager().signOut();

    EXPECT_TRUE(manager().state().is<AuthState::Unauthenticated>());
    for (const char* account :
         {AuthManager::kRefreshTokenAccount, AuthManager::kAccessTokenAccount}) {
        EXPECT_EQ(storedSecret(account), std::nullopt) << account;
        EXPECT_FALSE(std::filesystem::exists(KeychainManager::legacyTokenFile(account))) << account;
    }
    // Only the token files go; their directory stays. The name "x" merely serves to obtain its
    // path.
    EXPECT_TRUE(std::filesystem::exists(KeychainManager::legacyTokenFile("x").parent_path()));
    manager().signOut();  // nothing stored: still fine
    // With the keyring entries and the legacy files both gone, no source is left from which a
    // session could come back.
    EXPECT_FALSE(manager().restoreSession());
}

}  // namespace
}  // namespace tessaline::desktop
