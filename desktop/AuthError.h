#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/http/HttpStatusError.h"

namespace tessaline::desktop {

// A failure of the sign-in manager. A failure of a token request carries the
// reply's status (-1 when there was no HTTP reply), so callers that see only
// platform errors can tell a refusal from a passing failure.
class AuthError : public platform::HttpStatusError {
  public:
    enum class Kind {
        tokenExchangeFailed,
        tokenRefreshFailed,
        invalidURL,
        invalidCallback,
        missingAuthCode,
        unexpectedState,
        noRefreshToken,
        notAuthenticated,
        // The secret store did not answer in time: nothing is known about the
        // stored session, so it is a passing failure, never a sign-out.
        keychainTimeout,
    };

    // what() is the case with its values: "tokenExchangeFailed(statusCode: 400)".
    explicit AuthError(Kind kind);
    AuthError(Kind kind, std::int64_t statusCode);

    Kind kind() const { return kind_; }
    std::optional<std::int64_t> statusCode() const { return statusCode_; }
    // What happened, in the member's words, with the reply's status where
    // there was one.
    std::string errorDescription() const override;

    // True when there is no session to renew: the token endpoint refused the
    // refresh token (a 4xx reply), none is stored or nobody signed in. Every
    // other failure (no reply, a server error, a secret store that did not
    // answer) is a passing one that a later attempt may get past.
    bool isRefusal() const;

  private:
    Kind kind_;
    std::optional<std::int64_t> statusCode_;
};

}  // namespace tessaline::desktop
