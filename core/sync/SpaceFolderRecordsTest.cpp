#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/store/SQLiteLocalStore.h"
#include "core/sync/SpaceFolderMover.h"
#include "core/sync/SpaceFolderRecords.h"
#include "core/workspace/MarkdownSerializer.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "testing/main/TempDir.h"
#include "testing/support/Builders.h"

namespace tessaline::core {

void PrintTo(const SpaceFolderRecord& record, std::ostream* out) {
    *out << record.spaceType << " " << record.spaceId.lower() << " \"" << record.spaceName << "\" "
         << record.folder << (record.movingFrom ? " from " + *record.movingFrom : "");
}

namespace {

namespace fs = std::filesystem;
using testsupport::filesBelow;
using testsupport::uuid;

const platform::Uuid kOrg = uuid(1);

Space unit(const char* id, std::string name) {
    return Space{.spaceType = "unit", .spaceId = uuid(id), .spaceName = std::move(name)};
}

Space renamed(Space space, std::string name) {
    space.spaceName = std::move(name);
    return space;
}

// One naming: the spaces the cloud lists then, the spaces whose items the
// sync writes into their folders afterwards, and the folders the case is
// about.
struct Naming {
    std::vector<Space> listed;
    std::set<std::string> withItems;              // space names
    std::map<std::string, std::string> expected;  // space name -> folder
};

// What the sync leaves on disk after a naming: every space's folders, and an
// item file in those of `withItems`.
void syncFolders(const fs::path& root, const std::vector<Space>& named,
                 const std::set<std::string>& withItems) {
    for (const Space& space : named) {
        const fs::path folder = root / WorkspaceFileNaming::spaceFolder(space);
        fs::create_directories(folder / "content/tasks/open");
        fs::create_directories(folder / "files");
        if (withItems.contains(space.spaceName)) {
            ContentItem item = testsupport::makeItem(space.spaceId, space.spaceId);
            item.spaceType = space.spaceType;
            testsupport::writeFile(WorkspaceFileNaming::fileURL(item, space, root),
                                   MarkdownSerializer::serialize(item));
        }
    }
}

// Over namings with spaces coming, going and renamed and the disk changing
// between them, no folder ever changes hands: a space keeps its folder while
// its own name gives the one it gave, a folder once given is never another's,
// and no two spaces share one.
TEST(SpaceFolderRecords, NoFolderChangesHandsOverManyNamings) {
    // Time-ordered ids: the first eight digits of two spaces made together agree.
    const Space twinA = unit("aaaaaaaa-0000-4000-8000-000000000002", "Design");
    const Space twinB = unit("aaaaaaaa-0000-4000-8000-000000000001", "design");
    const Space first = unit("ffffffff-0000-4000-8000-000000000001", "Design");
    const Space later = unit("11111111-0000-4000-8000-000000000002", "design");
    const Space small = unit("11111111-0000-4000-8000-000000000001", "Design");
    const Space suffixed = unit("bbbbbbbb-0000-4000-8000-000000000002", "design");
    const Space lookalike = unit("cccccccc-0000-4000-8000-000000000003", "Design bbbbbbbb");
    const Space forcing = unit("0f0f0f0f-0000-4000-8000-000000000001", "Design d2d2d2d2");
    const Space forced = unit("d2d2d2d2-0000-4000-8000-000000000002", "Design");
    const Space keeper = unit("d1d1d1d1-0000-4000-8000-000000000003", "design");
    const Space whole =
        unit("0e0e0e0e-0000-4000-8000-000000000009", "Design d2d2d2d2000040008000000000000002");
    const struct {
        const char* what;
        std::vector<Naming> namings;
    } cases[] = {
        {"twins whose ids start alike",
         {{{twinA, twinB},
           {"Design", "design"},
           {{"Design", "units/design-aaaaaaaa"}, {"design", "units/design"}}},
          {{twinA, twinB}, {}, {}},
          {{twinB, twinA}, {}, {}}}},
        {"a folder without items yet and a later twin of smaller id",
         {{{first}, {}, {{"Design", "units/design"}}},
          {{first, later}, {}, {{"design", "units/design-11111111"}}},
          {{later, first}, {"design"}, {}}}},
        {"a new space named like another's suffixed folder",
         {{{small, suffixed},
           {"Design", "design"},
           {{"Design", "units/design"}, {"design", "units/design-bbbbbbbb"}}},
          {{small, suffixed, lookalike},
           {},
           {{"Design bbbbbbbb", "units/design-bbbbbbbb-cccccccc"}}},
          {{lookalike, suffixed, small}, {"Design bbbbbbbb"}, {}}}},
        {"a whole-id folder once the name that forced it is gone",
         {{{forcing, forced, keeper},
           {"Design", "design", "Design d2d2d2d2"},
           {{"Design", "units/design-d2d2d2d2000040008000000000000002"}}},
          {{renamed(forcing, "Other"), forced, keeper},
           {},
           {{"Other", "units/other"},
            {"Design", "units/design-d2d2d2d2000040008000000000000002"}}}}},
        {"a whole id that another's name reads like",
         {{{forcing, forced, keeper, whole},
           {},
           {{"Design", "units/design-d2d2d2d2000040008000000000000002-2"}}}}},
        {"a space that goes and comes back",
         {{{first}, {}, {{"Design", "units/design"}}},
          {{later}, {}, {{"design", "units/design-11111111"}}},
          {{first, later}, {}, {{"Design", "units/design"}}}}},
        {"a space's own rename moves it as its name says",
         {{{first}, {"Design"}, {{"Design", "units/design"}}},
          {{renamed(first, "Product")}, {}, {{"Product", "units/product"}}},
          {{first}, {}, {{"Design", "units/design"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir root;
        SQLiteLocalStore store;
        std::map<std::string, platform::Uuid> owner;                         // folder -> space
        std::map<platform::Uuid, std::pair<std::string, std::string>> held;  // name, folder
        for (std::size_t n = 0; n < c.namings.size(); ++n) {
            SCOPED_TRACE("naming " + std::to_string(n + 1));
            const Naming& naming = c.namings[n];
            std::vector<Space> spaces = naming.listed;
            nameSpaceFoldersAsRecorded(store, kOrg, spaces, root.path());
            std::set<std::string> folders;
            for (const Space& space : spaces) {
                const std::string folder = WorkspaceFileNaming::spaceFolder(space);
                EXPECT_TRUE(folders.insert(folder).second) << folder << " is given twice";
                auto [was, given] = owner.try_emplace(folder, space.spaceId);
                EXPECT_EQ(was->second, space.spaceId) << folder << " changed hands";
                auto [before, first] =
                    held.try_emplace(space.spaceId, std::pair{space.spaceName, folder});
                if (!first && before->second.first == space.spaceName) {
                    EXPECT_EQ(before->second.second, folder) << space.spaceName << " moved";
                }
                before->second = {space.spaceName, folder};
                if (auto expected = naming.expected.find(space.spaceName);
                    expected != naming.expected.end()) {
                    EXPECT_EQ(folder, expected->second) << space.spaceName;
                }
            }
            syncFolders(root.path(), spaces, naming.withItems);
        }
    }
}

// Two spaces that trade names trade folders, and from then on each keeps its
// new folder while the other leaves and comes back.
TEST(SpaceFolderRecords, SpacesThatTradeNamesKeepTheirNewFolders) {
    testsupport::TempDir root;
    SQLiteLocalStore store;
    const Space design = unit("aaaaaaaa-0000-4000-8000-000000000001", "Design");
    const Space product = unit("bbbbbbbb-0000-4000-8000-000000000002", "Product");
    const std::vector<std::pair<std::vector<Space>, std::vector<std::string>>> namings = {
        {{design, product}, {"design", "product"}},
        {{renamed(design, "Product"), renamed(product, "Design")}, {"product", "design"}},
        {{renamed(product, "Design")}, {"design"}},
        {{renamed(design, "Product")}, {"product"}},
        {{renamed(product, "Design"), renamed(design, "Product")}, {"design", "product"}},
    };
    for (std::size_t n = 0; n < namings.size(); ++n) {
        SCOPED_TRACE("naming " + std::to_string(n + 1));
        std::vector<Space> spaces = namings[n].first;
        nameSpaceFoldersAsRecorded(store, kOrg, spaces, root.path());
        std::vector<std::string> folders;
        for (const Space& space : spaces)
            folders.push_back(space.folder.value_or(""));
        EXPECT_EQ(folders, namings[n].second);
        syncFolders(root.path(), spaces, {"Design", "Product"});
    }
}

// A store made beside an existing workspace (a first start, a store moved
// aside) names the spaces as their files show it, and keeps that from then on.
TEST(SpaceFolderRecords, AFreshStoreNamesAsTheFilesShowIt) {
    testsupport::TempDir root;
    const Space first = unit("ffffffff-0000-4000-8000-000000000001", "Design");
    const Space later = unit("11111111-0000-4000-8000-000000000002", "design");
    {
        SQLiteLocalStore store;
        std::vector<Space> alone{first};
        nameSpaceFoldersAsRecorded(store, kOrg, alone, root.path());
        syncFolders(root.path(), alone, {"Design"});
        std::vector<Space> both{first, later};
        nameSpaceFoldersAsRecorded(store, kOrg, both, root.path());
        syncFolders(root.path(), both, {"design"});
    }
    SQLiteLocalStore fresh;
    std::vector<Space> byRule{later, first};
    WorkspaceFileNaming::nameSpaceFolders(byRule, root.path());
    std::vector<Space> named{later, first};
    nameSpaceFoldersAsRecorded(fresh, kOrg, named, root.path());
    for (std::size_t i = 0; i < named.size(); ++i)
        EXPECT_EQ(named[i].folder, byRule[i].folder) << named[i].spaceName;
    EXPECT_EQ(named[0].folder, "design-11111111");
    EXPECT_EQ(named[1].folder, "design");
    EXPECT_EQ(fresh.fetchSpaceFolders(kOrg).size(), 2u);
}

// A space whose type changes, and changes back or on to a third type, takes
// its whole folder along every time, from the one folder its files are in:
// after each naming the download writes every item into the space's folder,
// and the member leaves a note there, yet every item ends with one file and
// every note beside them in the folder the space has now.
TEST(SpaceFolderRecords, ASpaceWhoseTypeChangesTakesItsWholeFolderEveryTime) {
    const struct {
        const char* what;
        std::vector<std::string> types;
    } cases[] = {
        {"to another type", {"unit", "project"}},
        {"and back", {"unit", "project", "unit"}},
        {"on to a third type", {"unit", "project", "team"}},
        {"back, and on to a third type", {"project", "unit", "project", "team"}},
        {"back and forth", {"unit", "project", "unit", "project"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir root;
        SQLiteLocalStore store;
        const SpaceFolderMover mover{};
        Space space = unit("aaaaaaaa-0000-4000-8000-000000000001", "Research");
        std::vector<ContentItem> items;
        for (const char* contentId : {"TSK-RES-000001", "TSK-RES-000002"}) {
            items.push_back(testsupport::makeItem(uuid(items.size() + 10), space.spaceId));
            items.back().contentId = contentId;
        }
        std::map<std::string, std::string> expected;
        for (std::size_t n = 0; n < c.types.size(); ++n) {
            SCOPED_TRACE("naming " + std::to_string(n + 1) + ": " + c.types[n]);
            // The store holds the list the download before stored.
            if (n > 0)
                store.replaceSpaces({space}, kOrg);
            space.spaceType = c.types[n];
            std::vector<Space> spaces{space};
            nameSpaceFoldersAsRecorded(store, kOrg, spaces, root.path(), &mover);
            const Space& named = spaces.front();
            // The download names the stored spaces too before it stores the
            // cloud's list: that moves nothing back.
            std::vector<Space> stored = store.fetchSpaces(kOrg);
            nameSpaceFoldersAsRecorded(store, kOrg, stored, root.path(), &mover);
            const std::string folder = WorkspaceFileNaming::spaceFolder(named);
            EXPECT_EQ(folder, c.types[n] + "s/research");
            expected.clear();
            for (ContentItem item : items) {
                item.spaceType = named.spaceType;
                const fs::path file = WorkspaceFileNaming::fileURL(item, named, root.path());
                if (!fs::exists(file))
                    testsupport::writeFile(file, MarkdownSerializer::serialize(item));
                expected[fs::relative(file, root.path()).string()] = testsupport::readFile(file);
            }
            testsupport::writeFile(root.path() / folder / ("note-" + std::to_string(n) + ".txt"),
                                   "note " + std::to_string(n));
            for (std::size_t k = 0; k <= n; ++k)
                expected[folder + "/note-" + std::to_string(k) + ".txt"] =
                    "note " + std::to_string(k);
            EXPECT_EQ(filesBelow(root.path()), expected);
            EXPECT_EQ(store.fetchSpaceFolders(kOrg),
                      (std::vector<SpaceFolderRecord>{
                          {named.spaceType, named.spaceId, "Research", "research"}}));
        }
    }
}

// The folder a space had under its former type is free for a later space of
// that type once the space moved out of it.
TEST(SpaceFolderRecords, AFolderLeftByATypeChangeIsFreeForTheOldType) {
    testsupport::TempDir root;
    SQLiteLocalStore store;
    const SpaceFolderMover mover{};
    Space moved = unit("aaaaaaaa-0000-4000-8000-000000000001", "Research");
    std::vector<Space> before{moved};
    nameSpaceFoldersAsRecorded(store, kOrg, before, root.path(), &mover);
    syncFolders(root.path(), before, {"Research"});
    moved.spaceType = "project";
    std::vector<Space> after{moved};
    nameSpaceFoldersAsRecorded(store, kOrg, after, root.path(), &mover);
    syncFolders(root.path(), after, {"Research"});

    std::vector<Space> later{moved, unit("bbbbbbbb-0000-4000-8000-000000000002", "Research")};
    nameSpaceFoldersAsRecorded(store, kOrg, later, root.path(), &mover);
    EXPECT_EQ(WorkspaceFileNaming::spaceFolder(later[0]), "projects/research");
    EXPECT_EQ(WorkspaceFileNaming::spaceFolder(later[1]), "units/research");
}

}  // namespace
}  // namespace tessaline::core
