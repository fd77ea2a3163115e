/*
 * Wraps utf8proc for decoding, encoding, lower-casing and classifying code points, and adds a fast
 * path over ASCII runs. decodeUtf8 turns each failure into a one-byte U+FFFD unit, so loops that
 * advance by its length always move on and try again at the next byte.
 */
#include "platform/text/Utf8.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace tessaline::platform {
namespace {

std::string toLower(std::string_view text, bool full) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        // ASCII runs, the bulk of most texts, are lowered a byte at a time
        // without decoding.
        std::size_t ascii = asciiPrefixLength(text);
        std::size_t start = out.size();
        out.resize(start + ascii);
        char* target = out.data() + start;
        for (std::size_t i = 0; i < ascii; ++i) {
            char c = text[i];
            // The unsigned cast makes one comparison test both ends of A to Z, and the shift turns
            // a match into 32. 'M' (77) becomes 'm' (109); '[' gives 26 and '@' wraps to 255, so
            // both stay as they are.
            target[i] = static_cast<char>(c + ((static_cast<unsigned char>(c - 'A') < 26) << 5));
        }
        text.remove_prefix(ascii);
        if (text.empty())
            break;
        Utf8Char c = decodeUtf8(text);
        if (full && c.codepoint == 0x130) {  // capital I with dot above
            out.push_back('i');
            appendUtf8(out, 0x307);
        } else {
            appendUtf8(out, static_cast<char32_t>(
                                utf8proc_tolower(static_cast<utf8proc_int32_t>(c.codepoint))));
        }
        text.remove_prefix(c.length);
    }
    return out;
}

}  // namespace

Utf8Char decodeUtf8(std::string_view text) {
    utf8proc_int32_t codepoint = 0;
    utf8proc_ssize_t used =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                         static_cast<utf8proc_ssize_t>(text.size()), &codepoint);
    // Empty input would also land here and report a length of 1, and a caller removing that many
    // bytes would run past the end; hence the rule that the text is not empty.
    if (used <= 0 || codepoint < 0)
        return {0xFFFD, 1, true};
    return {static_cast<char32_t>(codepoint), static_cast<std::size_t>(used), false};
}

void appendUtf8(std::string& out, char32_t codepoint) {
    // Four bytes hold the longest UTF-8 sequence.
    utf8proc_uint8_t buffer[4];
    utf8proc_ssize_t length =
        utf8proc_encode_char(static_cast<utf8proc_int32_t>(codepoint), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

std::size_t asciiPrefixLength(std::string_view text) {
    std::size_t i = 0;
    while (i + 8 <= text.size()) {
        std::uint64_t word;
        // Copying avoids an unaligned read. The mask picks the top bit of each of the eight bytes,
        // so byte order does not matter; if one is set, the loop below finds which byte it was.
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080ull)
            break;
        i += 8;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80)
        ++i;
    return i;
}

std::string toLowerSimple(std::string_view text) {
    return toLower(text, false);
}

std::string toLowerFull(std::string_view text) {
    return toLower(text, true);
}

bool isLetterOrNumber(char32_t codepoint) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(codepoint))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        // Combining marks end up here too, so an accent on its own is neither letter nor number.
        default:
            return false;
    }
}

bool isLatinLetterSymbol(char32_t codepoint) {
    // The first range holds 52 code points, capitals then small letters; the other three hold 26
    // each.
    return (codepoint >= 0x24B6 && codepoint <= 0x24E9) ||
           (codepoint >= 0x1F130 && codepoint <= 0x1F149) ||
           (codepoint >= 0x1F150 && codepoint <= 0x1F169) ||
           (codepoint >= 0x1F170 && codepoint <= 0x1F189);
}

namespace detail {

bool graphemeBreak(char32_t previous, char32_t next, int& state) {
    utf8proc_int32_t carried = state;
    bool result = utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                                   static_cast<utf8proc_int32_t>(next), &carried);
    // The state must go back to the caller: whether a third regional indicator starts a new flag
    // depends on the pair before it, not just on its neighbour.
    state = carried;
    return result;
}

}  // namespace detail

}  // namespace tessaline::platform
