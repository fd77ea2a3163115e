/*
 * Answers two questions about writing text as a YAML scalar: could a plain form be read back as
 * something other than text, and how is the text spelled between double quotes? For the first, the
 * text goes to recognisers for fixed words, numbers and timestamps, and one match is enough. The
 * number and timestamp checks are built from scanners that take a start position and return an end
 * position, so a shape counts only when the scan ends exactly at the text's size. Quoting walks
 * the text one decoded character at a time and chooses between a named escape, a hex escape and a
 * copy.
 */
#include "platform/yaml/YamlScalar.h"

#include <algorithm>
#include <array>

#include "platform/text/Utf8.h"

namespace tessaline::platform {
namespace {

// Returns nullptr when no named escape applies, which sends the caller on to its hex or copy
// branches. Quote and backslash must be handled here, because yamlNeedsEscape is false for both.
const char* shortEscape(char32_t c, bool shortControlEscapes) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\0':
            return "\\0";
        case '\t':
            return "\\t";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case 0x85:
            return "\\N";
        case 0x2028:
            return "\\L";
        case 0x2029:
            return "\\P";
        default:
            break;
    }
    if (!shortControlEscapes)
        return nullptr;
    switch (c) {
        case '\a':
            return "\\a";
        case '\b':
            return "\\b";
        case '\v':
            return "\\v";
        case '\f':
            return "\\f";
        case 0x1B:
            return "\\e";
        default:
            return nullptr;
    }
}

bool isDigit(char c) {
    // A bare range check, so the locale plays no part and bytes above 0x7F, negative where char is
    // signed, are simply not digits.
    return c >= '0' && c <= '9';
}

// The end of the run of characters from `set` that starts at `at`.
size_t skipAll(std::string_view text, size_t at, std::string_view set) {
    // An empty run returns `at` itself, which callers compare against to detect that nothing was
    // skipped. `at` may equal the text's size.
    size_t end = text.find_first_not_of(set, at);
    return end == std::string_view::npos ? text.size() : end;
}

// The end of one to `most` digits starting at `at`, or npos when there is none.
size_t skipDigits(std::string_view text, size_t at, size_t most) {
    // A start at or past the end, npos included, yields npos, so callers may pass a position
    // without checking it first.
    size_t end = at;
    while (end < text.size() && end - at < most && isDigit(text[end])) {
        ++end;
    }
    return end == at ? std::string_view::npos : end;
}

constexpr std::string_view kDigits = "0123456789_";

bool isWord(std::string_view text) {
    static constexpr std::array<std::string_view, 33> words = {
        // YAML 1.1 booleans (1.2 keeps the true and false ones)
        "y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "true", "True", "TRUE", "false",
        "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF",
        // null, value, merge, not a number
        "", "~", "null", "Null", "NULL", "=", "<<", ".nan", ".NaN", ".NAN"};
    // Compares the whole text and its case: "Null" matches, "nULL" does not.
    return std::find(words.begin(), words.end(), text) != words.end();
}

// Base 60 (1.1): [0-9][0-9_]* (:[0-5]?[0-9])+ then an optional fraction; an
// integer of this shape must not begin with 0.
bool isSexagesimal(std::string_view r) {
    if (r.empty() || !isDigit(r[0])) {
        return false;
    }
    size_t at = skipAll(r, 0, kDigits);
    bool anyPart = false;
    while (at < r.size() && r[at] == ':') {
        size_t end = skipDigits(r, at + 1, 2);
        // `at` is still on the colon, so a distance of 3 means two digits, and the first may not
        // exceed 5: "1:60" fails, while "1:3" has distance 2 and passes.
        if (end == std::string_view::npos || (end - at == 3 && r[at + 1] > '5')) {
            return false;
        }
        at = end;
        anyPart = true;
    }
    if (!anyPart) {
        return false;
    }
    // The leading zero matters only without a fraction: "0:30" is text, but "0:30.5" goes on to
    // the check below and counts.
    if (at == r.size()) {
        return r[0] != '0';
    }
    return r[at] == '.' && skipAll(r, at + 1, kDigits) == r.size();
}

// The numbers of both schemas (underscores accepted wherever some reader
// takes them) after an optional sign:
//   0b, 0o or 0x with their digits; .inf; base 60;
//   ( [0-9_]+ (. [0-9_]*)? | . [0-9_]+ ) ( [eE] [-+]? [0-9]+ )?
// where the first form must begin with a digit unless a sign precedes it.
bool isNumber(std::string_view text) {
    bool signed_ = !text.empty() && (text[0] == '-' || text[0] == '+');
    std::string_view r = text.substr(signed_ ? 1 : 0);
    if (r.empty()) {
        return false;
    }
    // The size check demands something after the prefix. A bare "0x" falls through to the decimal
    // branch, which stops after the "0" and so rejects it.
    if (r.size() > 2 && r[0] == '0' && (r[1] == 'b' || r[1] == 'o' || r[1] == 'x')) {
        std::string_view digits = r[1] == 'b'   ? "01_"
                                  : r[1] == 'o' ? "01234567_"
                                                : "0123456789abcdefABCDEF_";
        return skipAll(r, 2, digits) == r.size();
    }
    if (r == ".inf" || r == ".Inf" || r == ".INF") {
        return true;
    }
    // No form below contains a colon, so base 60 has the final word here.
    if (r.find(':') != std::string_view::npos) {
        return isSexagesimal(r);
    }
    size_t at = 0;
    if (r[0] == '.') {
        at = skipAll(r, 1, kDigits);
        if (at == 1) {
            return false;
        }
    } else if (isDigit(r[0]) || (signed_ && r[0] == '_')) {
        at = skipAll(r, 0, kDigits);
        if (at < r.size() && r[at] == '.') {
            at = skipAll(r, at + 1, kDigits);
        }
    } else {
        return false;
    }
    if (at < r.size() && (r[at] == 'e' || r[at] == 'E')) {
        ++at;
        if (at < r.size() && (r[at] == '-' || r[at] == '+')) {
            ++at;
        }
        // The size as limit means no limit in practice. Without digits, as in "1e" or "1e+", `at`
        // becomes npos and the final comparison fails.
        at = skipDigits(r, at, r.size());
    }
    return at == r.size();
}

