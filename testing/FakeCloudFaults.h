#pragma once

// A seeded plan of the faults a real network and service give a client. Each
// request FakeCloud answers through its functions API or signed downloads
// draws from the plan by its ordinal alone, so a seed replays the same faults
// at the same requests whatever the requests carry.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaline::testsupport {

enum class FaultKind {
    // Handled, then the reply waits past the client's time-out: the change
    // may be applied while the client sees a time-out.
    stall,
    serverError,         // 500, nothing applied
    badGateway,          // 502, nothing applied
    serviceUnavailable,  // 503, nothing applied
    // The connection closes before any byte of reply; nothing applied.
    dropConnection,
    // Handled, then the reply's body stops halfway (a dropped connection when
    // the body is empty).
    cutBody,
    // Every access token issued so far is revoked and the request refused
    // with 401: the requests after it fail too until the client refreshes.
    unauthorizedBurst,
    // 429 with Retry-After; nothing applied.
    tooManyRequests,
};

// How the request log names a fault: "stall", "500", "502", "503",
// "dropped connection", "cut body", "401 burst", "429".
std::string faultName(FaultKind kind);

struct FaultPlan {
    std::uint64_t seed = 0;
    // Chance that a request meets a fault, 0 to 1.
    double probability = 0.2;
    // The kinds drawn from, each as likely; all of them unless narrowed.
    std::vector<FaultKind> kinds{FaultKind::stall,
                                 FaultKind::serverError,
                                 FaultKind::badGateway,
                                 FaultKind::serviceUnavailable,
                                 FaultKind::dropConnection,
                                 FaultKind::cutBody,
                                 FaultKind::unauthorizedBurst,
                                 FaultKind::tooManyRequests};
    // How long a stalled reply waits: set it past the client's time-out.
    std::chrono::milliseconds stall{1000};
    // The Retry-After of a 429, in seconds.
    int retryAfterSeconds = 1;

    // The fault of the request with this ordinal (0 for the first request the
    // plan sees), or nothing.
    std::optional<FaultKind> faultFor(std::uint64_t ordinal) const;
};

}  // namespace tessaline::testsupport
