/*
 * Finds lines by searching for the next line feed and returns views, so the caller's text must
 * outlive them. splitLines collects what forEachLine obtains from repeated lineAt calls.
 */
#include "platform/text/TextLine.h"

namespace tessaline::platform {

TextLine lineAt(std::string_view text, std::size_t start, CarriageReturn carriageReturn) {
    std::size_t newline = text.find('\n', start);
    bool last = newline == std::string_view::npos;
    std::size_t end = last ? text.size() : newline;
    std::string_view line = text.substr(start, end - start);
    if (carriageReturn == CarriageReturn::endsLine && line.ends_with('\r'))
        line.remove_suffix(1);
    // For "a\nb", start 0 gives next 2; start 2 gives the last line and next 3.
    return {line, last ? text.size() : newline + 1, last};
}

std::vector<std::string_view> splitLines(std::string_view text, CarriageReturn carriageReturn) {
    std::vector<std::string_view> lines;
    forEachLine(
        text,
        [&](std::string_view line) {
            lines.push_back(line);
            return true;
        },
        carriageReturn);
    return lines;
}

}  // namespace tessaline::platform
