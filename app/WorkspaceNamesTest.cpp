/*
 * Checks the choice of an organisation's folder name through a table of name, slug and expected
 * folder, then two cases a table of C strings cannot hold well.
 */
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
    // A slug that is set but refused skips the lower-cased name: "a/b" goes straight to the slug
    // of "Acme".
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
    // The explicit length 3 keeps the NUL; from the bare literal the string would end at "a", a
    // name that passes.
    core::Organization nul{.id = id, .name = "Acme", .slug = std::string("a\0b", 3)};
    EXPECT_EQ(organizationFolderName(nul), "acme");
    // Only the bounds are checked here, not which fallback wins.
    core::Organization longName{.id = id, .name = std::string(300, 'a'), .slug = ""};
    std::string folder = organizationFolderName(longName);
    EXPECT_LE(folder.size(), 255u);
    EXPECT_FALSE(folder.empty());
}

}  // namespace
}  // namespace tessaline::app
