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
        applier_.apply(planner.plan(observe(planner, orgId, root)));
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
    const OfflineObservation seen = observe(planner, orgId, folder);
    std::vector<MarkDirty> marks;
    for (DiscoveryAction& action : planner.plan(seen)) {
        // An item whose file is missing is written again by the next start,
        // as a deletion the watcher did not see archives nothing.
        if (auto* mark = std::get_if<MarkDirty>(&action))
            marks.push_back(std::move(*mark));
    }
    for (const auto& [path, state] : seen.itemFiles) {
        if (state.isRegular())
            judged.insert(path);
    }
    for (const UntrackedFile& file : seen.untracked) {
        if (file.frontMatter)
            judged.insert(file.path);
    }
    const std::string below = folder.string() + "/";
    for (const std::string& path : seen.dirtyPaths) {
        if (path.starts_with(below))
            judged.insert(path);
    }
    return marks;
}

OfflineObservation LocalDiscovery::observe(const OfflineEditPlanner& planner,
                                           const platform::Uuid& orgId,
                                           const std::filesystem::path& top) const {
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
    for (auto& entry : store_.fetchDirtyFiles())
        seen.dirtyPaths.insert(std::move(entry.path));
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
    FileEventPlanner planner(std::move(events));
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
