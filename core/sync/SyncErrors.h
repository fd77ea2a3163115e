#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/sync/ContentUpdateResult.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::core {

// uploadContent's failure when the cloud refuses an update because the item
// changed elsewhere (HTTP 409). conflictItemIds is never filled by the shell.
class SyncConflictError : public std::runtime_error {
  public:
    SyncConflictError(std::optional<std::int64_t> currentVersion,
                      std::optional<std::string> message,
                      std::optional<std::vector<platform::Uuid>> conflictItemIds = std::nullopt);

    std::optional<std::int64_t> currentVersion;
    std::optional<std::string> message;
    std::optional<std::vector<platform::Uuid>> conflictItemIds;
};

// uploadContent's failure when the cloud accepted the request but refused
// some of its items.
class SyncPartialUploadError : public std::runtime_error {
  public:
    SyncPartialUploadError(std::vector<std::string> failedContentIds, std::string message);

    std::vector<std::string> failedContentIds;
    std::string message;
    // The cloud's versions of the items it took.
    std::vector<ContentUpdateResult> results;
};

// How the upload treats a failure from the cloud.
enum class FailureKind {
    // The cloud answered and said no: a 4xx other than 401, 408, 426 and 429
    // (the 422 of item errors among them), a version conflict, item errors.
    // Sending the same again gives the same answer.
    refusal,
    // No answer, a 5xx, an expired sign-in (401), a throttle (429), a time-out
    // (408), an outdated client (426), or any failure that is not the cloud's:
    // the file stays as it is and dirty, and the next cycle tries again.
    transient,
};

FailureKind classifyFailure(const std::exception_ptr& error);

}  // namespace tessaline::core
