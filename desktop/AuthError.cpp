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
    return "unknown";
}

std::optional<int> httpStatus(std::optional<std::int64_t> statusCode) {
    if (statusCode && *statusCode >= 100 && *statusCode <= 999)
        return static_cast<int>(*statusCode);
    return std::nullopt;
}

}  // namespace

AuthError::AuthError(Kind kind) : HttpStatusError(std::nullopt, caseName(kind)), kind_(kind) {}

AuthError::AuthError(Kind kind, std::int64_t statusCode)
    : HttpStatusError(httpStatus(statusCode), std::string(caseName(kind)) + "(statusCode: " +
                                                  std::to_string(statusCode) + ")"),
      kind_(kind),
      statusCode_(statusCode) {}

std::string AuthError::errorDescription() const {
    return "The operation couldn\u2019t be completed. (AuthError error " +
           std::to_string(static_cast<int>(kind_)) + ".)";
}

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
