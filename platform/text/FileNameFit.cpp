/*
 * Shortens a name to a byte limit by cutting its stem between whole characters and keeping its
 * tail intact. fitFileName gives the stem whatever room the tail leaves.
 */
#include "platform/text/FileNameFit.h"

#include <stdexcept>

#include "platform/text/Utf8.h"

namespace tessaline::platform {

std::string_view leadingCharactersUpTo(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes)
        return text;
    std::size_t length = 0;
    forEachCharacter(text, BrokenBytes::alone, [&](std::string_view character) {
        // Returns false at the first character that does not fit, so the result is an unbroken
        // start of the text.
        if (length + character.size() > maxBytes)
            return false;
        length += character.size();
        return true;
    });
    return text.substr(0, length);
}

std::string fitFileName(std::string_view stem, std::string_view tail, std::size_t maxBytes) {
    // Checked first because the unsigned subtraction below would wrap around. A tail of exactly
    // maxBytes passes and leaves no room for the stem.
    if (tail.size() > maxBytes)
        throw std::length_error("a name's ending of " + std::to_string(tail.size()) +
                                " bytes leaves no room in " + std::to_string(maxBytes));
    std::string name(leadingCharactersUpTo(stem, maxBytes - tail.size()));
    name += tail;
    return name;
}

}  // namespace tessaline::platform
