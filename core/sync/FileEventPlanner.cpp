/*
 * Turns one batch of file events into an ordered list of actions for a caller to carry out. The
 * constructor does all the pairing: it drops attachment events, indexes the creations by file
 * name, and keeps each detected move along with the paths on both its sides. The two const methods
 * only read that state, so a caller can ask needsDeletionLookup first and build a filled lookup
 * for plan only when it matters.
 */
#include "core/sync/FileEventPlanner.h"

#include <string_view>
#include <unordered_map>

#include "core/workspace/WorkspaceFileNaming.h"

namespace tessaline::core {
namespace {

using Kind = LocalFileEvent::Kind;

const char* changeWord(Kind kind) {
    switch (kind) {
        case Kind::created:
            return "created";
        case Kind::modified:
            return "modified";
        case Kind::deleted:
            return "deleted";
        case Kind::renamed:
            return "renamed";
    }
    // Reached only by a value that is none of the enumerators.
    return "modified";
}

// Without a slash, npos + 1 wraps to 0 and the whole path is the name. The view points into the
// argument's own characters.
std::string_view fileNameOf(std::string_view path) {
    return path.substr(path.find_last_of('/') + 1);
}

}  // namespace

FileEventPlanner::FileEventPlanner(std::vector<LocalFileEvent> events,
                                   const std::filesystem::path& root)
    : events_(std::move(events)) {
    // Dropped before the pairing: an attachment's deletion is no half of a
    // move either.
    std::erase_if(events_, [&root](const LocalFileEvent& event) {
        return WorkspaceFileNaming::inAttachmentsFolder(root, event.path);
    });
    // A move keeps the file name, so only creations of the same name can
    // pair with a deletion: the same moves in the same order as trying every
    // pair, without the product of the two counts.
    std::unordered_map<std::string_view, std::vector<const std::string*>> createdByName;
    // The map holds views and pointers into events_, so events_ must not change while the map is
    // in use.
    for (const auto& event : events_) {
        if (event.kind == Kind::created)
            createdByName[fileNameOf(event.path)].push_back(&event.path);
    }
    for (const auto& event : events_) {
        if (event.kind != Kind::deleted)
            continue;
        const std::string& oldPath = event.path;
        auto candidates = createdByName.find(fileNameOf(oldPath));
        if (candidates == createdByName.end())
            continue;
        // No break after a match: one deletion yields a move for each creation that detectMove
        // accepts.
        for (const std::string* newPath : candidates->second) {
            if (auto move = ContainerMoveDetector::detectMove(oldPath, *newPath)) {
                moves_.push_back(std::move(*move));
                matchedDeletions_.insert(oldPath);
                matchedCreations_.insert(*newPath);
            }
        }
    }
}

bool FileEventPlanner::needsDeletionLookup() const {
    for (const auto& event : events_) {
        if (event.kind == Kind::deleted && !matchedDeletions_.contains(event.path))
            return true;
    }
    return false;
}

std::vector<DiscoveryAction> FileEventPlanner::plan(const DeletionLookup& lookup) const {
    std::vector<DiscoveryAction> actions;
    actions.reserve(events_.size() * 2 + moves_.size() * 2);
    for (const auto& event : events_) {
        // Kind and path are both tested, so a modification at a move's new path still gets its own
        // mark.
        if ((event.kind == Kind::created && matchedCreations_.contains(event.path)) ||
            (event.kind == Kind::deleted && matchedDeletions_.contains(event.path)))
            continue;
        actions.push_back(MarkDirty{.path = event.path,
                                    .changeType = changeWord(event.kind),
                                    .origin = MarkDirty::Origin::fileEvent});
        if (event.kind != Kind::deleted)
            continue;
        // Pushed after the mark, so a deletion's two actions stay adjacent.
        if (auto item = lookup.find(event.path))
            actions.push_back(RecordDeletion{.path = event.path, .item = *item});
        else
            actions.push_back(DeletionUnknown{.path = event.path});
    }
    for (const auto& move : moves_) {
        actions.push_back(LogLine{"fileWatcher: container move detected " + move.filename + " " +
                                  move.oldContainer + " → " + move.newContainer});
        actions.push_back(MarkDirty{.path = move.newPath,
                                    .changeType = "modified",
                                    .origin = MarkDirty::Origin::containerMove});
    }
    return actions;
}

}  // namespace tessaline::core
