#pragma once

#include <string>

#include "platform/time/Instant.h"

namespace tessaline::core {

// A workspace file changed on this machine that still has to reach the cloud.
// The change word is "created", "modified", "deleted" or "renamed" in practice,
// but any text is kept as it is.
struct DirtyFile {
    std::string path;
    std::string changeType;
    platform::Instant detectedAt;
};

}  // namespace tessaline::core
