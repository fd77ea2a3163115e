#include "core/workspace/WorkspaceFileNaming.h"

#include "platform/fs/SafePath.h"
#include "platform/text/Utf8.h"

namespace tessaline::core {

namespace {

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
    if (platform::isAscii(text)) {
        return asciiSlug(text);
    }
    // Characters are user-perceived (grapheme clusters) and judged by their
    // first scalar, so a letter keeps its combining marks. Letters are the
    // scalars with the Alphabetic property: the letter categories, letter
    // numbers, and the Latin letters drawn as symbols. (Its combining marks
    // only begin a character at the very start of a text.) A broken byte was
    // lowered to U+FFFD and so counts as a separator character.
    std::string lowered = platform::toLowerFull(text);
    std::string out;
    bool insideRun = false;
    platform::forEachCharacter(
        lowered, platform::BrokenBytes::asReplacement, [&](std::string_view character) {
            char32_t first = platform::decodeUtf8(character).codepoint;
            if (platform::isLatinLetterSymbol(first) || platform::isLetterOrNumber(first)) {
                out += character;
                insideRun = false;
            } else if (!insideRun) {
                out.push_back('-');
                insideRun = true;
            }
            return true;
        });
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
