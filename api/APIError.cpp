#include "api/APIError.h"

namespace tessaline::api {

APIError APIError::httpError(std::int64_t statusCode, std::optional<std::string> message,
                             std::optional<std::string> body) {
    APIError error(Kind::httpError);
    error.statusCode_ = statusCode;
    error.message_ = std::move(message);
    error.body_ = std::move(body);
    error.describe();
    return error;
}

APIError APIError::protocolMismatch(std::string required) {
    APIError error(Kind::protocolMismatch);
    error.required_ = std::move(required);
    error.describe();
    return error;
}

APIError APIError::versionConflict(std::optional<std::int64_t> currentVersion,
                                   std::optional<std::string> message) {
    APIError error(Kind::versionConflict);
    error.currentVersion_ = currentVersion;
    error.message_ = std::move(message);
    error.describe();
    return error;
}

APIError APIError::batchPartialFailure(std::vector<ContentItemError> errors) {
    APIError error(Kind::batchPartialFailure);
    error.errors_ = std::move(errors);
    error.describe();
    return error;
}

APIError APIError::invalidResponse() {
    APIError error(Kind::invalidResponse);
    error.describe();
    return error;
}

APIError APIError::unauthorized() {
    APIError error(Kind::unauthorized);
    error.describe();
    return error;
}

void APIError::describe() {
    switch (kind_) {
        case Kind::httpError:
            description_ = "Server error (" + std::to_string(statusCode_) + ")";
            if (message_)
                description_ += ": " + *message_;
            break;
        case Kind::protocolMismatch:
            description_ = "Update required \u2014 server needs v" + required_;
            break;
        case Kind::versionConflict:
            description_ =
                message_ ? *message_ : "Sync conflict \u2014 data was modified elsewhere";
            break;
        case Kind::batchPartialFailure:
            description_ = std::to_string(errors_.size()) + " item(s) failed to sync";
            break;
        case Kind::invalidResponse:
            description_ = "Invalid server response";
            break;
        case Kind::unauthorized:
            description_ = "Authentication expired \u2014 please sign in again";
            break;
    }
}

}  // namespace tessaline::api
