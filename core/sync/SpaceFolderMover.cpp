#include "core/sync/SpaceFolderMover.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/sync/ItemPlacesInTheWay.h"
#include "core/workspace/WorkspacePaths.h"
#include "platform/fs/FolderMerge.h"
#include "platform/fs/FolderWalk.h"
#include "platform/fs/SafePath.h"

namespace tessaline::core {

namespace {

namespace fs = std::filesystem;

// A folder of a space as the records name it: its kind folder ("units") and
// its own name.
struct Place {
    std::string kind;
    std::string name;

    std::string text() const { return kind + "/" + name; }
    friend bool operator==(const Place&, const Place&) = default;
};

std::optional<Place> placeOf(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    Place place{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
    try {
        platform::checkSegment(place.kind);
        platform::checkSegment(place.name);
    } catch (const platform::UnsafePathError&) {
        return std::nullopt;
    }
    return place;
}

// The hidden folder a space's files wait in while another space's files take
// their old folder: its kind folder keeps it on the same file system.
Place waitingPlace(const Place& from, const platform::Uuid& spaceId) {
    std::string digits = spaceId.lower();
    std::erase(digits, '-');
    return {from.kind, ".moving-" + digits};
}

// The folder at a place, never reached through a link; none when it is no
// real folder.
std::optional<fs::path> folderAt(const fs::path& root, const Place& place) {
    try {
        const fs::path kind = platform::safeJoinFolder(root, {place.kind});
        const fs::path folder = kind / place.name;
        std::error_code error;
        if (fs::symlink_status(folder, error).type() == fs::file_type::directory)
            return folder;
    } catch (const std::exception&) {
        // A kind folder that is a link holds no folder of this workspace.
    }
    return std::nullopt;
}

std::vector<platform::PathSignature> signaturesBelow(const fs::path& folder) {
    std::vector<platform::PathSignature> signatures;
    try {
        platform::walkFolder(folder, [&](const platform::WalkEntry& entry) {
            if (entry.type == fs::file_type::regular)
                signatures.push_back(platform::signatureOf(fs::path(entry.path)));
            return platform::WalkStep::next;
        });
    } catch (const fs::filesystem_error&) {
        // Nothing to move there.
    }
    return signatures;
}

class Moves {
  public:
    Moves(const SpaceFolderMover& mover, LocalStoreProtocol& store, const platform::Uuid& orgId,
          const fs::path& root)
        : mover_(mover), store_(store), orgId_(orgId), root_(root) {}

    void finish(const std::vector<SpaceFolderRecord>& records) {
        for (SpaceFolderRecord record : records) {
            if (!record.movingFrom)
                continue;
            std::optional<Place> from = placeOf(*record.movingFrom);
            if (!from) {
                log("cannot move the folder of space " + record.spaceId.upper() + " from " +
                    *record.movingFrom + ": no folder of this workspace");
                record.movingFrom.reset();
                store_.recordSpaceFolders({record}, orgId_);
                continue;
            }
            pending_.push_back({record, *from});
        }
        if (pending_.empty())
            return;
        // A space whose files were set aside for another's to take their
        // folder moves from there, also when a kill came before the store
        // said so: then the folder recorded is gone and another space is
        // moving into it. Anywhere else a folder of that name is not the
        // program's (anybody can make one) and never stands in for the space's
        // own folder.
        for (Pending& move : pending_) {
            const Place waiting = waitingPlace(move.from, move.record.spaceId);
            if (move.from != waiting && !folderAt(root_, move.from) && wantedByAnother(move) &&
                folderAt(root_, waiting))
                setFrom(move, waiting);
        }
        for (const SpaceFolderRecord& record : records) {
            if (!record.movingFrom)
                held_.push_back({record.spaceType + "s", record.folder});
        }
        for (Pending& move : pending_) {
            try {
                clearWay(move);
                carry(move);
            } catch (const std::exception& e) {
                log("cannot move the folder of space " + move.record.spaceId.upper() + " from " +
                    move.from.text() + " to " + to(move).text() +
                    " (left for the next sync): " + e.what());
            }
        }
    }

  private:
    struct Pending {
        SpaceFolderRecord record;
        Place from;
    };

    static Place to(const Pending& move) {
        return {move.record.spaceType + "s", move.record.folder};
    }

    void log(const std::string& line) const {
        if (mover_.log)
            mover_.log("moveSpaceFolders: " + line);
    }

    // Whether another moving space is to take the folder this one leaves.
    bool wantedByAnother(const Pending& move) const {
        return std::any_of(pending_.begin(), pending_.end(), [&](const Pending& other) {
            return &other != &move && to(other) == move.from;
        });
    }

    void setFrom(Pending& move, const Place& from) {
        followPaths(move.from, from);
        move.from = from;
        move.record.movingFrom = from.text();
        store_.recordSpaceFolders({move.record}, orgId_);
    }

    // The files of another space still in this one's new folder (names
    // trading places) go to their own waiting folder first.
    void clearWay(const Pending& move) {
        const Place target = to(move);
        for (Pending& other : pending_) {
            if (&other == &move || other.from != target || !folderAt(root_, target))
                continue;
            const Place waiting = waitingPlace(other.from, other.record.spaceId);
            moveFolder(other.from, waiting);
            setFrom(other, waiting);
        }
    }

    void carry(Pending& move) {
        const Place target = to(move);
        if (std::find(held_.begin(), held_.end(), target) != held_.end())
            throw std::runtime_error("another space holds " + target.text());
        if (move.from != target && folderAt(root_, move.from)) {
            moveFolder(move.from, target);
            log("moved the folder of space " + move.record.spaceId.upper() + " from " +
                move.from.text() + " to " + target.text());
        }
        // Also when a kill came after the folder moved: what the store says
        // of the files follows them all the same.
        followPaths(move.from, target);
        move.record.movingFrom.reset();
        store_.recordSpaceFolders({move.record}, orgId_);
    }

    void moveFolder(const Place& from, const Place& target) {
        const fs::path source = *folderAt(root_, from);
        const fs::path kind = platform::safeJoinFolder(root_, {target.kind});
        fs::create_directories(kind);
        const fs::path destination = platform::safeJoin(root_, {target.kind, target.name});
        std::vector<platform::PathSignature> moved = signaturesBelow(source);
        for (const platform::PathSignature& kept : signaturesBelow(destination))
            moved.push_back(kept);
        if (mover_.hide) {
            mover_.hide(source);
            mover_.hide(destination);
        }
        platform::FolderMergeResult merged;
        try {
            setAsideWhatTakesItemPlaces(source, destination);
            merged = platform::moveFolderMerging(source, destination);
        } catch (...) {
            release(source, destination, moved);
            throw;
        }
        release(source, destination, std::move(moved));
        // What the store says of an entry kept apart goes with it, before the
        // rest follows the folder onto the name it left to another.
        for (const platform::KeptApart& entry : merged.keptApart) {
            store_.moveFilePaths(entry.from.string(), entry.to.string());
            log("kept " + entry.to.string() + " apart: its name was taken");
        }
        // Retried, such an entry would hold the move back at every naming.
        for (const platform::LeftBehind& entry : merged.leftBehind)
            log("left " + entry.path.string() + " where it was: " + entry.reason);
    }

    // The marks of a file set aside stay with its item's place, whose file
    // the upload judges by its bytes: a mark in the quarantine would have the
    // copy kept there sent as the item's edit.
    void setAsideWhatTakesItemPlaces(const fs::path& source, const fs::path& destination) {
        const fs::path quarantine = root_ / WorkspacePaths::kQuarantineName;
        std::int64_t theMembers = 0;
        for (const SetAsideFile& entry : setAsideFilesAtItemPlaces(
                 source, destination, 0, writtenForStoredItems(store_, orgId_),
                 markedInStore(store_), quarantine, platform::conflictCopyName,
                 [this](std::string_view line) { log(std::string(line)); })) {
            log("kept " + entry.from.string() + " as the conflict copy " + entry.to.string() +
                ": another file of the item has its place");
            if (entry.theMembers)
                ++theMembers;
        }
        if (theMembers > 0 && mover_.announceConflicts)
            mover_.announceConflicts(theMembers);
    }

    void release(const fs::path& source, const fs::path& destination,
                 std::vector<platform::PathSignature> moved) const {
        if (!mover_.release)
            return;
        // A move stopped halfway leaves some of the files where they were.
        mover_.release(orgId_, root_, source, moved);
        mover_.release(orgId_, root_, destination, std::move(moved));
    }

    void followPaths(const Place& from, const Place& target) {
        store_.moveFilePaths((root_ / from.kind / from.name).string(),
                             (root_ / target.kind / target.name).string());
    }

    const SpaceFolderMover& mover_;
    LocalStoreProtocol& store_;
    const platform::Uuid& orgId_;
    const fs::path& root_;
    std::vector<Pending> pending_;
    // The folders of the spaces that are not moving.
    std::vector<Place> held_;
};

}  // namespace

void SpaceFolderMover::finishMoves(LocalStoreProtocol& store, const platform::Uuid& orgId,
                                   const fs::path& root) const {
    finishMoves(store, orgId, root, store.fetchSpaceFolders(orgId));
}

void SpaceFolderMover::finishMoves(LocalStoreProtocol& store, const platform::Uuid& orgId,
                                   const fs::path& root,
                                   const std::vector<SpaceFolderRecord>& records) const {
    Moves(*this, store, orgId, root).finish(records);
}

}  // namespace tessaline::core
