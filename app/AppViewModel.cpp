/*
 * Tells the listener of changes and fills in the display of a signed-in session.
 */
#include "app/AppViewModel.h"

namespace tessaline::app {

void AppViewModel::publish() const {
    // Calling an empty std::function would throw, so publishing without a listener does nothing.
    if (changeListener_)
        changeListener_();
}

void AppViewModel::showAuthenticated(platform::Instant now) {
    authState = DisplayAuthState{
        .kind = DisplayAuthState::Kind::authenticated,
        .accessToken = "active",
        .refreshToken = "active",
        .expiresAt = now + std::chrono::seconds(3600),
    };
    publish();
}

}  // namespace tessaline::app
