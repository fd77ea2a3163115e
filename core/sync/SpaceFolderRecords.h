#pragma once

#include <filesystem>
#include <vector>

#include "core/model/Space.h"
#include "core/store/LocalStoreProtocol.h"
#include "core/sync/SpaceFolderMover.h"

namespace tessaline::core {

// Names the organisation's spaces' folders (Space::folder) from what the store
// recorded, and records the folder given to each space that had none (a new
// space, a space renamed, a store made beside an existing workspace): from
// then on that folder is the space's own, whoever else comes, goes or is
// renamed, for the sync, the guide and MCP mode alike.
//
// A space has one record whatever its type, the folder its files are in: a
// space given another folder than its record named (renamed, or of another
// type now, or back) is recorded as moving from that one; with a mover, the
// moves the store records are finished before the naming and after it, so
// nothing is written into a space's folder before its files are there. Without one
// (a reader of the workspace), a recorded move waits for the next naming
// that has one.
void nameSpaceFoldersAsRecorded(LocalStoreProtocol& store, const platform::Uuid& orgId,
                                std::vector<Space>& spaces, const std::filesystem::path& root,
                                const SpaceFolderMover* mover = nullptr);

}  // namespace tessaline::core
