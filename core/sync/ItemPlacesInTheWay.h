#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "core/store/LocalStoreProtocol.h"
#include "platform/fs/FolderMerge.h"

namespace tessaline::core {

// Whether the regular file at `file` holds only what this program wrote or
// sent for an item, nothing of the member's.
using WrittenForItem = std::function<bool(const std::filesystem::path& file)>;

// The one rule of the sync for the organisation's stored items: the file's
// front matter names a stored item and its bytes are no unsent edit of it
// (holdsUnsentEdit: the file base, the row as the download renders it, the
// cloud's hash). The store is read at the first question, not before.
WrittenForItem writtenForStoredItems(LocalStoreProtocol& store, const platform::Uuid& orgId);

// Before a folder of the program's is merged into a folder of that name that
// may hold files at the places of the moving folder's item files (Markdown
// files below the "content" folder that is `contentDepth` names deep): of the
// two files at such a place, one goes into `quarantine` under the name
// `conflictName` gives and the other keeps the place. A file this program
// wrote there for the item (`writtenForItem`: the download wrote it after a
// move stopped halfway), or one naming a later version of the item than the
// copy still coming (that file, edited since), is newer than that copy, which
// is set aside; anything else there (a copy an earlier name left in a folder
// of no space) is set aside for the incoming file. Kept beside it under another
// name instead, the second file would be a second file of the item, and the
// one at the item's place could be judged an edit of it and sent. Nothing is
// replaced or deleted. A file that cannot be set aside (through a link, no
// quarantine) is logged and left to the merge, which keeps both. Returns
// what was set aside.
std::vector<platform::KeptApart> setAsideFilesAtItemPlaces(
    const std::filesystem::path& source, const std::filesystem::path& destination,
    std::size_t contentDepth, const WrittenForItem& writtenForItem,
    const std::filesystem::path& quarantine, const platform::KeptApartName& conflictName,
    const std::function<void(std::string_view)>& log);

}  // namespace tessaline::core
