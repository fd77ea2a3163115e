#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/fs/FolderMerge.h"

namespace tessaline::core {

// Before a folder of the program's is merged into a folder of that name that
// no space or organisation holds: a file there at the place of one of the
// moving folder's item files (a Markdown file below the "content" folder
// that is `contentDepth` names deep) goes into `quarantine` under the name
// `conflictName` gives, and the item's own file will take its place. Kept
// beside it under another name instead, the item's file would be a second
// file of the item, and the stranger at the item's place would be judged an
// edit of it and sent. Nothing is replaced or deleted. A file that cannot be
// set aside (through a link, no quarantine) is logged and left to the merge,
// which keeps both. Returns what was set aside.
std::vector<platform::KeptApart> setAsideFilesAtItemPlaces(
    const std::filesystem::path& source, const std::filesystem::path& destination,
    std::size_t contentDepth, const std::filesystem::path& quarantine,
    const platform::KeptApartName& conflictName, const std::function<void(std::string_view)>& log);

}  // namespace tessaline::core
