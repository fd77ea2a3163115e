#pragma once

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/sync/DeletionLookup.h"
#include "core/sync/DiscoveryAction.h"
#include "core/sync/LocalFileEvent.h"
#include "core/workspace/ContainerMoveDetector.h"

namespace tessaline::core {

// Decides what one batch of watcher events means: every event is a dirty
// mark in its own word, except a deletion and a creation of the same file
// name in two status folders of one type, which are one move of that file,
// marked as an edit at its new place. A deletion no move explains also
// records its item, so that the upload archives it. A change in an
// attachments folder means nothing. Touches nothing.
class FileEventPlanner {
  public:
    // `root`: the workspace folder the events' paths lie in.
    FileEventPlanner(std::vector<LocalFileEvent> events, const std::filesystem::path& root);

    // Whether a deletion is left that no move explains: only then are the
    // stored rows worth reading for a DeletionLookup.
    bool needsDeletionLookup() const;

    // The batch's actions, event by event in delivery order, then the moves
    // in the order found.
    std::vector<DiscoveryAction> plan(const DeletionLookup& lookup) const;

  private:
    std::vector<LocalFileEvent> events_;
    std::vector<ContainerMoveEvent> moves_;
    std::unordered_set<std::string> matchedDeletions_;
    std::unordered_set<std::string> matchedCreations_;
};

}  // namespace tessaline::core
