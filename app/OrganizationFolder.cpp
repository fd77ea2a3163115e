/*
 * Compares the folder recorded for an organisation with the name its current data gives, and moves
 * the folder when they differ. settle() decides and finishMove() does the file work. A record with
 * movingFrom set marks a move under way: it is stored before the first file moves and closed in
 * the store last, so a later call can pick the move up again. Within a move, files competing for
 * one item's place are set aside before the folders are merged.
 */
#include "app/OrganizationFolder.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "app/WorkspaceNames.h"
#include "core/sync/ItemPlacesInTheWay.h"
#include "core/workspace/WorkspacePaths.h"
#include "platform/fs/Files.h"
#include "platform/fs/FolderMerge.h"
#include "platform/fs/SafePath.h"

namespace tessaline::app {
namespace fs = std::filesystem;
namespace {

// lstat does not follow links, so a link to a folder gives false, as do a plain file and a missing
// path.
bool isRealFolder(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// "notes.md" -> "notes_conflict_2025-03-01T10-30-00Z.md", as the sync names
// the copies it keeps aside, then "-2", "-3", ... within one second.
platform::KeptApartName stampedConflictName(platform::Instant now) {
    return platform::stampedConflictCopyNames(
        platform::formatISO8601(now, platform::FractionDigits::none));
}

}  // namespace

OrganizationFolder::OrganizationFolder(core::LocalStoreProtocol& store, fs::path workspace,
                                       platform::Logger log, std::function<platform::Instant()> now,
                                       std::function<void()> beforeMove,
                                       std::function<void(std::int64_t count)> announceConflicts)
    : store_(store),
      workspace_(std::move(workspace)),
      log_(std::move(log)),
      now_(std::move(now)),
      beforeMove_(std::move(beforeMove)),
      announceConflicts_(std::move(announceConflicts)) {}

std::string OrganizationFolder::settle(const core::Organization& organization) {
    const std::string wanted = organizationFolderName(organization);
    const std::vector<core::OrganizationFolderRecord> records = store_.fetchOrganizationFolders();
    auto mine = std::find_if(records.begin(), records.end(),
                             [&](const auto& record) { return record.orgId == organization.id; });
    if (mine == records.end()) {
        // A new workspace, or one from before folders were recorded, whose
        // files are where the current name says: no other folder is guessed
        // to be this organisation's.
        store_.recordOrganizationFolder({organization.id, wanted, std::nullopt});
        return wanted;
    }
    core::OrganizationFolderRecord record = *mine;
    // An interrupted move is finished to the name recorded then, even if the name has changed
    // since. With "a" to "b" unfinished and "c" wanted now, "a" goes into "b" first and "b" moves
    // to "c" below; going straight to "c" would overwrite movingFrom and lose track of what is
    // still in "a".
    if (record.movingFrom) {
        finishMove(record);
        record.movingFrom.reset();
    }
    if (record.folder == wanted)
        return wanted;
    // The former folder of another organisation's unfinished move counts as taken too, since it
    // may still hold that organisation's files.
    const bool another = std::any_of(records.begin(), records.end(), [&](const auto& other) {
        return other.orgId != organization.id &&
               (other.folder == wanted || other.movingFrom == wanted);
    });
    // A link is neither moved nor merged into: what it leads to is not the
    // program's to move, and the folder keeps working through it.
    auto noFolder = [&](const std::string& name) {
        // A missing path is no obstacle: a new name normally has no folder yet.
        const fs::path path = platform::lexicalJoin(workspace_, std::vector{name});
        return platform::existsNoFollow(path) && !isRealFolder(path);
    };
    std::string why;
    if (another)
        why = wanted + " is another organisation's folder";
    else if (noFolder(wanted))
        why = wanted + " is not a folder";
    else if (noFolder(record.folder))
        why = "it is not a folder";
    // Nothing is stored here, so the next call compares the names again and moves once the
    // obstacle is gone.
    if (!why.empty()) {
        log_("performInitialSync: the organisation's folder stays " + record.folder + ": " + why);
        return record.folder;
    }
    // The old name must be saved before the next line overwrites it.
    record.movingFrom = record.folder;
    record.folder = wanted;
    store_.recordOrganizationFolder(record);
    finishMove(record);
    return wanted;
}

// Needs movingFrom to be set, as it is dereferenced unchecked; settle() calls this only with such
// a record.
void OrganizationFolder::finishMove(const core::OrganizationFolderRecord& record) {
    const fs::path from = platform::lexicalJoin(workspace_, std::vector{*record.movingFrom});
    const fs::path to = platform::lexicalJoin(workspace_, std::vector{record.folder});
    // Gone, or no folder (a link swapped in meanwhile): nothing is left to
    // move.
    if (isRealFolder(from)) {
        // Comes before the setting aside as well, because that step already moves files.
        if (beforeMove_)
            beforeMove_();
        // One stamp serves both steps below, so all copies kept from this move carry the same
        // time.
        const platform::KeptApartName conflictName = stampedConflictName(now_());
        setAsideFilesAtItemPlaces(from, to, conflictName, record.orgId);
        const platform::FolderMergeResult merged =
            platform::moveFolderMerging(from, to, conflictName);
        for (const platform::KeptApart& kept : merged.keptApart)
            log_("performInitialSync: " + kept.from.string() + " kept apart as " +
                 kept.to.string() + ": the name was taken in the organisation's new folder");
        // Stopping every start at such an entry would leave the whole
        // organisation unsynced; it stays in the former folder instead.
        for (const platform::LeftBehind& left : merged.leftBehind)
            log_("performInitialSync: " + left.path.string() + " stays in the former folder " +
                 *record.movingFrom + ": " + left.reason);
        log_("performInitialSync: the organisation's folder moved from " + *record.movingFrom +
             " to " + record.folder);
    }
    // Runs even when the former folder is gone: a kill after the files moved but before this call
    // leaves the store still to be updated. If a step above throws, this is not reached and the
    // stored record still names the former folder.
    store_.finishOrganizationFolderMove(record.orgId, from, to);
}

void OrganizationFolder::setAsideFilesAtItemPlaces(const fs::path& from, const fs::path& to,
                                                   const platform::KeptApartName& conflictName,
                                                   const platform::Uuid& orgId) {
    std::int64_t theMembers = 0;
    for (const core::SetAsideFile& kept : core::setAsideFilesAtItemPlaces(
             from, to, 2, core::writtenForStoredItems(store_, orgId), core::markedInStore(store_),
             core::WorkspacePaths::quarantine(to), conflictName,
             [this](std::string_view line) { log_("performInitialSync: " + std::string(line)); })) {
        log_("performInitialSync: " + kept.from.string() + " kept as the conflict copy " +
             kept.to.string() + ": another file of the item has its place");
        // Each file set aside is logged, but only the member's own count towards the announcement.
        if (kept.theMembers)
            ++theMembers;
    }
    // The callback is optional, and it is never called with zero.
    if (theMembers > 0 && announceConflicts_)
        announceConflicts_(theMembers);
}

}  // namespace tessaline::app
