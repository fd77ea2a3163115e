#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/ContentItemError.h"
#include "platform/http/HttpStatusError.h"

namespace tessaline::api {

// The one error of the cloud API layer. errorDescription() is the text shown
// to the member; what() gives the same text. status() is the HTTP status of
// the reply that caused the error: 401 for unauthorized (a refresh that failed
// was asked for by a 401), 426 for protocolMismatch, 409 for versionConflict,
// the reply's code for httpError, and absent where no failing status caused
// it (a reply that is not HTTP, or a successful reply that does not hold up).
class APIError : public platform::HttpStatusError {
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
    std::int64_t statusCode() const { return details_.statusCode; }
    const std::optional<std::string>& body() const { return details_.body; }
    // httpError and versionConflict
    const std::optional<std::string>& message() const { return details_.message; }
    // protocolMismatch
    const std::string& required() const { return details_.required; }
    // versionConflict
    std::optional<std::int64_t> currentVersion() const { return details_.currentVersion; }
    // batchPartialFailure
    const std::vector<ContentItemError>& errors() const { return details_.errors; }

    std::string errorDescription() const override { return what(); }

  private:
    struct Details {
        std::int64_t statusCode = 0;
        std::optional<std::string> message;
        std::optional<std::string> body;
        std::string required;
        std::optional<std::int64_t> currentVersion;
        std::vector<ContentItemError> errors;
    };

    APIError(Kind kind, std::optional<int> status, Details details);
    static std::string describe(Kind kind, const Details& details);

    Kind kind_;
    Details details_;
};

}  // namespace tessaline::api
