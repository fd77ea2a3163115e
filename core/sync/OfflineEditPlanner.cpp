#include "core/sync/OfflineEditPlanner.h"

#include "core/sync/UnsentEdits.h"
#include "core/sync/UploadDecisions.h"
#include "core/workspace/WorkspaceFileNaming.h"

namespace tessaline::core {

OfflineEditPlanner::OfflineEditPlanner(std::vector<ContentItem> rows, std::vector<Space> spaces,
                                       std::filesystem::path root)
    : root_(std::move(root)), rows_(std::move(rows)), spaces_(std::move(spaces)) {
    std::unordered_map<platform::Uuid, std::size_t> spacesById;
    for (std::size_t i = 0; i < spaces_.size(); ++i)
        spacesById[spaces_[i].spaceId] = i;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const ContentItem& item = rows_[i];
        if (item.archivedAt)
            continue;
        auto space = spacesById.find(item.spaceId);
        if (space == spacesById.end())
            continue;
        std::string path;
        try {
            path =
                (root_ / WorkspaceFileNaming::relativePath(item, spaces_[space->second])).string();
        } catch (const std::exception&) {
            continue;
        }
        placePaths_.insert(path);
        places_.push_back({.row = i, .space = space->second, .path = std::move(path)});
    }
}

bool OfflineEditPlanner::isUntracked(const platform::DirectoryEntry& entry) const {
    if (entry.type != std::filesystem::file_type::regular || entry.path.extension() != ".md" ||
        entry.path.filename() == "AGENTS.md" || placePaths_.contains(entry.path.string()) ||
        WorkspaceFileNaming::inAttachmentsFolder(root_, entry.path))
        return false;
    for (const auto& part : entry.path.lexically_relative(root_)) {
        if (part == "content")
            return true;
    }
    return false;
}

std::vector<DiscoveryAction> OfflineEditPlanner::plan(const OfflineObservation& seen) const {
    std::vector<DiscoveryAction> actions;
    auto mark = [&](const std::string& path, const char* change) {
        actions.push_back(
            MarkDirty{.path = path, .changeType = change, .origin = MarkDirty::Origin::startCheck});
    };
    // Known items without a file, with whether a moved file claimed them.
    std::vector<const Place*> missing;
    std::vector<bool> claimed;
    std::unordered_map<platform::Uuid, std::size_t> missingById;
    for (const auto& place : places_) {
        if (seen.dirtyPaths.contains(place.path))
            continue;
        const ContentItem& row = rows_[place.row];
        auto file = seen.itemFiles.find(place.path);
        const ItemFileSnapshot nothing;
        const ItemFileSnapshot& state = file == seen.itemFiles.end() ? nothing : file->second;
        if (!state.isRegular()) {
            // Only an empty place is missing: a link or a folder there is the
            // member's, and a deletion recorded while the program ran is
            // uploaded instead.
            if (state.isAbsent() && !seen.recordedDeletions.contains(place.path) &&
                missingById.emplace(row.id, missing.size()).second) {
                missing.push_back(&place);
                claimed.push_back(false);
            }
            continue;
        }
        std::optional<std::string> base;
        if (auto found = seen.bases.find(row.id); found != seen.bases.end())
            base = found->second;
        if (!holdsUnsentEdit(state.hash, row, base))
            continue;
        mark(place.path, "modified");
    }
    // Without an id a file is a new item; with the id of an item whose file
    // is missing, that file was moved (a status or space folder changed),
    // which the upload takes as the item's edit. A file already marked dirty
    // (a move the watcher saw before the program ended) is not marked again,
    // but still accounts for its item: else that item's file would be
    // written again at the old place.
    for (const auto& file : seen.untracked) {
        if (!file.frontMatter)
            continue;
        const bool alreadyMarked = seen.dirtyPaths.contains(file.path);
        if (!file.frontMatter->contains("id")) {
            if (!alreadyMarked)
                mark(file.path, "created");
            continue;
        }
        auto id = frontMatterUuid(*file.frontMatter, "id");
        if (!id)
            continue;
        auto found = missingById.find(*id);
        if (found == missingById.end() || claimed[found->second])
            continue;
        claimed[found->second] = true;
        if (!alreadyMarked)
            mark(file.path, "modified");
    }
    if (!actions.empty())
        actions.push_back(LogLine{"performInitialSync: " + std::to_string(actions.size()) +
                                  " files edited while the program was not running marked for "
                                  "upload"});
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (claimed[i])
            continue;
        const Place& place = *missing[i];
        actions.push_back(WriteMissingFile{
            .row = rows_[place.row], .space = spaces_[place.space], .path = place.path});
    }
    return actions;
}

}  // namespace tessaline::core
