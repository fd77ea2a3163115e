#pragma once

// Text handling shared by the line transport, the agent tools and the
// address checks: repairing UTF-8, counting in user-perceived characters,
// slugs, web schemes.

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

// The length of a leading "http://" or "https://" in any case (7 or 8), else 0.
std::size_t webSchemeLength(std::string_view address);

}  // namespace tessaline::platform
