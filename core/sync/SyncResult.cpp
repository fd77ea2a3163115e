/*
 * Turns the outcomes and progress reports of a sync into one-line text for people and logs. The
 * texts nest: a completed status prints its result, and a failed result prints what describeError
 * finds in the stored exception. The debugText methods test the cases in turn and let their last
 * return stand for the one left over.
 */
#include "core/sync/SyncResult.h"

#include <stdexcept>

#include "core/sync/SyncStatus.h"
#include "platform/error/ErrorDescription.h"

namespace tessaline::core {

std::string describeError(const std::exception_ptr& error) {
    if (!error)
        return "unknown error";
    // An exception_ptr gives no access to its object except by throwing it again. Null has to be
    // sorted out before that, since rethrowing a null pointer is undefined.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return platform::describeError(e);
    } catch (...) {
        return "unknown error";
    }
}

std::string SyncResult::debugText() const {
    if (isSuccess()) {
        const Success& counts = asSuccess();
        const std::string notWritten =
            counts.itemsNotWritten > 0
                ? ", " + std::to_string(counts.itemsNotWritten) + " not written"
                : "";
        return "success(" + std::to_string(counts.itemsDownloaded) + ", " +
               std::to_string(counts.itemsUploaded) + notWritten + ")";
    }
    if (isFailure())
        return "failure(" + asFailure().description() + ")";
    if (isProtocolMismatch())
        return "protocolMismatch(" + asProtocolMismatch().required + ")";
    return "needsFullSync";
}

std::string_view phaseText(SyncPhase phase) {
    switch (phase) {
        case SyncPhase::uploading:
            return "Uploading local changes...";
        case SyncPhase::downloading:
            return "Downloading from cloud...";
    }
    // Reached only by a value that is neither enumerator.
    return "Syncing...";
}

std::string SyncStatus::debugText() const {
    if (const auto* syncing = asSyncing())
        return "syncing(" + std::string(phaseText(syncing->phase)) + ")";
    if (const auto* error = asError())
        return "error(" + error->message + ")";
    if (const auto* completed = asCompleted())
        return "completed(" + completed->result.debugText() + ")";
    return "idle";
}

}  // namespace tessaline::core
