#pragma once

#include <stdexcept>
#include <string>

namespace tessaline::desktop {

// The watcher could not watch the folder it was given.
class FSEventsError : public std::runtime_error {
  public:
    enum class Code { failedToCreateStream };

    // `detail` says why, for the log; the member sees only the case.
    explicit FSEventsError(Code code, const std::string& detail = {})
        : std::runtime_error(detail.empty() ? "failedToCreateStream"
                                            : "failedToCreateStream: " + detail),
          code_(code) {}

    Code code() const { return code_; }
    std::string errorDescription() const { return "failedToCreateStream"; }

  private:
    Code code_;
};

}  // namespace tessaline::desktop
