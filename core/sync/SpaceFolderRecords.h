#pragma once

#include <filesystem>
#include <vector>

#include "core/model/Space.h"
#include "core/store/LocalStoreProtocol.h"

namespace tessaline::core {

// Names the organisation's spaces' folders (Space::folder) from what the store
// recorded, and records the folder given to each space that had none (a new
// space, a space renamed, a store made beside an existing workspace): from
// then on that folder is the space's own, whoever else comes, goes or is
// renamed, for the sync, the guide and MCP mode alike.
void nameSpaceFoldersAsRecorded(LocalStoreProtocol& store, const platform::Uuid& orgId,
                                std::vector<Space>& spaces, const std::filesystem::path& root);

}  // namespace tessaline::core
