/*
 * An exception for the sign-in listener's failures, whose kind callers can branch on and whose
 * texts both derive from that kind.
 */
#pragma once

#include <stdexcept>
#include <string>

#include "platform/error/ErrorDescription.h"

namespace tessaline::desktop {

class LocalAuthServerError : public std::runtime_error, public platform::DescribedError {
  public:
    enum class Kind {
        socketCreationFailed,
        bindFailed,
        listenFailed,
        acceptFailed,
        readFailed,
        parseError,
        missingCode,
        timeout,
    };

    // what() is the case name, as log lines show it.
    explicit LocalAuthServerError(Kind kind);

    Kind kind() const { return kind_; }
    // The member-facing text.
    std::string errorDescription() const override;

    // Only the kinds are compared, so two timeouts from different servers are equal.
    friend bool operator==(const LocalAuthServerError& a, const LocalAuthServerError& b) {
        return a.kind_ == b.kind_;
    }

  private:
    Kind kind_;
};

}  // namespace tessaline::desktop
