/*
 * Trims both ends of a text one code point at a time and returns a view into the same storage. The
 * two public functions differ only in the predicate they hand to trim. A broken byte ends the
 * trimming on its side, so it is kept.
 */
#include "platform/text/TextTrim.h"

#include <utf8proc.h>

#include "platform/text/Utf8.h"

namespace tessaline::platform {

namespace {

bool isSpaceSeparator(utf8proc_int32_t c) {
    // The tab is a control character by category, so ZS alone would miss it.
    return c == 0x09 || utf8proc_category(c) == UTF8PROC_CATEGORY_ZS;
}

bool isWhitespaceOrNewline(utf8proc_int32_t c) {
    return isSpaceSeparator(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

// The length of the scalar starting at `at`, 0 when the bytes are broken.
size_t scalarAt(std::string_view text, size_t at, utf8proc_int32_t& c) {
    Utf8Char decoded = decodeUtf8(text.substr(at));
    c = static_cast<utf8proc_int32_t>(decoded.codepoint);
    return decoded.broken ? 0 : decoded.length;
}

template <typename Predicate>
std::string_view trim(std::string_view text, Predicate drop) {
    size_t begin = 0;
    utf8proc_int32_t c = 0;
    while (begin < text.size()) {
        size_t used = scalarAt(text, begin, c);
        if (used == 0 || !drop(c)) {
            break;
        }
        begin += used;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last scalar.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        size_t used = scalarAt(text, start, c);
        // The scalar must reach exactly to `end`. In "a \x80" the step back lands on the blank,
        // which uses 1 byte of 2, so trimming stops and the stray byte stays.
        if (used != end - start || !drop(c)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    return trim(text, isWhitespaceOrNewline);
}

std::string_view trimBlanks(std::string_view text) {
    return trim(text, isSpaceSeparator);
}

}  // namespace tessaline::platform
