/*
 * Derives a content id from a path's last component: the first three non-empty dash-separated
 * pieces of a ".md" name, upper-cased, or nullopt when the name does not fit.
 */
#include "core/sync/ContentIdFromFileName.h"

#include <utf8proc.h>

#include <vector>

#include "platform/text/Utf8.h"

namespace tessaline::core {
namespace {

// Takes any Unicode number, so letter-like numerals and fractions count as well as decimal digits.
bool isNumeric(char32_t codepoint) {
    auto category = utf8proc_category(static_cast<utf8proc_int32_t>(codepoint));
    return category == UTF8PROC_CATEGORY_ND || category == UTF8PROC_CATEGORY_NL ||
           category == UTF8PROC_CATEGORY_NO;
}

std::string upperCased(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        platform::Utf8Char c = platform::decodeUtf8(text);
        // Bytes that are not valid UTF-8 pass through unchanged; the first two pieces of a name
        // are never checked for them.
        if (c.broken)
            out.append(text.substr(0, c.length));
        else
            platform::appendUtf8(out, static_cast<char32_t>(utf8proc_toupper(
                                          static_cast<utf8proc_int32_t>(c.codepoint))));
        text.remove_prefix(c.length);
    }
    return out;
}

}  // namespace

std::optional<std::string> contentIdFromFileName(std::string_view path) {
    // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
    std::string_view name = path.substr(path.find_last_of('/') + 1);
    if (name.size() < 3)
        return std::nullopt;
    std::string_view extension = name.substr(name.size() - 3);
    // Setting bit 0x20 folds ASCII case, so ".MD" passes too.
    if (extension[0] != '.' || (extension[1] | 0x20) != 'm' || (extension[2] | 0x20) != 'd')
        return std::nullopt;
    std::string_view stem = name.substr(0, name.size() - 3);
    std::vector<std::string_view> pieces;
    // Empty pieces are skipped and text after the third is ignored: "ab--cd-123456-title.md" gives
    // "AB-CD-123456".
    while (pieces.size() < 3 && !stem.empty()) {
        std::size_t dash = stem.find('-');
        std::string_view piece = stem.substr(0, dash);
        if (!piece.empty())
            pieces.push_back(piece);
        stem = dash == std::string_view::npos ? std::string_view() : stem.substr(dash + 1);
    }
    if (pieces.size() < 3)
        return std::nullopt;
    // Counts characters, not bytes: six two-byte digits pass.
    std::size_t characters = 0;
    for (std::string_view digits = pieces[2]; !digits.empty(); ++characters) {
        platform::Utf8Char c = platform::decodeUtf8(digits);
        if (c.broken || !isNumeric(c.codepoint))
            return std::nullopt;
        digits.remove_prefix(c.length);
    }
    if (characters != 6)
        return std::nullopt;
    return upperCased(std::string(pieces[0]) + "-" + std::string(pieces[1]) + "-" +
                      std::string(pieces[2]));
}

}  // namespace tessaline::core
