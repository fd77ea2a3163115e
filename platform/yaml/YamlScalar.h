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

// A YAML double-quoted scalar: backslash, quote and every character for
// which yamlNeedsEscape holds escaped, everything else copied.
std::string yamlDoubleQuoted(std::string_view text, YamlQuoting quoting);

}  // namespace tessaline::platform
