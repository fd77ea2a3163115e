#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "core/store/LocalStoreProtocol.h"
#include "platform/fs/PathSignature.h"

namespace tessaline::core {

// Carries a space's folder whole to the folder its new name or type gives,
// as the store's records say (SpaceFolderRecord::movingFrom), so that every
// item keeps one file and the member's other files (new files not sent yet,
// notes, files/, AGENTS.md) go along. Where the new folder is free that is
// one rename; where a folder no space holds is there, the old one is merged
// into it, nothing replaced (a taken name keeps both, the incoming entry
// under a conflict copy's name; of two files at an item's place, one keeps it
// and the other goes to the quarantine, announced when it is the member's:
// setAsideFilesAtItemPlaces). Names that trade places go through a hidden
// folder of their own first, so nothing waits on a folder still full; a
// folder of that name is taken for the space's files only when they left the
// folder the store names for it. The dirty marks and deletion records of the
// files follow them.
//
// Each step is taken before the store says so, and every step finds what an
// earlier one stopped halfway left (the old folder still there, the new one
// missing or partly filled), so a move a kill stopped is finished by the next
// call. One space's failure is logged and leaves its move for the next call;
// the others go on.
struct SpaceFolderMover {
    // The watcher ignores the folder and everything below it from now.
    std::function<void(const std::filesystem::path& folder)> hide;
    // The watcher takes the folder (below the organisation's root) up again
    // soon; a save below it the watcher did not report (made meanwhile, or
    // made just before and still unreported when the folder moved) is marked
    // as the watcher would have marked it. `moved`: the signatures of the
    // files below the folders just before the move.
    std::function<void(const platform::Uuid& orgId, const std::filesystem::path& root,
                       const std::filesystem::path& folder,
                       std::vector<platform::PathSignature> moved)>
        release;
    std::function<void(std::string_view)> log;
    // Called with the number of the member's files set aside from items'
    // places; never throws.
    std::function<void(std::int64_t count)> announceConflicts;

    // Finishes the moves the store records for the organisation's spaces.
    void finishMoves(LocalStoreProtocol& store, const platform::Uuid& orgId,
                     const std::filesystem::path& root) const;
    // The same, from the records as just read.
    void finishMoves(LocalStoreProtocol& store, const platform::Uuid& orgId,
                     const std::filesystem::path& root,
                     const std::vector<SpaceFolderRecord>& records) const;
};

}  // namespace tessaline::core
