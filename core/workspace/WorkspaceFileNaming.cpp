#include "core/workspace/WorkspaceFileNaming.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "platform/fs/Files.h"
#include "platform/fs/FolderWalk.h"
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

namespace fs = std::filesystem;

std::string hexDigits(const platform::Uuid& id) {
    std::string digits = id.lower();
    std::erase(digits, '-');
    return digits;
}

// An item file's front matter comes first; a space id past this many bytes is
// no item of ours.
constexpr std::size_t kFrontMatterBytes = 64 * 1024;

// The space an item file's front matter names.
std::optional<platform::Uuid> spaceNamedIn(std::string_view text) {
    if (!text.starts_with("---\n"))
        return std::nullopt;
    text.remove_prefix(4);
    constexpr std::string_view kKey = "space_id:";
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line == "---" || end == std::string_view::npos)
            return std::nullopt;
        if (line.starts_with(kKey)) {
            std::string_view value = line.substr(kKey.size());
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\r'))
                value.remove_suffix(1);
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            return platform::Uuid::parse(value);
        }
        text.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// Which of `candidates` have item files in the space folder at `segments`
// (never looked at through a link).
std::set<platform::Uuid> spacesWithItemsIn(const fs::path& root,
                                           const std::vector<std::string>& segments,
                                           const std::set<platform::Uuid>& candidates) {
    std::set<platform::Uuid> found;
    try {
        std::vector<std::string> content = segments;
        content.push_back("content");
        const fs::path folder = platform::safeJoinFolder(root, content);
        if (!platform::existsNoFollow(folder))
            return found;
        platform::walkFolder(folder, [&](const platform::WalkEntry& entry) {
            if (entry.type == fs::file_type::directory &&
                WorkspaceFileNaming::inAttachmentsFolder(root, entry.path))
                return platform::WalkStep::skipContents;
            if (entry.type != fs::file_type::regular || !entry.name.ends_with(".md"))
                return platform::WalkStep::next;
            std::optional<platform::Uuid> space;
            try {
                if (auto text = platform::readRegularFileStartAt(entry.folder, entry.name.data(),
                                                                 kFrontMatterBytes))
                    space = spaceNamedIn(*text);
            } catch (const std::exception&) {
                // An unreadable file names no space.
            }
            if (space && candidates.contains(*space))
                found.insert(*space);
            return found.size() == candidates.size() ? platform::WalkStep::stop
                                                     : platform::WalkStep::next;
        });
    } catch (const std::exception&) {
        // A folder that cannot be read holds nobody's items for this choice.
    }
    return found;
}

