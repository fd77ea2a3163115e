#pragma once

#include <string>
#include <variant>

#include "desktop/PKCEChallenge.h"
#include "platform/time/Clock.h"

namespace tessaline::desktop {

// The sign-in state of AuthManager. It has no equality: callers look at the case.
struct AuthState {
    struct Unauthenticated {};
    // A browser sign-in waits for its callback.
    struct Authenticating {
        PKCEChallenge challenge;
    };
    struct Authenticated {
        std::string accessToken;
        std::string refreshToken;
        platform::Instant expiresAt;
    };
    struct Error {
        std::string message;
    };
    struct Refreshing {};

    std::variant<Unauthenticated, Authenticating, Authenticated, Error, Refreshing> value;

    template <typename Case>
    bool is() const {
        return std::holds_alternative<Case>(value);
    }
    template <typename Case>
    const Case* get() const {
        return std::get_if<Case>(&value);
    }
};

}  // namespace tessaline::desktop
