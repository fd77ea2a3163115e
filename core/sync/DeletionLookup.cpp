/*
 * Indexes the stored rows by full path and by content id, so that a file already gone can still be
 * traced to its item's id and version. The constructor does all the work, and find only reads the
 * two maps.
 */
#include "core/sync/DeletionLookup.h"

#include "core/sync/ContentIdFromFileName.h"
#include "core/workspace/WorkspaceFileNaming.h"

namespace tessaline::core {

DeletionLookup::DeletionLookup(const std::vector<ContentItem>& rows,
                               const std::vector<Space>& spaces,
                               const std::filesystem::path& root) {
    std::unordered_map<platform::Uuid, const Space*> spacesById;
    for (const auto& space : spaces)
        spacesById[space.spaceId] = &space;
    for (const auto& item : rows) {
        // Entered before the space is looked up, so that a row skipped or failing below keeps this
        // entry.
        byContentId_[item.contentId] = {item.id, item.version};
        auto space = spacesById.find(item.spaceId);
        if (space == spacesById.end())
            continue;
        try {
            std::string path =
                (root / WorkspaceFileNaming::relativePath(item, *space->second)).string();
            byPath_[path] = {item.id, item.version};
        } catch (const std::exception&) {
            // An item whose names cannot form a path has no file to delete.
        }
    }
}

std::optional<DeletedContent> DeletionLookup::find(const std::string& path) const {
    if (auto found = byPath_.find(path); found != byPath_.end())
        return found->second;
    // "tsk-gro-000042-old.md" gives "TSK-GRO-000042", which must equal a stored content id
    // exactly, letter case included.
    if (auto contentId = contentIdFromFileName(path)) {
        if (auto found = byContentId_.find(*contentId); found != byContentId_.end())
            return found->second;
    }
    return std::nullopt;
}

}  // namespace tessaline::core
