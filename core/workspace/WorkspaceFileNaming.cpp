#include "core/workspace/WorkspaceFileNaming.h"

#include <algorithm>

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

// The longest start of the text, in whole user-perceived characters, that
// has at most maxBytes bytes.
std::string_view leadingCharacters(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return text;
    }
    size_t length = 0;
    platform::forEachCharacter(text, platform::BrokenBytes::alone, [&](std::string_view c) {
        if (length + c.size() > maxBytes) {
            return false;
        }
        length += c.size();
        return true;
    });
    return text.substr(0, length);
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
    return {checked(space.spaceType + "s"),
            checked(std::string(leadingCharacters(slug(space.spaceName), kMaxNameBytes)))};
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
        size_t room = kMaxItemFileNameBytes - std::min(kMaxItemFileNameBytes, name.size() + 4);
        std::string_view kept = leadingCharacters(*item.slug, room);
        if (!kept.empty()) {
            name += "-";
            name += kept;
        }
    }
    return checked(name + ".md");
}

std::string WorkspaceFileNaming::attachmentFileName(const LocalAttachment& attachment) {
    const std::string& name = attachment.filename;
    platform::checkSegment(name);
    if (name.size() <= kMaxAttachmentNameBytes) {
        return name;
    }
    // An extension is a short last "." part; a long one is no extension.
    constexpr size_t kMaxExtensionBytes = 32;
    size_t dot = name.rfind('.');
    std::string_view extension;
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxExtensionBytes) {
        extension = std::string_view(name).substr(dot);
    }
    std::string_view stem = std::string_view(name).substr(0, name.size() - extension.size());
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) about
    // a literal placed before a temporary string with operator+.
    std::string tail = "-";
    tail += attachment.id.lower();
    tail += extension;
    return checked(std::string(leadingCharacters(stem, kMaxAttachmentNameBytes - tail.size())) +
                   tail);
}

std::vector<std::string> WorkspaceFileNaming::relativeSegments(const ContentItem& item,
                                                               const Space& space) {
    std::vector<std::string> segments = spaceFolderSegments(space);
    platform::checkSegment(item.typeKey);
    segments.push_back("content");
    segments.push_back(checked(item.typeKey + "s"));
    for (std::string& container : containerSegments(ContainerResolver::containerFor(item))) {
        segments.push_back(std::move(container));
    }
    segments.push_back(fileName(item));
    return segments;
}

std::vector<std::string> WorkspaceFileNaming::containerSegments(std::string container) {
    if (container.empty()) {
        return {};
    }
    return {checked(std::move(container))};
}

std::string WorkspaceFileNaming::relativePath(const ContentItem& item, const Space& space) {
    return joinSegments(relativeSegments(item, space));
}

std::filesystem::path WorkspaceFileNaming::fileURL(const ContentItem& item, const Space& space,
                                                   const std::filesystem::path& root) {
    return platform::safeJoin(root, relativeSegments(item, space));
}

std::filesystem::path WorkspaceFileNaming::placeOf(const ContentItem& item, const Space& space,
                                                   const std::filesystem::path& root) {
    return platform::lexicalJoin(root, relativeSegments(item, space));
}

}  // namespace tessaline::core
