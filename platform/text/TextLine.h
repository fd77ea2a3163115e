#pragma once

// Lines of a text as views into it. Files edited on other systems end lines
// with CR LF; readers that compare lines drop the CR with the line end,
// writers that edit some lines and keep the others byte for byte keep it.

#include <cstddef>
#include <string_view>
#include <vector>

namespace tessaline::platform {

enum class CarriageReturn {
    // A CR before the line feed (or at the very end of the text) belongs to
    // the line end and is not part of the line.
    endsLine,
    // Only the line feed ends a line; a CR stays in the line's text.
    isText,
};

struct TextLine {
    std::string_view text;  // without its line end
    std::size_t next;       // offset just after the line end; the text's size for the last line
    bool last;              // no line feed ends it
};

// The line that starts at `start` (at most the text's size).
TextLine lineAt(std::string_view text, std::size_t start,
                CarriageReturn carriageReturn = CarriageReturn::endsLine);

// Calls visit(std::string_view line) with every line in order until it
// returns false. A text with n line feeds has n + 1 lines: after a final line
// feed comes an empty last line, and the empty text is one empty line.
template <typename Visit>
void forEachLine(std::string_view text, Visit visit,
                 CarriageReturn carriageReturn = CarriageReturn::endsLine) {
    for (std::size_t start = 0;;) {
        TextLine line = lineAt(text, start, carriageReturn);
        if (!visit(line.text) || line.last)
            return;
        start = line.next;
    }
}

// Every line, as forEachLine visits them.
std::vector<std::string_view> splitLines(std::string_view text,
                                         CarriageReturn carriageReturn = CarriageReturn::endsLine);

}  // namespace tessaline::platform
