#pragma once

// Text handling shared by the line transport and the tools: repairing UTF-8,
// counting in user-perceived characters, slugs and YAML quoting.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaline::core {

// The text with every byte that does not start a valid UTF-8 sequence
// replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view text);

// The first `count` user-perceived characters (grapheme clusters).
std::string prefixCharacters(std::string_view text, std::size_t count);

// The title lower-cased, blanks turned into "-", and only letters, numbers
// and "-" kept (in the Unicode sense, so accented letters stay).
std::string titleSlug(std::string_view title);

// A YAML double-quoted scalar: backslash, quote and every character YAML does
// not allow bare (controls, line and paragraph separators) escaped.
std::string yamlDoubleQuoted(std::string_view text);

}  // namespace tessaline::core
