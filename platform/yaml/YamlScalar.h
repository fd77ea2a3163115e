#pragma once

#include <string>
#include <string_view>

namespace tessaline::platform {

// Characters a YAML reader does not keep inside plain or single-quoted text:
// line breaks (also NEL, LS, PS), other control characters but the tab, the
// byte-order mark and non-characters.
bool yamlNeedsEscape(char32_t codepoint);

// Two writers with byte-exact outputs of their own share this quoting; they
// differ only in these choices.
struct YamlQuoting {
    // "\a" "\b" "\v" "\f" "\e" rather than "\x07" "\x08" "\x0B" "\x0C" "\x1B".
    bool shortControlEscapes = false;
    // A byte that does not begin valid UTF-8 is copied as it is rather than
    // written as U+FFFD.
    bool keepBrokenBytes = false;
};

// Whether some common YAML reader may read this text, written as a plain
// scalar, as something other than text: a YAML 1.1 reader (bool with y and n,
// int, float, null, timestamp, value "=", merge "<<") or a YAML 1.2 core
// schema reader (bool, int with 0o, float with a bare exponent, null). Only
// the shape counts, never the size of a number or whether a date exists:
// "9223372036854775808" and "2025-02-30" are numbers and dates to such a
// reader, which then fails or reads them differently.
bool plainScalarMayBeTyped(std::string_view text);

// A YAML double-quoted scalar: backslash, quote and every character for
// which yamlNeedsEscape holds escaped, everything else copied.
std::string yamlDoubleQuoted(std::string_view text, YamlQuoting quoting);

}  // namespace tessaline::platform
