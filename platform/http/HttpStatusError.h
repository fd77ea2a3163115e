#pragma once

// The base of every error that came from an HTTP reply, so that code which may
// not see the API layer can tell a refusal (4xx) from a passing failure (5xx,
// or a transport error, which is platform::HttpTransportError instead).

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/error/ErrorDescription.h"

namespace tessaline::platform {

class HttpStatusError : public std::runtime_error, public DescribedError {
  public:
    HttpStatusError(std::optional<int> status, const std::string& what)
        : std::runtime_error(what), status_(status) {}

    // The reply's HTTP status; absent when the error was not caused by one.
    std::optional<int> status() const { return status_; }

    // The member-facing text; what() unless a derived error has its own.
    std::string errorDescription() const override { return what(); }

  private:
    std::optional<int> status_;
};

}  // namespace tessaline::platform
