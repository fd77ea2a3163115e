#include "app/AuthManagerSession.h"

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
    return RestoreResult::refused;
}

}  // namespace tessaline::app
