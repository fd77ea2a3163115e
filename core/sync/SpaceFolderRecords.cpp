#include "core/sync/SpaceFolderRecords.h"

#include <map>
#include <set>

#include "core/workspace/WorkspaceFileNaming.h"

namespace tessaline::core {

void nameSpaceFoldersAsRecorded(LocalStoreProtocol& store, const platform::Uuid& orgId,
                                std::vector<Space>& spaces, const std::filesystem::path& root) {
    const std::vector<SpaceFolderRecord> recorded = store.fetchSpaceFolders(orgId);
    WorkspaceFileNaming::nameSpaceFolders(spaces, root, recorded);

    std::map<std::pair<std::string, platform::Uuid>, const SpaceFolderRecord*> records;
    for (const SpaceFolderRecord& record : recorded)
        records.emplace(std::pair{record.spaceType, record.spaceId}, &record);
    std::set<std::pair<std::string, platform::Uuid>> seen;
    std::vector<SpaceFolderRecord> fresh;
    for (const Space& space : spaces) {
        if (!space.folder || !seen.insert({space.spaceType, space.spaceId}).second)
            continue;
        SpaceFolderRecord record{space.spaceType, space.spaceId, space.spaceName, *space.folder};
        auto known = records.find({space.spaceType, space.spaceId});
        if (known == records.end() || *known->second != record)
            fresh.push_back(std::move(record));
    }
    store.recordSpaceFolders(fresh, orgId);
}

}  // namespace tessaline::core
