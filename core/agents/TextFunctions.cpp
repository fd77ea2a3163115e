/*
 * Checks, repairs, lower-cases, cuts and quotes UTF-8 text, walking it from front to back by byte,
 * code point or grapheme cluster. Validity is judged by range checks written out here, while
 * utf8proc decodes, encodes, lower-cases, classifies and finds cluster breaks. Slugs and prefixes
 * share one cluster walk, whose callback returns false to end it early. A byte that cannot be
 * decoded is read as U+FFFD with one byte consumed, so the loops over decoded text still move
 * forward. No state is kept between calls.
 */
#include "core/agents/TextFunctions.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tessaline::core {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of text, or 0.
std::size_t validSequenceLength(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead < 0x80)
        return 1;
    // 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only start overlong forms, so
    // none of them is accepted as a lead byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;  // no overlong forms
        if (lead == 0xED)
            high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // Checked before any further byte is read, so a sequence cut off at the end of the text counts
    // as invalid.
    if (text.size() < length)
        return 0;
    if (byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    }
    return length;
}

// Number of ASCII bytes at the start of text, eight at a time where it can.
std::size_t asciiPrefixLength(std::string_view text) {
    std::size_t i = 0;
    while (i + 8 <= text.size()) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        // One mask tests the top bit of eight bytes at once, whatever the byte order. A hit does
        // not say which byte it was, so the loop below finds the spot; for 11 ASCII bytes that
        // loop takes the last three singly.
        if (word & 0x8080808080808080ull)
            break;
        i += 8;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80)
        ++i;
    return i;
}

// Decodes the code point at the start of valid UTF-8 text.
char32_t decode(std::string_view text, std::size_t& length) {
    utf8proc_int32_t codepoint = 0;
    utf8proc_ssize_t used =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                         static_cast<utf8proc_ssize_t>(text.size()), &codepoint);
    if (used <= 0 || codepoint < 0) {
        // A length of 1 keeps callers advancing; with 0 their loops would never end.
        length = 1;
        return 0xFFFD;
    }
    length = static_cast<std::size_t>(used);
    return static_cast<char32_t>(codepoint);
}

