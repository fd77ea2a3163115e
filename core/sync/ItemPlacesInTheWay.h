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

// Whether the store marks the file at `file` as saved since the program
// last judged it. The marks are read at the first question, not before.
using MarkedSaved = std::function<bool(const std::filesystem::path& file)>;
MarkedSaved markedInStore(LocalStoreProtocol& store);

// A file set aside from an item's place.
struct SetAsideFile {
    std::filesystem::path from;  // where it was
    std::filesystem::path to;    // in the quarantine
    // It is no file this program wrote for its item: the member's edit, or
    // another file of theirs, which is announced as a conflict copy.
    bool theMembers = false;
};

// Before a folder of the program's is merged into a folder of that name that
// may hold files at the places of the moving folder's item files (Markdown
// files below the "content" folder that is `contentDepth` names deep): of the
// two files at such a place, one goes into `quarantine` under the name
// `conflictName` gives and the other keeps the place. Where one of the two is
// what this program wrote for the item (`writtenForItem`) and the other is a
// file of the member's naming the same item, the member's keeps the place,
// the incoming one always, the one there when the store marks it as saved
// (`marked`; unmarked, it is a copy an earlier name left), unless the
// program's file names a later version (the download wrote the newer version
// after a move stopped halfway): an edit is never left behind a copy of the
// same version the upload would take for nothing to send. Against a file of
// the member's naming no item or another, the program's file keeps the place.
// Of two files of the member's, one there naming a later version of the item
// than the incoming one keeps the place (that file, edited since); anything
// else there (a copy an earlier name left in a folder of no space) is set
// aside for the incoming file, and of two files of the program's the one
// there stays. Kept beside it under another name instead, the second file
// would be a second file of the item, and the one at the item's place could
// be judged an edit of it and sent. Nothing is replaced or deleted. A file
// that cannot be set aside (through a link, no quarantine) is logged and left
// to the merge, which keeps both. Returns what was set aside.
std::vector<SetAsideFile> setAsideFilesAtItemPlaces(
    const std::filesystem::path& source, const std::filesystem::path& destination,
    std::size_t contentDepth, const WrittenForItem& writtenForItem, const MarkedSaved& marked,
    const std::filesystem::path& quarantine, const platform::KeptApartName& conflictName,
    const std::function<void(std::string_view)>& log);

}  // namespace tessaline::core
