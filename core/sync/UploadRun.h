#pragma once

// The working state of one upload run: made at its start, dropped at its end.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/model/DirtyFile.h"
#include "core/sync/ConcreteSyncEngine.h"
#include "core/sync/NewContentCreateItem.h"

namespace tessaline::core {

struct ConcreteSyncEngine::UploadRun {
    struct Deletion {
        platform::Uuid id;  // the item's id, not its human content id
        std::int64_t version;
        DirtyFile entry;
    };
    struct NewFile {
        NewContentCreateItem item;
        // Of the bytes read at classification: a file whose hash differs when
        // its item has been created was edited meanwhile.
        std::string contentHash;
    };
    struct Update {
        ContentItem item;
        std::string path;  // the dirty path the item was read from
        // The status the file's front matter named when it is sent as the
        // status folder it was dragged to.
        std::optional<std::string> draggedFrom;
    };

    platform::Uuid orgId;
    std::filesystem::path root;
    std::vector<Space> spaces;
    SpacesById spacesById;
    std::vector<ContentItem> storedItems;
    std::unordered_map<platform::Uuid, const ContentItem*> storedById;
    // Of the items whose stored version this program made by its own
    // uploads: the first version of that run.
    std::unordered_map<platform::Uuid, std::int64_t> ownSince;
    // The stored items by their file's path (the first item of a path wins),
    // made when a deleted file without tombstone first needs it.
    std::optional<std::unordered_map<std::string, const ContentItem*>> storedByPath;

    // Entries dealt with, as read: cleared at the end unless their path is kept.
    std::vector<DirtyFile> processed;
    std::unordered_set<std::string> kept;

    std::vector<Deletion> deletions;
    std::vector<NewFile> newFiles;
    std::vector<Update> updates;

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
