#include "platform/yaml/YamlScalar.h"

#include "platform/text/Utf8.h"

namespace tessaline::platform {
namespace {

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

}  // namespace

bool yamlNeedsEscape(char32_t c) {
    return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
           c == 0xFEFF || c == 0xFFFE || c == 0xFFFF;
}

std::string yamlDoubleQuoted(std::string_view text, YamlQuoting quoting) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "\"";
    while (!text.empty()) {
        Utf8Char c = decodeUtf8(text);
        if (c.broken && quoting.keepBrokenBytes) {
            out.push_back(text.front());
        } else if (const char* escape = shortEscape(c.codepoint, quoting.shortControlEscapes)) {
            out += escape;
        } else if (yamlNeedsEscape(c.codepoint)) {
            int digits = c.codepoint <= 0xFF ? 2 : 4;
            out += digits == 2 ? "\\x" : "\\u";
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
