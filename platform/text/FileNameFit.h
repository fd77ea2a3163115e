#pragma once

// Names the program makes from other names (a copy's name from the file it
// copies) must still be names: Linux file systems refuse one of more than
// 255 bytes (ENAMETOOLONG), and a name the program cannot give is a file it
// cannot keep.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaline::platform {

inline constexpr std::size_t kMaxFileNameBytes = 255;

// The longest start of `text`, in whole user-perceived characters, of at
// most maxBytes bytes; a cut never splits a UTF-8 sequence.
std::string_view leadingCharactersUpTo(std::string_view text, std::size_t maxBytes);

// `stem` + `tail`, with as much of the stem as leaves the whole at most
// maxBytes long: what makes the name what it is (a marker, a counter, an
// extension) goes into the tail and is kept whole. Throws std::length_error
// when the tail alone is longer.
std::string fitFileName(std::string_view stem, std::string_view tail,
                        std::size_t maxBytes = kMaxFileNameBytes);

}  // namespace tessaline::platform
