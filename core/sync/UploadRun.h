#pragma once

// The working state of one upload run: made at its start from the planned
// actions, dropped at its end.

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/model/DirtyFile.h"
#include "core/sync/ConcreteSyncEngine.h"
#include "core/sync/UploadPlan.h"

namespace tessaline::core {

struct ConcreteSyncEngine::UploadRun {
    using Deletion = upload::Archive;
    using NewFile = upload::Create;
    using Update = upload::Send;

    platform::Uuid orgId;
    std::filesystem::path root;
    SpacesById spacesById;

    // Entries dealt with, as read: cleared at the end unless their path is kept.
    std::vector<DirtyFile> processed;
    std::unordered_set<std::string> kept;

    std::vector<Deletion> deletions;
    std::vector<NewFile> newFiles;
    std::vector<Update> updates;
    std::vector<upload::SetAside> setAside;

    std::int64_t archivedCount = 0;
    std::int64_t createdCount = 0;

    // The processed entries whose paths are not kept.
    std::vector<DirtyFile> entriesToClear() const {
        std::vector<DirtyFile> entries;
        for (const DirtyFile& entry : processed) {
            if (!kept.contains(entry.path))
                entries.push_back(entry);
        }
        return entries;
    }
};

}  // namespace tessaline::core
