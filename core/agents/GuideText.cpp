/*
 * Copies text while turning each line break into one blank and, for table cells, putting a
 * backslash before each bar. Both public functions run the same scan and differ only in the flag
 * for bars.
 */
#include "core/agents/GuideText.h"

namespace tessaline::core {
namespace {

// The length of the line break at text[at], or 0 when there is none.
std::size_t lineBreakAt(std::string_view text, std::size_t at) {
    // at must be below text.size(), since front() below needs a byte to look at.
    std::string_view rest = text.substr(at);
    // CR LF is tested before CR alone; otherwise "a\r\nb" would become "a", two blanks and "b".
    if (rest.starts_with("\r\n"))
        return 2;
    if (rest.front() == '\r' || rest.front() == '\n' || rest.front() == '\v' ||
        rest.front() == '\f')
        return 1;
    if (rest.starts_with("\u0085"))
        return 2;
    if (rest.starts_with("\u2028") || rest.starts_with("\u2029"))
        return 3;
    return 0;
}

std::string onOneLine(std::string_view text, bool escapeBars) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (std::size_t length = lineBreakAt(text, at)) {
            out.push_back(' ');
            at += length;
            continue;
        }
        if (escapeBars && text[at] == '|')
            out.push_back('\\');
        out.push_back(text[at]);
        ++at;
    }
    return out;
}

}  // namespace

std::string guideInline(std::string_view text) {
    return onOneLine(text, false);
}

std::string guideTableCell(std::string_view text) {
    return onOneLine(text, true);
}

}  // namespace tessaline::core
