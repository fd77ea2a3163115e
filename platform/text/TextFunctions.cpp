/*
 * Works through UTF-8 text from the front, by decoded code point or by forEachCharacter cluster,
 * and returns new strings that do not depend on the input's storage. Broken bytes never stop the
 * work: repair turns them into U+FFFD, prefixes count and keep them, and slugs lose them. The
 * scheme check compares plain bytes.
 */
#include "platform/text/TextFunctions.h"

#include "platform/text/Unicode.h"
#include "platform/text/Utf8.h"

namespace tessaline::platform {

std::string replaceInvalidUtf8(std::string_view text) {
    if (isValidUtf8(text))
        return std::string(text);
    std::string out;
    // A replacement takes three bytes where the broken byte took one, so the eight spare bytes
    // cover four replacements before the string has to grow.
    out.reserve(text.size() + 8);
    while (!text.empty()) {
        Utf8Char c = decodeUtf8(text);
        if (c.broken)
            out += "\xEF\xBF\xBD";
        else
            out.append(text.substr(0, c.length));
        text.remove_prefix(c.length);
    }
    return out;
}

std::string prefixCharacters(std::string_view text, std::size_t count) {
    std::size_t taken = 0;
    std::size_t bytes = 0;
    // The visitor adds a character before it looks at the count, so zero would otherwise yield one
    // character.
    if (count == 0)
        return {};
    forEachCharacter(text, BrokenBytes::asReplacement, [&](std::string_view character) {
        bytes += character.size();
        return ++taken < count;
    });
    return std::string(text.substr(0, bytes));
}

std::string titleSlug(std::string_view title) {
    std::string lower = toLowerSimple(title);
    std::string slug;
    forEachCharacter(lower, BrokenBytes::asReplacement, [&](std::string_view character) {
        if (character == " ") {
            slug += '-';
        } else if (isLetterOrNumber(decodeUtf8(character).codepoint)) {
            // Only the cluster's first code point is tested, but the whole cluster is appended, so
            // a combining accent stays with its letter.
            slug.append(character);
        } else if (character == "-") {
            slug += '-';
        }
        return true;
    });
    return slug;
}

std::size_t webSchemeLength(std::string_view address) {
    for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
        if (address.size() < scheme.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < scheme.size() && same; ++i) {
            char c = address[i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            same = c == scheme[i];
        }
        if (same)
            return scheme.size();
    }
    return 0;
}

}  // namespace tessaline::platform
