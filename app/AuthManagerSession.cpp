/*
 * Translates the sign-in manager's outcomes for its callers: restore results map one to one, and a
 * refused renewal becomes the API client's unauthorized error.
 */
#include "app/AuthManagerSession.h"

#include "api/APIError.h"

namespace tessaline::app {

SessionService::RestoreResult AuthManagerSession::restoreSession() {
    using Result = desktop::AuthManager::RestoreResult;
    switch (manager_->restoreSessionResult()) {
        case Result::restored:
            return RestoreResult::restored;
        case Result::nothingStored:
            return RestoreResult::nothingStored;
        case Result::refused:
            return RestoreResult::refused;
        case Result::notReached:
            return RestoreResult::notReached;
    }
    // Reached only by a value outside the four cases, which then counts as refused.
    return RestoreResult::refused;
}

std::string AuthManagerSession::accessTokenAfterRejection(const std::string& rejectedToken) {
    try {
        return manager_->accessTokenAfterRejection(rejectedToken);
    } catch (const desktop::AuthError& failure) {
        if (failure.isRefusal())
            throw api::APIError::unauthorized();
        // Rethrows the same exception, so its type and details survive.
        throw;
    }
}

}  // namespace tessaline::app
