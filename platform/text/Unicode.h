#pragma once

#include <string>
#include <string_view>

namespace tessaline::platform {

bool isValidUtf8(std::string_view text);

// Canonical composition (NFC). Text that is not valid UTF-8 comes back
// unchanged, so it still compares equal to itself byte for byte.
std::string toNFC(std::string_view text);

// Equality under canonical equivalence: "é" precomposed equals "e" + U+0301.
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace tessaline::platform
