/*
 * Turns a seed and a request ordinal into a fault or none by hashing alone, keeping no state
 * between calls, so draws can be repeated in any order.
 */
#include "testing/FakeCloudFaults.h"

namespace tessaline::testsupport {
namespace {

// SplitMix64: a good spread of bits from consecutive inputs, so the draws of
// neighbouring requests and seeds are unrelated.
std::uint64_t mix(std::uint64_t value) {
    value += 0x9e3779b97f4a7c15ULL;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, giving a value from 0 up to but not
// including 1. Probability 1 therefore always faults and 0 never does.
double unitInterval(std::uint64_t bits) {
    return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

}  // namespace

std::string faultName(FaultKind kind) {
    switch (kind) {
        case FaultKind::stall:
            return "stall";
        case FaultKind::serverError:
            return "500";
        case FaultKind::badGateway:
            return "502";
        case FaultKind::serviceUnavailable:
            return "503";
        case FaultKind::dropConnection:
            return "dropped connection";
        case FaultKind::cutBody:
            return "cut body";
        case FaultKind::unauthorizedBurst:
            return "401 burst";
        case FaultKind::tooManyRequests:
            return "429";
    }
    return "unknown";
}

std::optional<FaultKind> FaultPlan::faultFor(std::uint64_t ordinal) const {
    if (kinds.empty())
        return std::nullopt;
    std::uint64_t first = mix(seed ^ mix(ordinal));
    if (unitInterval(first) >= probability)
        return std::nullopt;
    // Mixed again so that the kind does not hang on the same bits that passed the probability
    // test.
    return kinds[mix(first) % kinds.size()];
}

}  // namespace tessaline::testsupport
