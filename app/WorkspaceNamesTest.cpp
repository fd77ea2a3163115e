#include <gtest/gtest.h>

#include "app/WorkspaceNames.h"
#include "testing/support/Builders.h"

namespace tessaline::app {
namespace {

TEST(OrganizationFolderName, SlugThenNameThenSafeFallbacks) {
    struct Case {
        const char* name;
        const char* slug;
        std::string folder;
    };
    auto id = testsupport::uuid(7);
    const std::vector<Case> cases = {
        {"Acme Team", "acme", "acme"},
        {"Whatever", "Keep As Is", "Keep As Is"},
        {"Acme Team", "", "acme-team"},
        {"Acme  Team", "", "acme--team"},
        {"Ärzte GmbH", "", "ärzte-gmbh"},
        {"Acme/Team", "", "acme-team"},
        {"x", "../../etc", "x"},
        {".hidden", "", "hidden"},
        {"Acme", ".", "acme"},
        {"Acme", "a/b", "acme"},
        {"", "", id.upper()},
        {"///", "", id.upper()},
        {"...", "", id.upper()},
    };
    for (const auto& c : cases) {
        core::Organization organization{.id = id, .name = c.name, .slug = c.slug};
        EXPECT_EQ(organizationFolderName(organization), c.folder) << c.name << " / " << c.slug;
    }
    core::Organization nul{.id = id, .name = "Acme", .slug = std::string("a\0b", 3)};
    EXPECT_EQ(organizationFolderName(nul), "acme");
    core::Organization longName{.id = id, .name = std::string(300, 'a'), .slug = ""};
    std::string folder = organizationFolderName(longName);
    EXPECT_LE(folder.size(), 255u);
    EXPECT_FALSE(folder.empty());
}

TEST(ContentIdFromFileName, TakesThreePiecesWithASixDigitNumber) {
    struct Case {
        const char* path;
        std::optional<std::string> id;
    };
    const std::vector<Case> cases = {
        {"/w/units/a/content/tasks/open/tsk-gro-000042-plan.MD", "TSK-GRO-000042"},
        {"tsk--gro-000042.md", "TSK-GRO-000042"},
        {"TSK-GRO-000001-a-b-c.md", "TSK-GRO-000001"},
        {"tsk-gro-42.md", std::nullopt},
        {"tsk-000042.md", std::nullopt},
        {"tsk-gro-00004a.md", std::nullopt},
        {"tsk-gro-0000421.md", std::nullopt},
        {"tsk-gro-000042.txt", std::nullopt},
        {"notes.md", std::nullopt},
        {".md", std::nullopt},
        // Six numeric characters of another script count, as characters.
        {"tsk-gro-\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6.md",
         "TSK-GRO-\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6"},
        {"\xc3\xa9ti-gro-000001.md", "\xc3\x89TI-GRO-000001"},
        {"/dir/tsk-gro-000042.md/", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(contentIdFromFileName(c.path), c.id) << c.path;
}

}  // namespace
}  // namespace tessaline::app
