/*
 * Gives each failure kind two texts: its case name, stored as what() when the error is built, and
 * a sentence for the user, chosen from the kind on request. A new kind needs a case in both
 * switches.
 */
#include "desktop/LocalAuthServerError.h"

namespace tessaline::desktop {
namespace {

const char* caseName(LocalAuthServerError::Kind kind) {
    using Kind = LocalAuthServerError::Kind;
    // There is no default case, so a compiler with switch warnings on can point out a kind that
    // was left out.
    switch (kind) {
        case Kind::socketCreationFailed:
            return "socketCreationFailed";
        case Kind::bindFailed:
            return "bindFailed";
        case Kind::listenFailed:
            return "listenFailed";
        case Kind::acceptFailed:
            return "acceptFailed";
        case Kind::readFailed:
            return "readFailed";
        case Kind::parseError:
            return "parseError";
        case Kind::missingCode:
            return "missingCode";
        case Kind::timeout:
            return "timeout";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "unknown";
}

}  // namespace

LocalAuthServerError::LocalAuthServerError(Kind kind)
    : std::runtime_error(caseName(kind)), kind_(kind) {}

std::string LocalAuthServerError::errorDescription() const {
    switch (kind_) {
        case Kind::socketCreationFailed:
            return "Failed to create server socket";
        case Kind::bindFailed:
            return "Failed to bind to localhost";
        case Kind::listenFailed:
            return "Failed to start listening";
        case Kind::acceptFailed:
            return "Failed to accept connection";
        case Kind::readFailed:
            return "Failed to read request";
        case Kind::parseError:
            return "Failed to parse callback request";
        case Kind::missingCode:
            return "No authorization code in callback";
        case Kind::timeout:
            return "Auth callback timed out";
    }
    // For such a value what() is "unknown", so the description is never empty.
    return what();
}

}  // namespace tessaline::desktop
