/*
 * Looks at one path and records what it held. Reading settles the kind and fetches the bytes, and
 * hash and front matter are both taken from bytes already in memory. They therefore describe the
 * same content even if the file changes meanwhile.
 */
#include "core/sync/ItemFileSnapshot.h"

#include <sys/stat.h>

#include "core/sync/UploadDecisions.h"
#include "core/workspace/ItemFiles.h"
#include "core/workspace/MarkdownSerializer.h"
#include "platform/fs/Files.h"
#include "platform/fs/Sha256.h"

namespace tessaline::core {

ItemFileSnapshot ItemFileSnapshot::ofBytes(std::string_view bytes, bool parse) {
    ItemFileSnapshot snapshot;
    snapshot.kind = Kind::regular;
    snapshot.hash = platform::sha256Hex(bytes);
    if (parse)
        snapshot.readFrontMatter(bytes);
    return snapshot;
}

std::optional<std::string> ItemFileSnapshot::read(const std::filesystem::path& path, Kind& kind) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        kind = Kind::absent;
        return std::nullopt;
    }
    // lstat does not follow links, so a link to a regular file ends up here as other.
    if (!S_ISREG(info.st_mode)) {
        kind = Kind::other;
        return std::nullopt;
    }
    std::optional<std::string> bytes = readItemFile(path);
    // Gone, or replaced by something else, between the two looks.
    kind = bytes ? Kind::regular : Kind::other;
    if (!bytes && !platform::existsNoFollow(path))
        kind = Kind::absent;
    return bytes;
}

void ItemFileSnapshot::readFrontMatter(std::string_view bytes) {
    const std::optional<ParsedFrontMatter> parsed = MarkdownSerializer::parseFrontMatter(bytes);
    // Without front matter the item and both held ids stay empty, while kind and hash remain
    // valid.
    if (!parsed)
        return;
    edit = itemOfFile(*parsed);
    heldId = frontMatterUuid(parsed->frontMatter, "id");
    heldContentId = frontMatterText(parsed->frontMatter, "content_id");
}

}  // namespace tessaline::core
