#pragma once

#include <string_view>

namespace tessaline::platform {

// Without the Unicode white-space and line-break characters at both ends.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// Without the blanks and tabs (Unicode space separators and U+0009) at both ends.
std::string_view trimBlanks(std::string_view text);

}  // namespace tessaline::platform
