#pragma once

// UTF-8 decoding, user-perceived characters and code-point classes shared by
// file naming, the item file writer and the agent tools.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaline::platform {

// The code point at the start of a text and the bytes it takes. A byte that
// does not begin a valid sequence is one character of its own: `broken`,
// one byte long, read as U+FFFD.
struct Utf8Char {
    char32_t codepoint;
    std::size_t length;
    bool broken;
};

// `text` must not be empty.
Utf8Char decodeUtf8(std::string_view text);

void appendUtf8(std::string& out, char32_t codepoint);

// Number of ASCII bytes at the start of text, eight at a time where it can.
std::size_t asciiPrefixLength(std::string_view text);

inline bool isAscii(std::string_view text) {
    return asciiPrefixLength(text) == text.size();
}

// How a broken byte takes part in finding user-perceived characters.
enum class BrokenBytes {
    asReplacement,  // as U+FFFD would: a following combining mark joins it
    alone,          // always a character of its own
};

// Calls visit(std::string_view character) with each user-perceived character
// (grapheme cluster) of text in order; visit returns false to stop.
template <typename Visit>
void forEachCharacter(std::string_view text, BrokenBytes broken, Visit visit);

// Unicode lower case, code point by code point, with ASCII runs lowered
// without decoding; a broken byte becomes U+FFFD. The simple mapping keeps
// one code point for one; the full one writes "İ" (U+0130) as "i" + U+0307,
// the only unconditional mapping where the two differ.
std::string toLowerSimple(std::string_view text);
std::string toLowerFull(std::string_view text);

// Letters (categories L*) and numbers (Nd, Nl, No).
bool isLetterOrNumber(char32_t codepoint);

// The circled and squared Latin letters: symbols by category, yet letters
// by the Alphabetic property.
bool isLatinLetterSymbol(char32_t codepoint);

namespace detail {
// Whether a new character begins between two code points; state carries
// what the rules need of the characters before (0 to start afresh).
bool graphemeBreak(char32_t previous, char32_t next, int& state);
}  // namespace detail

template <typename Visit>
void forEachCharacter(std::string_view text, BrokenBytes broken, Visit visit) {
    int state = 0;
    std::size_t start = 0;
    std::size_t position = 0;
    bool isolate = false;  // the previous unit was a broken byte kept alone
    char32_t previous = 0;
    while (position < text.size()) {
        Utf8Char c = decodeUtf8(text.substr(position));
        bool alone = c.broken && broken == BrokenBytes::alone;
        if (position > start &&
            (alone || isolate || detail::graphemeBreak(previous, c.codepoint, state))) {
            if (!visit(text.substr(start, position - start)))
                return;
            start = position;
            state = 0;
        }
        isolate = alone;
        previous = c.codepoint;
        position += c.length;
    }
    if (start < text.size())
        visit(text.substr(start));
}

}  // namespace tessaline::platform
