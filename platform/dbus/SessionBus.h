#pragma once

// Signals to other processes of the member's desktop session.

#include <cstdint>
#include <string>

namespace tessaline::platform {

// Emits a broadcast signal carrying one signed 64-bit argument on the session
// bus and flushes it, so it leaves before the call returns. Returns false,
// touching nothing, when the process has no session bus; never throws.
bool emitSessionSignal(const std::string& objectPath, const std::string& interfaceName,
                       const std::string& member, std::int64_t argument);

}  // namespace tessaline::platform
