#include "core/sync/UploadDecisions.h"

#include "core/workspace/ContainerResolver.h"
#include "platform/fs/Files.h"

namespace tessaline::core {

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

platform::Uuid creationKey(const platform::Uuid& orgId, std::string_view relativePath,
                           std::string_view contentHash) {
    // A namespace of this program's own, so its keys meet no other scheme's.
    static const platform::Uuid kNamespace =
        *platform::Uuid::parse("3f0b6c2e-9a41-4d7e-b8c5-61e2d9a07f14");
    std::string name = orgId.lower();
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
    if (fromFile.status != stored->status)
        return std::nullopt;
    const std::string folder = file.parent_path().filename().string();
    const std::filesystem::path typeFolder = file.parent_path().parent_path();
    if (typeFolder.filename() != fromFile.typeKey + "s" ||
        typeFolder.parent_path().filename() != "content" || folder.empty() ||
        platform::isHiddenName(folder))
        return std::nullopt;
    if (folder == ContainerResolver::containerFor(fromFile))
        return std::nullopt;
    return folder;
}

}  // namespace tessaline::core
