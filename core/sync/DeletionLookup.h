#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/model/ContentItem.h"
#include "core/model/Space.h"
#include "core/store/LocalStoreProtocol.h"

namespace tessaline::core {

// The stored item a deleted file was, found by the path the naming rule gives
// the item, else by the content id its file name begins with (the member may
// have renamed it, or the watcher reported another form of the path).
class DeletionLookup {
  public:
    // Finds nothing.
    DeletionLookup() = default;
    // The spaces come with their folders (nameSpaceFoldersAsRecorded). Of two
    // rows with the same path or content id, and of two spaces with the same
    // id, the later wins; an item whose space is not stored, or whose names
    // form no path, is found by content id alone.
    DeletionLookup(const std::vector<ContentItem>& rows, const std::vector<Space>& spaces,
                   const std::filesystem::path& root);

    std::optional<DeletedContent> find(const std::string& path) const;

  private:
    std::unordered_map<std::string, DeletedContent> byPath_;
    std::unordered_map<std::string, DeletedContent> byContentId_;
};

}  // namespace tessaline::core
