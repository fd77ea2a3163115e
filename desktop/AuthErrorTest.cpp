/*
 * Passes each AuthError kind and several callback server errors through describeError and compares
 * the result with the sentence the member should read. The errors wait in a table as exception
 * pointers and are rethrown one by one, then caught as std::exception, so the call sees no
 * concrete type.
 */
#include <gtest/gtest.h>

#include "desktop/AuthError.h"
#include "desktop/LocalAuthServerError.h"
#include "platform/error/ErrorDescription.h"

namespace tessaline::desktop {
namespace {

// What the member reads comes through describeError, which knows no sign-in
// type: each failure must say what happened there, never a case name nor a
// text that only numbers the error.
TEST(AuthErrorTest, EverySignInFailureTellsTheMemberWhatHappened) {
    using Kind = AuthError::Kind;
    // An exception pointer keeps the object's full type, so unrelated error classes fit in one
    // table without being sliced to their base.
    struct Case {
        std::exception_ptr error;
        std::string description;
    };
    // Takes one argument or two, so the same helper reaches the constructor with a status and the
    // one without.
    auto auth = [](auto... arguments) { return std::make_exception_ptr(AuthError(arguments...)); };
    auto server = [](LocalAuthServerError::Kind kind) {
        return std::make_exception_ptr(LocalAuthServerError(kind));
    };
    // Each token failure has three rows, one for a 4xx, one for a 5xx and one for -1, because its
    // sentence depends on the status. A new kind needs a row of its own.
    const std::vector<Case> cases = {
        {auth(Kind::tokenExchangeFailed, 400),
         "The server did not accept the sign-in (HTTP 400). Please sign in again."},
        {auth(Kind::tokenExchangeFailed, 503),
         "The server could not complete the sign-in (HTTP 503)."},
        {auth(Kind::tokenExchangeFailed, -1), "The server did not answer the sign-in."},
        {auth(Kind::tokenRefreshFailed, 401),
         "The server did not renew the session (HTTP 401). Please sign in again."},
        {auth(Kind::tokenRefreshFailed, 500), "The server could not renew the session (HTTP 500)."},
        {auth(Kind::tokenRefreshFailed, -1),
         "The server did not answer when the session was renewed."},
        {auth(Kind::invalidURL), "The address of the sign-in page could not be built."},
        {auth(Kind::invalidCallback), "The link is not a sign-in callback."},
        {auth(Kind::missingAuthCode), "The sign-in callback holds no authorization code."},
        {auth(Kind::unexpectedState), "No sign-in is waiting for this answer."},
        {auth(Kind::noRefreshToken), "There is no saved session to renew. Please sign in."},
        {auth(Kind::notAuthenticated), "Not signed in."},
        {auth(Kind::keychainTimeout), "The secret store did not answer in time."},
        {server(LocalAuthServerError::Kind::bindFailed), "Failed to bind to localhost"},
        {server(LocalAuthServerError::Kind::missingCode), "No authorization code in callback"},
        {server(LocalAuthServerError::Kind::timeout), "Auth callback timed out"},
    };
    for (const Case& c : cases) {
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& error) {
            // A mismatch also prints what(), which for an AuthError names the kind and so points
            // to the row.
            EXPECT_EQ(platform::describeError(error), c.description) << error.what();
        }
    }
}

}  // namespace
}  // namespace tessaline::desktop
