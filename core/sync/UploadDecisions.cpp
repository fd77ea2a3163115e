/*
 * Turns workspace paths and parsed front matter into the answers an upload needs: which space a
 * file sits in, what item it describes, whether the cloud copy already says the same, and which
 * status a folder move implies. Text flows through frontMatterText and frontMatterUuid into
 * itemOfFile or newItemOfFile, and cloudHoldsEdit reuses itemOfFile to bring a cloud item into
 * file form. The version and status rewriters work on the raw text instead, so the rest of the
 * file stays byte for byte. No state is carried between calls, and an absent optional means that
 * no answer could be drawn.
 */
#include "core/sync/UploadDecisions.h"

#include "core/sync/SyncSupport.h"
#include "core/workspace/ContainerResolver.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/fs/Files.h"
#include "platform/fs/SafePath.h"

namespace tessaline::core {

// Matches the second path segment against the folder name computed for each space of the type that
// the first segment names. The caller's unmatched string is written only when the type is known
// but no space fits, for example "unit/alpha"; on the other empty returns it keeps its old value.
std::optional<SpacePlacement> placementFromPath(const std::filesystem::path& root,
                                                const std::string& path,
                                                const std::vector<Space>& spaces,
                                                std::string& unmatched) {
    const std::string prefix = root.string() + "/";
    std::string relative;
    std::string_view rest = path;
    for (std::size_t at = rest.find(prefix); at != std::string_view::npos; at = rest.find(prefix)) {
        relative.append(rest.substr(0, at));
        rest.remove_prefix(at + prefix.size());
    }
    relative.append(rest);

    // The parts are views into relative, which must stay unchanged while they are in use. Empty
    // segments are dropped, so a doubled slash does not shift the indexes used below.
    std::vector<std::string_view> parts;
    std::string_view remaining = relative;
    while (!remaining.empty()) {
        const std::size_t slash = remaining.find('/');
        const std::string_view part = remaining.substr(0, slash);
        if (!part.empty())
            parts.push_back(part);
        if (slash == std::string_view::npos)
            break;
        remaining.remove_prefix(slash + 1);
    }
    // Four segments are the least accepted: "units/alpha/content/a.md" passes, while
    // "units/alpha/a.md" has three and is no placement.
    if (parts.size() < 4)
        return std::nullopt;
    std::string type;
    if (parts[0] == "units") {
        type = "unit";
    } else if (parts[0] == "members") {
        type = "member";
    } else if (parts[0] == "projects") {
        type = "project";
    } else {
        return std::nullopt;
    }
    for (const Space& space : spaces) {
        if (space.spaceType != type)
            continue;
        try {
            // A space whose folder name is refused as unsafe is skipped, so it cannot stop the
            // search among the remaining spaces.
            if (WorkspaceFileNaming::spaceFolderSegments(space)[1] == parts[1])
                return SpacePlacement{.spaceType = type, .spaceId = space.spaceId};
        } catch (const platform::UnsafePathError&) {
        }
    }
    unmatched = type + "/" + std::string(parts[1]);
    return std::nullopt;
}

// True only when the path is known to lie elsewhere. A path with no relative form below the root,
// or a space without a usable folder name, gives false.
bool outsideSpaceFolder(const std::filesystem::path& root, const std::string& path,
                        const Space& space) {
    const std::optional<std::string> relative = platform::relativeBelow(root, path);
    if (!relative)
        return false;
    std::string folder;
    try {
        folder = WorkspaceFileNaming::spaceFolder(space);
    } catch (const platform::UnsafePathError&) {
        return false;
    }
    // The added slash makes the match end at a segment: "units/al" must not claim
    // "units/alpha/a.md".
    return !relative->starts_with(folder + "/");
}

// A missing key and a value of another kind, such as an integer, look the same to the caller.
std::optional<std::string> frontMatterText(const FrontMatter& frontMatter, std::string_view key) {
    auto found = frontMatter.find(std::string(key));
    if (found == frontMatter.end() || !found->second.isText())
        return std::nullopt;
    return found->second.asText();
}

std::optional<platform::Uuid> frontMatterUuid(const FrontMatter& frontMatter,
                                              std::string_view key) {
    auto text = frontMatterText(frontMatter, key);
    return text ? platform::Uuid::parse(*text) : std::nullopt;
}

// The six fields tested together are required, and one missing or unparsable value rejects the
// whole file. Optional fields just stay empty, so an assigned_to that is no UUID reads as
// unassigned.
std::optional<ContentItem> itemOfFile(const ParsedFrontMatter& parsed) {
    const FrontMatter& fm = parsed.frontMatter;
    // The pointer refers into the parsed front matter and is valid only as long as that is.
    auto valueOf = [&fm](const char* key) -> const platform::YamlValue* {
        auto found = fm.find(key);
        return found == fm.end() ? nullptr : &found->second;
    };
    auto id = frontMatterUuid(fm, "id");
    auto contentId = frontMatterText(fm, "content_id");
    auto typeKey = frontMatterText(fm, "type");
    auto title = frontMatterText(fm, "title");
    auto spaceType = frontMatterText(fm, "space_type");
    auto spaceId = frontMatterUuid(fm, "space_id");
    if (!id || !contentId || !typeKey || !title || !spaceType || !spaceId)
        return std::nullopt;
    const platform::YamlValue* version = valueOf("version");
    // An empty body becomes an absent one, and a version that is missing or not an integer counts
    // as 1.
    return ContentItem{
        .id = *id,
        .contentId = *contentId,
        .slug = frontMatterText(fm, "slug"),
        .typeKey = *typeKey,
        .title = *title,
        .status = frontMatterText(fm, "status"),
        .priority = frontMatterText(fm, "priority"),
        .assignedTo = frontMatterUuid(fm, "assigned_to"),
        .body = parsed.body.empty() ? std::nullopt : std::optional<std::string>(parsed.body),
        .metadata = anyCodableMetadata(valueOf("metadata")),
        .dueDate = parseFrontMatterDate(valueOf("due_date")),
        .groupKey = frontMatterText(fm, "group_key"),
        .spaceType = *spaceType,
        .spaceId = *spaceId,
        .version = version != nullptr && version->kind() == platform::YamlValue::Kind::integer
                       ? version->asInt()
                       : 1,
    };
}

// Needs only a type and a title, since a new file has no identity yet. Unlike itemOfFile, it fills
// in a missing status with "open" and a missing priority with "medium".
std::optional<NewContentCreateItem> newItemOfFile(const ParsedFrontMatter& parsed) {
    const FrontMatter& fm = parsed.frontMatter;
    auto valueOf = [&fm](const char* key) -> const platform::YamlValue* {
        auto found = fm.find(key);
        return found == fm.end() ? nullptr : &found->second;
    };
    auto typeKey = frontMatterText(fm, "type");
    auto title = frontMatterText(fm, "title");
    if (!typeKey || !title)
        return std::nullopt;
    return NewContentCreateItem{
        .typeKey = *typeKey,
        .title = *title,
        .status = frontMatterText(fm, "status").value_or("open"),
        .priority = frontMatterText(fm, "priority").value_or("medium"),
        .assignedTo = frontMatterUuid(fm, "assigned_to"),
        .body = parsed.body.empty() ? std::nullopt : std::optional<std::string>(parsed.body),
        .metadata = anyCodableMetadata(valueOf("metadata")),
        .dueDate = parseFrontMatterDate(valueOf("due_date")),
        .groupKey = frontMatterText(fm, "group_key"),
    };
}

// The edit is compared as given, so it should itself come from itemOfFile. Slug, content id and
// version take no part: a differing version alone does not make the contents differ. A cloud item
// that does not survive the round trip gives false.
bool cloudHoldsEdit(const ContentItem& edit, const ContentItem& cloudItem) {
    // Compared as the item file holds them: the file trims the body, keeps no
    // empty metadata and writes dates to the millisecond.
    const std::optional<ParsedFrontMatter> rendered =
        MarkdownSerializer::parseFrontMatter(MarkdownSerializer::serialize(cloudItem));
    const std::optional<ContentItem> asFile = rendered ? itemOfFile(*rendered) : std::nullopt;
    if (!asFile)
        return false;
    const ContentItem& cloud = *asFile;
    auto sameBody = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
        return a.value_or("") == b.value_or("");
    };
    auto sameMetadata = [](const std::optional<Metadata>& a, const std::optional<Metadata>& b) {
        return a.value_or(Metadata{}) == b.value_or(Metadata{});
    };
    return edit.id == cloud.id && edit.spaceType == cloud.spaceType &&
           edit.spaceId == cloud.spaceId && edit.typeKey == cloud.typeKey &&
           edit.title == cloud.title && edit.status == cloud.status &&
           edit.priority == cloud.priority && edit.assignedTo == cloud.assignedTo &&
           sameBody(edit.body, cloud.body) && sameMetadata(edit.metadata, cloud.metadata) &&
           edit.dueDate == cloud.dueDate && edit.groupKey == cloud.groupKey;
}

