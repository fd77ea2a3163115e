#include "core/workspace/WorkspaceFileNaming.h"

#include <utf8proc.h>

#include <algorithm>

#include "platform/fs/SafePath.h"

namespace tessaline::core {

namespace {

// Full lower-casing where it differs from the simple per-character mapping.
void appendLowercased(utf8proc_int32_t codepoint, std::u32string& out) {
    if (codepoint == 0x130) {  // capital I with dot above
        out.push_back(U'i');
        out.push_back(0x307);
        return;
    }
    out.push_back(static_cast<char32_t>(utf8proc_tolower(codepoint)));
}

// Letters are the scalars with the Alphabetic property: the letter
// categories, letter numbers, and the circled and squared Latin letters,
// which are symbols by category. (Its combining marks only begin a
// character at the very start of a text.)
bool isOtherAlphabeticSymbol(char32_t codepoint) {
    return (codepoint >= 0x24B6 && codepoint <= 0x24E9) ||
           (codepoint >= 0x1F130 && codepoint <= 0x1F149) ||
           (codepoint >= 0x1F150 && codepoint <= 0x1F169) ||
           (codepoint >= 0x1F170 && codepoint <= 0x1F189);
}

bool isLetterOrNumber(char32_t codepoint) {
    if (isOtherAlphabeticSymbol(codepoint)) {
        return true;
    }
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
        default:
            return false;
    }
}

void appendUtf8(char32_t codepoint, std::string& out) {
    utf8proc_uint8_t buffer[4];
    utf8proc_ssize_t length =
        utf8proc_encode_char(static_cast<utf8proc_int32_t>(codepoint), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
}

std::string checked(std::string segment) {
    platform::checkSegment(segment);
    return segment;
}

std::string joinSegments(const std::vector<std::string>& segments) {
    std::string text;
    for (const auto& segment : segments) {
        if (!text.empty()) {
            text.push_back('/');
        }
        text += segment;
    }
    return text;
}

// ASCII text, the usual case, needs neither decoding nor grapheme breaks:
// every ASCII character is a character of its own.
std::string asciiSlug(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool insideRun = true;  // no "-" before the first letter or number
    for (char c : text) {
        char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
            out.push_back(lower);
            insideRun = false;
        } else if (!insideRun) {
            out.push_back('-');
            insideRun = true;
        }
    }
    if (!out.empty() && out.back() == '-') {
        out.pop_back();
    }
    return out;
}

}  // namespace

std::string WorkspaceFileNaming::slug(std::string_view text) {
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return asciiSlug(text);
    }
    std::u32string lowered;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t remaining = static_cast<utf8proc_ssize_t>(text.size());
    while (remaining > 0) {
        utf8proc_int32_t codepoint = 0;
        utf8proc_ssize_t used = utf8proc_iterate(bytes, remaining, &codepoint);
        if (used <= 0) {
            codepoint = 0xFFFD;  // a broken byte counts as a separator character
            used = 1;
        }
        appendLowercased(codepoint, lowered);
        bytes += used;
        remaining -= used;
    }

    // Characters are user-perceived (grapheme clusters) and judged by their
    // first scalar, so a letter keeps its combining marks.
    std::string out;
    bool insideRun = false;
    utf8proc_int32_t state = 0;
    size_t i = 0;
    while (i < lowered.size()) {
        size_t end = i + 1;
        while (end < lowered.size() && !utf8proc_grapheme_break_stateful(
                                           static_cast<utf8proc_int32_t>(lowered[end - 1]),
                                           static_cast<utf8proc_int32_t>(lowered[end]), &state)) {
            ++end;
        }
        state = 0;
        if (isLetterOrNumber(lowered[i])) {
            for (size_t k = i; k < end; ++k) {
                appendUtf8(lowered[k], out);
            }
            insideRun = false;
        } else if (!insideRun) {
            out.push_back('-');
            insideRun = true;
        }
        i = end;
    }
    size_t first = out.find_first_not_of('-');
    if (first == std::string::npos) {
        return "";
    }
    size_t last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

std::vector<std::string> WorkspaceFileNaming::spaceFolderSegments(const Space& space) {
    platform::checkSegment(space.spaceType);
    return {checked(space.spaceType + "s"), checked(slug(space.spaceName))};
}

std::string WorkspaceFileNaming::spaceFolder(const Space& space) {
    return joinSegments(spaceFolderSegments(space));
}

std::string WorkspaceFileNaming::contentDirectory(const Space& space) {
    return spaceFolder(space) + "/content";
}

std::string WorkspaceFileNaming::typeDirectory(std::string_view typeKey, const Space& space) {
    platform::checkSegment(typeKey);
    return contentDirectory(space) + "/" + checked(std::string(typeKey) + "s");
}

std::string WorkspaceFileNaming::fileName(const ContentItem& item) {
    platform::checkSegment(item.contentId);
    std::string name = item.contentId;
    if (item.slug && !item.slug->empty()) {
        platform::checkSegment(*item.slug);
        name += "-" + *item.slug;
    }
    return checked(name + ".md");
}

std::vector<std::string> WorkspaceFileNaming::relativeSegments(const ContentItem& item,
                                                               const Space& space) {
    std::vector<std::string> segments = spaceFolderSegments(space);
    platform::checkSegment(item.typeKey);
    segments.push_back("content");
    segments.push_back(checked(item.typeKey + "s"));
    segments.push_back(checked(ContainerResolver::containerFor(item)));
    segments.push_back(fileName(item));
    return segments;
}

std::string WorkspaceFileNaming::relativePath(const ContentItem& item, const Space& space) {
    return joinSegments(relativeSegments(item, space));
}

std::filesystem::path WorkspaceFileNaming::fileURL(const ContentItem& item, const Space& space,
                                                   const std::filesystem::path& root) {
    return platform::safeJoin(root, relativeSegments(item, space));
}

}  // namespace tessaline::core
