#include "core/sync/SpaceFolderRecords.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/workspace/WorkspaceFileNaming.h"

namespace tessaline::core {

namespace {

using SpaceKey = std::pair<std::string, platform::Uuid>;  // space type, id

// The record a listed space had before this naming: the one record of its
// id, also when it names another type (the space's type changed), unless
// the cloud lists the id under that type too.
const SpaceFolderRecord* previousRecord(
    const Space& space, const std::map<platform::Uuid, const SpaceFolderRecord*>& records,
    const std::set<SpaceKey>& listed) {
    auto found = records.find(space.spaceId);
    if (found == records.end())
        return nullptr;
    const SpaceFolderRecord* record = found->second;
    if (record->spaceType != space.spaceType && listed.contains({record->spaceType, space.spaceId}))
        return nullptr;
    return record;
}

}  // namespace

void nameSpaceFoldersAsRecorded(LocalStoreProtocol& store, const platform::Uuid& orgId,
                                std::vector<Space>& spaces, const std::filesystem::path& root,
                                const SpaceFolderMover* mover) {
    std::vector<SpaceFolderRecord> recorded = store.fetchSpaceFolders(orgId);
    if (mover && std::any_of(recorded.begin(), recorded.end(),
                             [](const SpaceFolderRecord& record) { return record.movingFrom; })) {
        mover->finishMoves(store, orgId, root, recorded);
        recorded = store.fetchSpaceFolders(orgId);
    }
    WorkspaceFileNaming::nameSpaceFolders(spaces, root, recorded);

    std::map<platform::Uuid, const SpaceFolderRecord*> records;
    for (const SpaceFolderRecord& record : recorded)
        records.emplace(record.spaceId, &record);
    std::set<SpaceKey> listed;
    for (const Space& space : spaces)
        listed.insert({space.spaceType, space.spaceId});
    // A space has one record; an id listed twice is recorded as listed first.
    std::set<platform::Uuid> seen;
    std::vector<SpaceFolderRecord> fresh;
    bool moving = false;
    for (const Space& space : spaces) {
        if (!space.folder || !seen.insert(space.spaceId).second)
            continue;
        SpaceFolderRecord record{space.spaceType, space.spaceId, space.spaceName, *space.folder};
        const SpaceFolderRecord* previous = previousRecord(space, records, listed);
        if (previous != nullptr) {
            // A move not carried out yet still starts where the files are.
            const std::string before = previous->spaceType + "s/" + previous->folder;
            if (previous->movingFrom)
                record.movingFrom = previous->movingFrom;
            else if (before != space.spaceType + "s/" + *space.folder)
                record.movingFrom = before;
        }
        moving = moving || record.movingFrom;
        if (previous == nullptr || *previous != record)
            fresh.push_back(std::move(record));
    }
    store.recordSpaceFolders(fresh, orgId);
    if (mover && moving)
        mover->finishMoves(store, orgId, root, store.fetchSpaceFolders(orgId));
}

}  // namespace tessaline::core
