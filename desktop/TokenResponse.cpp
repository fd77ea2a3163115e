/*
 * Reads a token endpoint's JSON reply and turns its relative lifetime into an instant on the
 * clock.
 */
#include "desktop/TokenResponse.h"

#include <chrono>

#include "platform/json/Json.h"

namespace tessaline::desktop {

TokenResponse TokenResponse::decode(std::string_view body) {
    platform::Json json = platform::parseJson(body);
    platform::ObjectReader reader(json);
    return {
        .accessToken = reader.string("access_token"),
        .refreshToken = reader.string("refresh_token"),
        .expiresIn = reader.int64("expires_in"),
        .tokenType = reader.string("token_type"),
    };
}

platform::Instant TokenResponse::expiresAt(platform::Instant receivedAt) const {
    using Seconds = std::chrono::seconds;
    if (expiresIn <= 0)
        return receivedAt;
    auto room = std::chrono::duration_cast<Seconds>(platform::Instant::max() - receivedAt);
    // Compared before adding, because the sum could overflow the clock's range: with 100 seconds
    // of room, a lifetime of 99 is added and one of 100 gives max().
    if (expiresIn >= room.count())
        return platform::Instant::max();
    return receivedAt + Seconds(expiresIn);
}

}  // namespace tessaline::desktop