bool isFolderAt(const fs::path& root, const std::vector<std::string>& segments) {
    try {
        std::error_code error;
        return fs::symlink_status(platform::safeJoin(root, segments), error).type() ==
               fs::file_type::directory;
    } catch (const std::exception&) {
        return false;
    }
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

std::string WorkspaceFileNaming::spaceFolderName(const Space& space) {
    std::string name(leadingCharacters(slug(space.spaceName), kMaxNameBytes));
    if (name.empty())
        name = space.spaceType + "-" + hexDigits(space.spaceId).substr(0, 8);
    return checked(std::move(name));
}

void WorkspaceFileNaming::nameSpaceFolders(std::vector<Space>& spaces, const fs::path& root,
                                           const std::vector<SpaceFolderRecord>& recorded) {
    using Folder = std::pair<std::string, std::string>;       // space type, folder
    using SpaceKey = std::pair<std::string, platform::Uuid>;  // space type, id
    auto safe = [](const std::string& segment) {
        try {
            platform::checkSegment(segment);
            return true;
        } catch (const platform::UnsafePathError&) {
            return false;
        }
    };
    // The folder a space would have alone; none when its type cannot be a
    // folder. One id may come twice: the list holds a space once more or
    // under another name.
    auto aloneKey = [&](const Space& space) -> std::optional<Folder> {
        if (!safe(space.spaceType))
            return std::nullopt;
        try {
            return Folder{space.spaceType, spaceFolderName(space)};
        } catch (const platform::UnsafePathError&) {
            return std::nullopt;
        }
    };

    // Every folder given, with the space that holds it: first those of spaces
    // named before among these, then the recorded ones. A listed space's
    // record holds only while the space's name gives the folder it gave when
    // the record was made: renamed, the space is named afresh.
    std::map<Folder, platform::Uuid> holder;
    std::map<SpaceKey, std::set<std::string>> listedNames;
    for (const Space& space : spaces) {
        if (space.folder && safe(space.spaceType))
            holder.try_emplace({space.spaceType, *space.folder}, space.spaceId);
        if (auto key = aloneKey(space))
            listedNames[{space.spaceType, space.spaceId}].insert(key->second);
    }
    std::vector<const SpaceFolderRecord*> records;
    for (const SpaceFolderRecord& record : recorded)
        records.push_back(&record);
    std::sort(records.begin(), records.end(), [](const auto* a, const auto* b) {
        return std::tie(a->spaceType, a->spaceId) < std::tie(b->spaceType, b->spaceId);
    });
    std::map<SpaceKey, std::string> recordedFolder;
    for (const SpaceFolderRecord* record : records) {
        if (!safe(record->spaceType) || !safe(record->folder))
            continue;
        const SpaceKey space{record->spaceType, record->spaceId};
        if (auto listed = listedNames.find(space); listed != listedNames.end()) {
            Space asNamed{.spaceType = record->spaceType,
                          .spaceId = record->spaceId,
                          .spaceName = record->spaceName};
            if (!listed->second.contains(aloneKey(asNamed).value_or(Folder{}).second))
                continue;
        }
        auto [held, made] =
            holder.try_emplace({record->spaceType, record->folder}, record->spaceId);
        if (made || held->second == record->spaceId)
            recordedFolder.try_emplace(space, record->folder);
    }

    // The others by the rule, by type and the folder each would have alone.
    std::map<Folder, std::set<platform::Uuid>> byFolder;
    std::set<Folder> taken;
    for (const auto& [folder, id] : holder)
        taken.insert(folder);
    for (const Space& space : spaces) {
        auto key = aloneKey(space);
        if (!key)
            continue;
        taken.insert(*key);
        if (!space.folder && !recordedFolder.contains({space.spaceType, space.spaceId}))
            byFolder[*key].insert(space.spaceId);
    }
    std::map<std::pair<Folder, platform::Uuid>, std::string> given;
    for (const auto& [key, ids] : byFolder) {
        const auto& [type, plain] = key;
        const std::string kind = type + "s";
        auto suffixed = [&, &plain = plain](const std::string& suffix) {
            return std::string(leadingCharacters(plain, kMaxNameBytes - suffix.size())) + suffix;
        };
        std::set<platform::Uuid> contending;
        for (const platform::Uuid& id : ids) {
            std::string name = suffixed("-" + hexDigits(id).substr(0, 8));
            if (!taken.contains({type, name}) && isFolderAt(root, {kind, name})) {
                taken.insert({type, name});
                given[{key, id}] = std::move(name);
            } else {
                contending.insert(id);
            }
        }
        if (contending.empty())
            continue;
        // The plain name goes to one of them unless another space holds it.
        std::optional<platform::Uuid> keeper;
        if (!holder.contains(key)) {
            keeper = *contending.begin();
            if (contending.size() > 1) {
                std::set<platform::Uuid> holding =
                    spacesWithItemsIn(root, {kind, plain}, contending);
                if (!holding.empty())
                    keeper = *holding.begin();
            }
        }
        for (const platform::Uuid& id : contending) {
            if (id == keeper) {
                given[{key, id}] = plain;
                continue;
            }
            // Eight digits tell spaces apart; all of them where another
            // space's own name happens to read the same, and a count after
            // them where even that is taken.
            const std::string digits = hexDigits(id);
            std::string name = suffixed("-" + digits.substr(0, 8));
            for (int count = 1; taken.contains({type, name}); ++count)
                name = suffixed("-" + digits + (count == 1 ? "" : "-" + std::to_string(count)));
            taken.insert({type, name});
            given[{key, id}] = std::move(name);
        }
    }
    for (Space& space : spaces) {
        if (space.folder)
            continue;
        auto key = aloneKey(space);
        if (!key)
            continue;
        if (auto record = recordedFolder.find({space.spaceType, space.spaceId});
            record != recordedFolder.end())
            space.folder = record->second;
        else
            space.folder = given.at({*key, space.spaceId});
    }
}

bool WorkspaceFileNaming::inAttachmentsFolder(const fs::path& root, const fs::path& path) {
    const std::optional<std::string> relative = platform::relativeBelow(root, path);
    if (!relative)
        return false;
    // <spaceType>s/<space folder>/content/<type folder>/attachments[/...]
    std::vector<std::string_view> segments;
    std::string_view rest = *relative;
    while (segments.size() < 5) {
        const std::size_t slash = rest.find('/');
        segments.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return segments.size() == 5 && segments[2] == "content" && segments[4] == "attachments";
}

std::vector<std::string> WorkspaceFileNaming::spaceFolderSegments(const Space& space) {
    platform::checkSegment(space.spaceType);
    return {checked(space.spaceType + "s"),
            space.folder ? checked(*space.folder) : spaceFolderName(space)};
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
