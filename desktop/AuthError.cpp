/*
 * Gives each sign-in failure a technical text, a sentence for the member and a verdict on whether
 * the session is gone. The constructors build the technical text from the kind and hand the base
 * class a status only if it looks like an HTTP one, while statusCode_ keeps the raw number.
 * errorDescription and isRefusal later decide from the kind and that number.
 */
#include "desktop/AuthError.h"

namespace tessaline::desktop {
namespace {

const char* caseName(AuthError::Kind kind) {
    using Kind = AuthError::Kind;
    switch (kind) {
        case Kind::tokenExchangeFailed:
            return "tokenExchangeFailed";
        case Kind::tokenRefreshFailed:
            return "tokenRefreshFailed";
        case Kind::invalidURL:
            return "invalidURL";
        case Kind::invalidCallback:
            return "invalidCallback";
        case Kind::missingAuthCode:
            return "missingAuthCode";
        case Kind::unexpectedState:
            return "unexpectedState";
        case Kind::noRefreshToken:
            return "noRefreshToken";
        case Kind::notAuthenticated:
            return "notAuthenticated";
        case Kind::keychainTimeout:
            return "keychainTimeout";
    }
    // Reached only by a value outside the enumeration. Having no default label lets compilers warn
    // when a new kind lacks its case.
    return "unknown";
}

// Keeps 100 to 999 and drops the rest, such as the -1 that stands for no reply.
std::optional<int> httpStatus(std::optional<std::int64_t> statusCode) {
    if (statusCode && *statusCode >= 100 && *statusCode <= 999)
        return static_cast<int>(*statusCode);
    return std::nullopt;
}

}  // namespace

AuthError::AuthError(Kind kind) : HttpStatusError(std::nullopt, caseName(kind)), kind_(kind) {}

// With -1 the text ends in "(statusCode: -1)" and the base class gets no status, yet statusCode()
// still returns -1.
AuthError::AuthError(Kind kind, std::int64_t statusCode)
    : HttpStatusError(httpStatus(statusCode), std::string(caseName(kind)) + "(statusCode: " +
                                                  std::to_string(statusCode) + ")"),
      kind_(kind),
      statusCode_(statusCode) {}

std::string AuthError::errorDescription() const {
    const std::optional<int> status = httpStatus(statusCode_);
    const std::string http = status ? " (HTTP " + std::to_string(*status) + ")" : "";
    // Separates three outcomes of a token request: 400 asks the member to sign in again, 503
    // blames the server, and -1 leaves status empty, so the sentence about no answer is used.
    const bool refused = status && *status >= 400 && *status <= 499;
    switch (kind_) {
        case Kind::tokenExchangeFailed:
            if (refused)
                return "The server did not accept the sign-in" + http + ". Please sign in again.";
            if (status)
                return "The server could not complete the sign-in" + http + ".";
            return "The server did not answer the sign-in.";
        case Kind::tokenRefreshFailed:
            if (refused)
                return "The server did not renew the session" + http + ". Please sign in again.";
            if (status)
                return "The server could not renew the session" + http + ".";
            return "The server did not answer when the session was renewed.";
        case Kind::invalidURL:
            return "The address of the sign-in page could not be built.";
        case Kind::invalidCallback:
            return "The link is not a sign-in callback.";
        case Kind::missingAuthCode:
            return "The sign-in callback holds no authorization code.";
        case Kind::unexpectedState:
            return "No sign-in is waiting for this answer.";
        case Kind::noRefreshToken:
            return "There is no saved session to renew. Please sign in.";
        case Kind::notAuthenticated:
            return "Not signed in.";
        case Kind::keychainTimeout:
            return "The secret store did not answer in time.";
    }
    return what();
}

// A failed renewal with 401 is a refusal; with 500 or -1 it is not. A failed code exchange is
// never one, even with 400, because it concerns a new sign-in and not the stored session.
bool AuthError::isRefusal() const {
    switch (kind_) {
        case Kind::noRefreshToken:
        case Kind::notAuthenticated:
            return true;
        case Kind::tokenRefreshFailed:
            // A time-out or a rate limit says nothing about the token.
            return statusCode_ && *statusCode_ >= 400 && *statusCode_ <= 499 &&
                   *statusCode_ != 408 && *statusCode_ != 429;
        default:
            return false;
    }
}

}  // namespace tessaline::desktop
