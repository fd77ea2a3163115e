#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/time/Clock.h"

namespace tessaline::desktop {

// The token endpoint's reply; every key required, others ignored.
struct TokenResponse {
    std::string accessToken;
    std::string refreshToken;
    // Seconds from receipt.
    std::int64_t expiresIn = 0;
    std::string tokenType;

    // Throws platform::DecodingError (or the JSON parser's error).
    static TokenResponse decode(std::string_view body);

    // receivedAt plus expiresIn, held within what the clock can represent: a
    // lifetime too long for it ends at its last instant, a negative one at
    // receipt.
    platform::Instant expiresAt(platform::Instant receivedAt) const;
};

}  // namespace tessaline::desktop
