#pragma once

// Text handling shared by the line transport and the agent tools: repairing
// UTF-8, counting in user-perceived characters, slugs.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaline::platform {

// The text with every byte that does not start a valid UTF-8 sequence
// replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view text);

// The first `count` user-perceived characters (grapheme clusters).
std::string prefixCharacters(std::string_view text, std::size_t count);

// The title lower-cased, blanks turned into "-", and only letters, numbers
// and "-" kept (in the Unicode sense, so accented letters stay).
std::string titleSlug(std::string_view title);

}  // namespace tessaline::platform
