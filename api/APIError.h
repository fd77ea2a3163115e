#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "api/ContentItemError.h"

namespace tessaline::api {

// The one error of the cloud API layer. errorDescription() is the text shown
// to the member; what() gives the same text.
class APIError : public std::exception {
  public:
    enum class Kind {
        httpError,
        protocolMismatch,
        versionConflict,
        batchPartialFailure,
        invalidResponse,
        unauthorized,
    };

    static APIError httpError(std::int64_t statusCode, std::optional<std::string> message,
                              std::optional<std::string> body);
    static APIError protocolMismatch(std::string required);
    static APIError versionConflict(std::optional<std::int64_t> currentVersion,
                                    std::optional<std::string> message);
    static APIError batchPartialFailure(std::vector<ContentItemError> errors);
    static APIError invalidResponse();
    static APIError unauthorized();

    Kind kind() const { return kind_; }
    // httpError
    std::int64_t statusCode() const { return statusCode_; }
    const std::optional<std::string>& body() const { return body_; }
    // httpError and versionConflict
    const std::optional<std::string>& message() const { return message_; }
    // protocolMismatch
    const std::string& required() const { return required_; }
    // versionConflict
    std::optional<std::int64_t> currentVersion() const { return currentVersion_; }
    // batchPartialFailure
    const std::vector<ContentItemError>& errors() const { return errors_; }

    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

  private:
    explicit APIError(Kind kind) : kind_(kind) {}
    void describe();

    Kind kind_;
    std::int64_t statusCode_ = 0;
    std::optional<std::string> message_;
    std::optional<std::string> body_;
    std::string required_;
    std::optional<std::int64_t> currentVersion_;
    std::vector<ContentItemError> errors_;
    std::string description_;
};

}  // namespace tessaline::api