namespace {

// The text with the front matter's line `from` made `to`, every other byte
// kept; nothing when the front matter has no such line.
std::optional<std::string> withFrontMatterLine(std::string_view text, std::string_view from,
                                               std::string_view to) {
    std::size_t start = text.find('\n');
    if (start == std::string_view::npos)
        return std::nullopt;
    if (const std::string_view opening = text.substr(0, start);
        opening != "---" && opening != "---\r")
        return std::nullopt;
    // The increment steps past the opening line's newline. In "---\nversion: 3\n---\n" the scan
    // starts at 4 and finds the line's end at 14.
    for (++start; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        // The carriage return is left out of the comparison only; the copy resumes right after the
        // matched text, so Windows line endings survive.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // Stopping at the closing marker keeps an identical line in the body from being changed.
        if (line == "---")
            return std::nullopt;
        if (line == from) {
            std::string out(text.substr(0, start));
            out += to;
            out += text.substr(start + line.size());
            return out;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

// The whole line must match, so replacing version 1 leaves "version: 12" alone, and an indented or
// differently spaced line yields nothing.
std::optional<std::string> withVersion(std::string_view text, std::int64_t from, std::int64_t to) {
    return withFrontMatterLine(text, "version: " + std::to_string(from),
                               "version: " + std::to_string(to));
}

// Both values pass through formatScalar, so the line is found only if the file spells the status
// as that function does.
std::optional<std::string> withStatus(std::string_view text, std::string_view from,
                                      std::string_view to) {
    return withFrontMatterLine(text, "status: " + MarkdownSerializer::formatScalar(from),
                               "status: " + MarkdownSerializer::formatScalar(to));
}

// The same organisation, path and content hash give the same key again, and a change to one of
// them gives another. Altering the namespace, the field order or the separators would change the
// keys for unchanged files.
platform::Uuid creationKey(const platform::Uuid& orgId, std::string_view relativePath,
                           std::string_view contentHash) {
    // A namespace of this program's own, so its keys meet no other scheme's.
    static const platform::Uuid kNamespace =
        *platform::Uuid::parse("3f0b6c2e-9a41-4d7e-b8c5-61e2d9a07f14");
    std::string name = orgId.lower();
    // The newline marks where one field ends, so that "a" with "bc" and "ab" with "c" do not join
    // into the same name.
    name += '\n';
    name += relativePath;
    name += '\n';
    name += contentHash;
    return platform::Uuid::nameBased(kNamespace, name);
}

std::optional<std::string> draggedStatus(const std::filesystem::path& file,
                                         const ContentItem& fromFile, const ContentItem* stored) {
    if (stored == nullptr || !ContainerResolver::isStatusBased(fromFile.typeKey))
        return std::nullopt;
    // A status already edited in the text takes precedence over the folder.
    if (fromFile.status != stored->status)
        return std::nullopt;
    const std::string folder = file.parent_path().filename().string();
    const std::filesystem::path typeFolder = file.parent_path().parent_path();
    // The expected layout is content, type plus "s", status, file: for type "task",
    // "content/tasks/done/a.md" yields "done" unless that is already the item's container.
    if (typeFolder.filename() != fromFile.typeKey + "s" ||
        typeFolder.parent_path().filename() != "content" || folder.empty() ||
        platform::isHiddenName(folder))
        return std::nullopt;
    if (folder == ContainerResolver::containerFor(fromFile))
        return std::nullopt;
    return folder;
}

// With an upload based on version 4 that became 5, a file at the same path naming 4 or 5
// qualifies, and one naming 6 does not.
bool editsTheBytesSent(const SentUpload& sent, std::string_view path, std::int64_t named) {
    return path == sent.path && (named == sent.basedOn || named == sent.version);
}

}  // namespace tessaline::core