void appendCodepoint(std::string& out, char32_t codepoint) {
    utf8proc_uint8_t buffer[4];
    utf8proc_ssize_t length =
        utf8proc_encode_char(static_cast<utf8proc_int32_t>(codepoint), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// Splits valid UTF-8 text into grapheme clusters, calling visit with each.
template <typename Visit>
void forEachCharacter(std::string_view text, Visit visit) {
    // utf8proc carries context here from pair to pair, which rules spanning more than two code
    // points need, such as pairing regional indicators into flags.
    utf8proc_int32_t state = 0;
    std::size_t start = 0;
    std::size_t position = 0;
    utf8proc_int32_t previous = -1;
    while (position < text.size()) {
        std::size_t length;
        auto codepoint = static_cast<utf8proc_int32_t>(decode(text.substr(position), length));
        // A break before the current code point closes the cluster from start to position. For
        // "e", U+0301, "x" it is found at byte 3, so visit gets the first three bytes, and the
        // call after the loop hands over "x".
        if (previous >= 0 && utf8proc_grapheme_break_stateful(previous, codepoint, &state)) {
            if (!visit(text.substr(start, position - start)))
                return;
            start = position;
        }
        previous = codepoint;
        position += length;
    }
    if (start < text.size())
        visit(text.substr(start));
}

}  // namespace

bool isValidUtf8Text(std::string_view text) {
    while (!text.empty()) {
        std::size_t ascii = asciiPrefixLength(text);
        text.remove_prefix(ascii);
        if (text.empty())
            return true;
        std::size_t length = validSequenceLength(text);
        if (length == 0)
            return false;
        text.remove_prefix(length);
    }
    return true;
}

std::string replaceInvalidUtf8(std::string_view text) {
    if (isValidUtf8Text(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    while (!text.empty()) {
        std::size_t length = validSequenceLength(text);
        // Only one byte is given up, so the next one may still start a valid sequence: E2 82 41
        // becomes two U+FFFD and "A".
        if (length == 0) {
            out += kReplacement;
            length = 1;
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

std::string toLowerText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        // ASCII runs, the bulk of any item file, are lowered a byte at a time
        // without decoding.
        std::size_t ascii = asciiPrefixLength(text);
        std::size_t start = out.size();
        out.resize(start + ascii);
        char* target = out.data() + start;
        for (std::size_t i = 0; i < ascii; ++i) {
            char c = text[i];
            // Adds 32 to capitals only, without a branch: 'C' - 'A' is 2, below 26, and 1 << 5 is
            // 32, giving 'c'. '@' gives -1, which wraps to 255, and '[' gives 26, so both stay as
            // they are.
            target[i] = static_cast<char>(c + ((static_cast<unsigned char>(c - 'A') < 26) << 5));
        }
        text.remove_prefix(ascii);
        if (text.empty())
            break;
        std::size_t length;
        char32_t codepoint = decode(text, length);
        // Appended rather than written in place, as the lower-case form may take a different
        // number of bytes.
        appendCodepoint(
            out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(codepoint))));
        text.remove_prefix(length);
    }
    return out;
}

std::string prefixCharacters(std::string_view text, std::size_t count) {
    std::size_t taken = 0;
    std::size_t bytes = 0;
    // The callback adds a cluster before it compares, so without this check a count of 0 would
    // still return one.
    if (count == 0)
        return {};
    forEachCharacter(text, [&](std::string_view character) {
        bytes += character.size();
        return ++taken < count;
    });
    return std::string(text.substr(0, bytes));
}

// Each cluster is kept or dropped by the category of its first code point, so combining marks
// after a letter stay with it. Tabs are dropped, unlike blanks, and runs of "-" are not merged: "A
// - B" gives "a---b".
std::string titleSlug(std::string_view title) {
    std::string lower = toLowerText(title);
    std::string slug;
    forEachCharacter(lower, [&](std::string_view character) {
        if (character == " ") {
            slug += '-';
            return true;
        }
        std::size_t length;
        char32_t first = decode(character, length);
        const utf8proc_property_t* property =
            utf8proc_get_property(static_cast<utf8proc_int32_t>(first));
        switch (property->category) {
            case UTF8PROC_CATEGORY_LU:
            case UTF8PROC_CATEGORY_LL:
            case UTF8PROC_CATEGORY_LT:
            case UTF8PROC_CATEGORY_LM:
            case UTF8PROC_CATEGORY_LO:
            case UTF8PROC_CATEGORY_ND:
            case UTF8PROC_CATEGORY_NL:
            case UTF8PROC_CATEGORY_NO:
                slug.append(character);
                break;
            default:
                if (character == "-")
                    slug += '-';
                break;
        }
        return true;
    });
    return slug;
}

std::string yamlDoubleQuoted(std::string_view text) {
    std::string out = "\"";
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t length;
        char32_t c = decode(text.substr(position), length);
        // Advanced before the switch, because its cases leave with continue and skip the rest of
        // the loop body.
        position += length;
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\0':
                out += "\\0";
                continue;
            case '\a':
                out += "\\a";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\v':
                out += "\\v";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case 0x1B:
                out += "\\e";
                continue;
            case 0x85:
                out += "\\N";
                continue;
            case 0x2028:
                out += "\\L";
                continue;
            case 0x2029:
                out += "\\P";
                continue;
            default:
                break;
        }
        char escape[12];
        // Controls without a short form above get two hex digits, so 0x01 becomes \x01.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
            out += escape;
        } else if (c == 0xFEFF || c == 0xFFFE || c == 0xFFFF) {
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
            out += escape;
        } else {
            appendCodepoint(out, c);
        }
    }
    out += '"';
    return out;
}

}  // namespace tessaline::core
