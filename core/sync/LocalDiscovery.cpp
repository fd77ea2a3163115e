#include "core/sync/LocalDiscovery.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <variant>

#include "core/sync/DeletionLookup.h"
#include "core/sync/FileEventPlanner.h"
#include "core/sync/SpaceFolderRecords.h"
#include "core/workspace/ItemFiles.h"
#include "core/workspace/MarkdownSerializer.h"
#include "platform/fs/Files.h"
#include "platform/fs/Sha256.h"

namespace tessaline::core {
namespace {

// Hashes without keeping the bytes, and looks at the kind of entry only
// where there is no file to hash: most places hold an unchanged item file.
ItemFileSnapshot itemFileSnapshot(const std::filesystem::path& path) {
    using Kind = ItemFileSnapshot::Kind;
    try {
        return {.kind = Kind::regular, .hash = itemFileHash(path)};
    } catch (const std::exception&) {
        // A link, a folder, or a file that cannot be read is the member's
        // to mend, not missing.
        std::error_code error;
        auto type = std::filesystem::symlink_status(path, error).type();
        return {.kind = type == std::filesystem::file_type::not_found ? Kind::absent : Kind::other};
    }
}

UntrackedFile untrackedFile(const std::filesystem::path& path) {
    UntrackedFile file{.path = path.string(), .frontMatter = std::nullopt};
    try {
        if (auto text = readItemFile(path)) {
            if (auto parsed = MarkdownSerializer::parseFrontMatter(*text))
                file.frontMatter = std::move(parsed->frontMatter);
        }
    } catch (const std::exception&) {
        // Unreadable, it names no item; the other files are still looked at.
    }
    return file;
}

}  // namespace

LocalDiscovery::LocalDiscovery(LocalStoreProtocol& store, platform::Logger log,
                               DiscoveryApplier::ItemFileWriter writeItemFile)
    : store_(store), log_(log), applier_(store, std::move(log), std::move(writeItemFile)) {}

void LocalDiscovery::markOfflineEdits(const platform::Uuid& orgId,
                                      const std::filesystem::path& root) const {
    try {
        std::vector<Space> spaces = store_.fetchSpaces(orgId);
        nameSpaceFoldersAsRecorded(store_, orgId, spaces, root);
        OfflineEditPlanner planner(store_.fetchContentItems(orgId), std::move(spaces), root);
        std::vector<DirtyFile> marked;
        applier_.apply(planner.plan(observe(planner, orgId, root, marked)));
    } catch (const std::exception& e) {
        log_(std::string("performInitialSync: ERROR reading offline edits (non-blocking): ") +
             e.what());
    }
}

std::vector<MarkDirty> LocalDiscovery::editsInMovedFolder(
    const platform::Uuid& orgId, const std::filesystem::path& root,
    const std::filesystem::path& folder, std::unordered_set<std::string>& judged) const {
    // The folders as recorded, not named again: this runs beside the cycles,
    // and a naming from spaces the cycle has not stored yet would record a
    // move back.
    const std::vector<SpaceFolderRecord> records = store_.fetchSpaceFolders(orgId);
    std::vector<Space> spaces;
    for (Space& space : store_.fetchSpaces(orgId)) {
        auto holds = [&](const SpaceFolderRecord& record) {
            return record.spaceType == space.spaceType && record.spaceId == space.spaceId &&
                   root / (record.spaceType + "s") / record.folder == folder;
        };
        if (auto record = std::find_if(records.begin(), records.end(), holds);
            record != records.end()) {
            space.folder = record->folder;
            spaces.push_back(std::move(space));
        }
    }
    // A folder no space holds (one the move left) holds no item of the store.
    if (spaces.empty())
        return {};
    OfflineEditPlanner planner(store_.fetchContentItems(orgId), std::move(spaces), root);
    std::vector<DirtyFile> marked;
    const OfflineObservation seen = observe(planner, orgId, folder, marked);
    std::vector<MarkDirty> marks;
    for (DiscoveryAction& action : planner.plan(seen)) {
        // An item whose file is missing is written again by the next start,
        // as a deletion the watcher did not see archives nothing.
        if (auto* mark = std::get_if<MarkDirty>(&action))
            marks.push_back(std::move(*mark));
    }
    const std::string below = folder.string() + "/";
    for (const DirtyFile& entry : marked) {
        if (!entry.path.starts_with(below))
            continue;
        judged.insert(entry.path);
        // A file back where the watcher saw one deleted: it would have
        // marked it again, and the upload must not archive its item.
        std::error_code error;
        if (entry.changeType == "deleted" &&
            std::filesystem::symlink_status(entry.path, error).type() ==
                std::filesystem::file_type::regular)
            marks.push_back(MarkDirty{.path = entry.path, .changeType = "modified"});
    }
    for (const auto& [path, state] : seen.itemFiles) {
        if (state.isRegular())
            judged.insert(path);
    }
    for (const UntrackedFile& file : seen.untracked) {
        if (file.frontMatter)
            judged.insert(file.path);
    }
    return marks;
}

OfflineObservation LocalDiscovery::observe(const OfflineEditPlanner& planner,
                                           const platform::Uuid& orgId,
                                           const std::filesystem::path& top,
                                           std::vector<DirtyFile>& marked) const {
    OfflineObservation seen;
    seen.itemFiles.reserve(planner.places().size());
    for (const auto& place : planner.places())
        seen.itemFiles.emplace(place.path, itemFileSnapshot(place.path));
    for (const auto& entry : platform::walkVisible(top)) {
        if (planner.isUntracked(entry))
            seen.untracked.push_back(untrackedFile(entry.path));
    }
    // Read after the folder, so that what the watcher marked meanwhile
    // counts as marked.
    marked = store_.fetchDirtyFiles();
    for (const DirtyFile& entry : marked)
        seen.dirtyPaths.insert(entry.path);
    for (const auto& [path, state] : seen.itemFiles) {
        if (state.isAbsent() && store_.deletedContent(path))
            seen.recordedDeletions.insert(path);
    }
    for (auto& base : store_.fetchFileBases(orgId))
        seen.bases.emplace(base.id, std::move(base.hash));
    return seen;
}

void LocalDiscovery::handleFileEvents(
    std::vector<LocalFileEvent> events, const std::filesystem::path& root,
    const std::function<std::optional<platform::Uuid>()>& organisation) const {
    FileEventPlanner planner(std::move(events), root);
    DeletionLookup lookup;
    if (planner.needsDeletionLookup()) {
        if (auto orgId = organisation()) {
            try {
                std::vector<Space> spaces = store_.fetchSpaces(*orgId);
                nameSpaceFoldersAsRecorded(store_, *orgId, spaces, root);
                lookup = DeletionLookup(store_.fetchContentItems(*orgId), spaces, root);
            } catch (const std::exception& e) {
                log_(std::string("fileWatcher: failed to build deletion lookup: ") + e.what());
            }
        }
    }
    applier_.apply(planner.plan(lookup));
}

}  // namespace tessaline::core
