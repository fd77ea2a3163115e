/*
 * Builds the API layer's errors through named factories, each pairing a kind with the HTTP status
 * it stands for, if there is one, and the details that kind carries. They all go through the
 * private constructor, which turns the details into the display text at once and hands text and
 * status to the platform base class. Nothing is formatted after construction, so a new kind needs
 * a factory, a status and a case in the text switch.
 */
#include "api/APIError.h"

namespace tessaline::api {
namespace {

// A code no HTTP reply can carry (a failed exchange reports 0) was not
// caused by a status, so it gives none to tell refusals by.
std::optional<int> replyStatus(std::int64_t code) {
    // The range test comes before the cast, so the 64-bit code is sure to fit an int: 404 passes
    // through, while 0 or 1000 gives no status although statusCode() still returns it.
    if (code < 100 || code > 999)
        return std::nullopt;
    return static_cast<int>(code);
}

}  // namespace

// The base is initialized before the members, so describe reads the details before they are moved
// away, and it works from its arguments because kind_ and details_ do not exist yet.
APIError::APIError(Kind kind, std::optional<int> status, Details details)
    : platform::HttpStatusError(status, describe(kind, details)),
      kind_(kind),
      details_(std::move(details)) {}

APIError APIError::httpError(std::int64_t statusCode, std::optional<std::string> message,
                             std::optional<std::string> body) {
    return APIError(
        Kind::httpError, replyStatus(statusCode),
        {.statusCode = statusCode, .message = std::move(message), .body = std::move(body)});
}

APIError APIError::protocolMismatch(std::string required) {
    return APIError(Kind::protocolMismatch, 426, {.required = std::move(required)});
}

APIError APIError::versionConflict(std::optional<std::int64_t> currentVersion,
                                   std::optional<std::string> message) {
    return APIError(Kind::versionConflict, 409,
                    {.message = std::move(message), .currentVersion = currentVersion});
}

APIError APIError::batchPartialFailure(std::vector<ContentItemError> errors) {
    return APIError(Kind::batchPartialFailure, std::nullopt, {.errors = std::move(errors)});
}

APIError APIError::invalidResponse() {
    return APIError(Kind::invalidResponse, std::nullopt, {});
}

APIError APIError::unauthorized() {
    return APIError(Kind::unauthorized, 401, {});
}

std::string APIError::describe(Kind kind, const Details& details) {
    switch (kind) {
        case Kind::httpError: {
            std::string text = "Server error (" + std::to_string(details.statusCode) + ")";
            if (details.message)
                text += ": " + *details.message;
            return text;
        }
        case Kind::protocolMismatch:
            return "Update required \u2014 server needs v" + details.required;
        case Kind::versionConflict:
            // A message that is present but empty is still used; the default text is for an absent
            // one.
            return details.message ? *details.message
                                   : "Sync conflict \u2014 data was modified elsewhere";
        case Kind::batchPartialFailure:
            return std::to_string(details.errors.size()) + " item(s) failed to sync";
        case Kind::invalidResponse:
            return "Invalid server response";
        case Kind::unauthorized:
            return "Authentication expired \u2014 please sign in again";
    }
    return "Invalid server response";
}

}  // namespace tessaline::api
