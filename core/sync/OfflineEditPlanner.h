#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/model/ContentItem.h"
#include "core/model/Space.h"
#include "core/sync/DiscoveryAction.h"
#include "core/sync/ItemFileSnapshot.h"
#include "core/workspace/MarkdownSerializer.h"
#include "platform/fs/Files.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::core {

// A Markdown file below a content folder, outside its attachments folders,
// that lies at no stored item's place: a new item, or an item's file the
// member moved.
struct UntrackedFile {
    std::string path;
    std::optional<FrontMatter> frontMatter;  // absent when it has none that can be read
};

// What the store and the folder showed when the program started.
struct OfflineObservation {
    // What lay at the items' places, by path; a place not listed held
    // nothing. A file that could not be read is of another kind.
    std::unordered_map<std::string, ItemFileSnapshot> itemFiles;
    std::vector<UntrackedFile> untracked;  // in walk order
    std::unordered_set<std::string> dirtyPaths;
    // Paths whose deletion the watcher recorded while the program ran.
    std::unordered_set<std::string> recordedDeletions;
    // Per item, the hash of the bytes this program last wrote into its file
    // or sent from it.
    std::unordered_map<platform::Uuid, std::string> bases;
};

// The watcher reports only what changes from its start, so the edits made
// while the program was not running are found here, before the first cycle:
// item files that hold an unsent edit, new files, files moved to another
// status or space folder, and item files gone without a recorded deletion
// (written again from their rows: an item is archived only by a deletion the
// watcher saw). Touches nothing.
class OfflineEditPlanner {
  public:
    // Where a stored item's file belongs.
    struct Place {
        std::size_t row;
        std::size_t space;
        std::string path;
    };

    // The organisation's stored rows and spaces, the spaces with their
    // folders (nameSpaceFoldersAsRecorded).
    OfflineEditPlanner(std::vector<ContentItem> rows, std::vector<Space> spaces,
                       std::filesystem::path root);

    // In row order; an archived item keeps its row but has no file, and an
    // item whose space is not stored or whose names form no path has no place.
    const std::vector<Place>& places() const { return places_; }

    // Whether an entry of the walk belongs in OfflineObservation::untracked.
    bool isUntracked(const platform::DirectoryEntry& entry) const;

    std::vector<DiscoveryAction> plan(const OfflineObservation& seen) const;

  private:
    std::filesystem::path root_;
    std::vector<ContentItem> rows_;
    std::vector<Space> spaces_;
    std::vector<Place> places_;
    std::unordered_set<std::string> placePaths_;
};

}  // namespace tessaline::core
