#pragma once

// Names and texts from the cloud or from files, put into the Markdown guides
// written for agents. The guides steer what agents do, so an inserted text
// must stay inside the place the guide gives it: it must not start a line of
// its own (a heading, a table row, a list item, a quote) nor end a table cell.

#include <string>
#include <string_view>

namespace tessaline::core {

// The text on one line: every line break (CR, LF, CR LF, VT, FF, NEL and the
// line and paragraph separators U+2028, U+2029) becomes one blank. Anything
// else is kept byte for byte.
std::string guideInline(std::string_view text);

// As guideInline, and each "|" written "\|", so that the cell ends where the
// table row says.
std::string guideTableCell(std::string_view text);

}  // namespace tessaline::core