// YAML 1.1 timestamps: YYYY-MM-DD, or YYYY-M-D with a time
// ([Tt] or blanks, H:MM:SS, a fraction, a zone Z or ±H[:MM] after blanks).
bool isTimestamp(std::string_view t) {
    constexpr size_t npos = std::string_view::npos;
    // Eight characters is the shortest shape, YYYY-M-D; the size check also makes reading t[4]
    // valid.
    if (skipDigits(t, 0, 4) != 4 || t.size() < 8 || t[4] != '-') {
        return false;
    }
    size_t monthEnd = skipDigits(t, 5, 2);
    if (monthEnd == npos || monthEnd >= t.size() || t[monthEnd] != '-') {
        return false;
    }
    size_t dayEnd = skipDigits(t, monthEnd + 1, 2);
    if (dayEnd == npos) {
        return false;
    }
    if (dayEnd == t.size()) {
        // A date alone needs two-digit month and day, which puts the ends at 7 and 10. "2025-3-1"
        // ends at 6 and 8 and is text.
        return monthEnd == 7 && dayEnd == 10;
    }
    size_t at = dayEnd;
    if (t[at] == 'T' || t[at] == 't') {
        ++at;
    } else {
        at = skipAll(t, at, " \t");
        if (at == dayEnd) {
            return false;
        }
    }
    at = skipDigits(t, at, 2);
    // Two rounds, minutes then seconds, each a colon and exactly two digits. The npos test comes
    // first because the hour may be missing, as in "2025-03-01T".
    for (int part = 0; part < 2; ++part) {
        if (at == npos || at >= t.size() || t[at] != ':' || skipDigits(t, at + 1, 2) != at + 3) {
            return false;
        }
        at += 3;
    }
    if (at < t.size() && t[at] == '.') {
        at = skipAll(t, at + 1, "0123456789");
    }
    at = skipAll(t, at, " \t");
    if (at == t.size()) {
        // Blanks may separate the time from a zone but not end the text.
        return t[at - 1] != ' ' && t[at - 1] != '\t';
    }
    if (t[at] == 'Z') {
        return at + 1 == t.size();
    }
    if (t[at] != '+' && t[at] != '-') {
        return false;
    }
    at = skipDigits(t, at + 1, 2);
    if (at != npos && at < t.size() && t[at] == ':') {
        // Zone minutes need exactly two digits. A failed scan leaves npos, which can't equal the
        // size below.
        at = skipDigits(t, at + 1, 2) == at + 3 ? at + 3 : npos;
    }
    return at == t.size();
}

}  // namespace

bool plainScalarMayBeTyped(std::string_view text) {
    // For "2025-02-30" the number check stops at the first '-', then the timestamp check finds
    // month end 7 and day end 10 and accepts.
    return isWord(text) || isNumber(text) || isTimestamp(text);
}

bool yamlNeedsEscape(char32_t c) {
    return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
           c == 0xFEFF || c == 0xFFFE || c == 0xFFFF;
}

std::string yamlDoubleQuoted(std::string_view text, YamlQuoting quoting) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "\"";
    while (!text.empty()) {
        Utf8Char c = decodeUtf8(text);
        // This test must come first: a broken byte also carries a code point, and the later
        // branches would write that instead of the byte.
        if (c.broken && quoting.keepBrokenBytes) {
            out.push_back(text.front());
        } else if (const char* escape = shortEscape(c.codepoint, quoting.shortControlEscapes)) {
            out += escape;
        } else if (yamlNeedsEscape(c.codepoint)) {
            // Four digits suffice, since the highest character yamlNeedsEscape reports is 0xFFFF.
            int digits = c.codepoint <= 0xFF ? 2 : 4;
            out += digits == 2 ? "\\x" : "\\u";
            // Highest nibble first: 0xFEFF uses shifts 12, 8, 4, 0 and gives FEFF; 0x1F uses 4, 0
            // and gives 1F.
            for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
                out.push_back(hex[(c.codepoint >> shift) & 0xF]);
        } else if (c.broken) {
            appendUtf8(out, c.codepoint);
        } else {
            out.append(text.substr(0, c.length));
        }
        text.remove_prefix(c.length);
    }
    out.push_back('"');
    return out;
}

}  // namespace tessaline::platform
