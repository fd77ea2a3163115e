#pragma once

// The text a member is shown for a failure, whatever threw it. An error's
// what() is its full form for logs; the member gets a shorter text without
// statements, curl codes or key paths where those say nothing to them.

#include <exception>
#include <string>

namespace tessaline::platform {

// An error with a member-facing text of its own. Error types of any layer
// derive from it beside their std::exception base, so describeError finds
// their text without knowing the type.
class DescribedError {
  public:
    virtual ~DescribedError() = default;
    virtual std::string errorDescription() const = 0;
};

// The member-facing text of any exception: a DescribedError's
// errorDescription(), a file-system error's cause and paths, else what().
std::string describeError(const std::exception& error);

}  // namespace tessaline::platform
