/*
 * Builds the two upload errors and sorts a caught failure into refusal or transient. Sorting
 * rethrows the stored exception so that the catch clauses pick by type; an HTTP error is then
 * judged by its status. A type no clause names counts as transient.
 */
#include "core/sync/SyncErrors.h"

#include "platform/http/HttpSession.h"
#include "platform/http/HttpStatusError.h"

namespace tessaline::core {

// The base class is initialised before the members, so the text is built from message before
// message is moved away.
SyncConflictError::SyncConflictError(std::optional<std::int64_t> currentVersion,
                                     std::optional<std::string> message,
                                     std::optional<std::vector<platform::Uuid>> conflictItemIds)
    : std::runtime_error(message ? "Version conflict: " + *message : "Version conflict"),
      currentVersion(currentVersion),
      message(std::move(message)),
      conflictItemIds(std::move(conflictItemIds)) {}

SyncPartialUploadError::SyncPartialUploadError(std::vector<std::string> failedContentIds,
                                               std::string message)
    : std::runtime_error(message),
      failedContentIds(std::move(failedContentIds)),
      message(std::move(message)) {}

FailureKind classifyFailure(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined behaviour, so null is answered first.
    if (!error)
        return FailureKind::transient;
    try {
        std::rethrow_exception(error);
    } catch (const SyncConflictError&) {
        return FailureKind::refusal;
    } catch (const SyncPartialUploadError&) {
        return FailureKind::refusal;
    } catch (const platform::HttpStatusError& e) {
        const std::optional<int> status = e.status();
        // No status or a 503 is transient here; a 404 goes on to the switch and ends as a refusal.
        if (!status || *status < 400 || *status > 499)
            return FailureKind::transient;
        switch (*status) {
            case 401:  // the sign-in expired: the same request succeeds once it is renewed
            case 408:
            case 426:  // an update of this program makes it acceptable
            case 429:
                return FailureKind::transient;
            default:
                return FailureKind::refusal;
        }
    } catch (...) {
        return FailureKind::transient;
    }
}

}  // namespace tessaline::core
