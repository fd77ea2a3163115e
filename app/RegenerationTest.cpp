/*
 * Checks the AGENTS.md guides that generateAgentsMd writes for an organisation and for its spaces.
 * Each test starts from a signed-in, settled app. Most then put a member and named spaces straight
 * into the local store, run the generator and judge it by the files on disk and the captured log.
 * The member passes from the fake cloud through the store to the guide, so a test that changes the
 * member must do so before seeding.
 */
#include <gtest/gtest.h>

#include "testing/main/TempDir.h"
#include "testing/support/AppStateTesting.h"
#include "testing/support/Builders.h"

namespace tessaline::app {
namespace {

class Regeneration : public ::testing::Test {
  protected:
    void SetUp() override {
        app.signInAndSync();
        // A fatal failure here keeps the test body from running, so no test works with an
        // organisation that was never read.
        ASSERT_TRUE(app.settle());
        organization = *app.state->currentOrg();
        root = app.dir.path() / "Tessaline" / "acme";
    }

    // Stores the cloud's current member and one space per name as a full sync. Ids restart at 801
    // on each call, so three names get 801 to 803 and seeding "Alpha" again reuses 801. The log is
    // emptied last, so later checks on its lines see only what follows.
    void seed(const std::vector<std::string>& spaceNames) {
        core::SyncStateResponse seed{};
        seed.member = app.cloud->member();
        std::vector<core::Space> spaces;
        int n = 0;
        for (const auto& name : spaceNames) {
            core::Space space = testsupport::space("unit", name);
            space.spaceId = testsupport::uuid(800 + ++n);
            spaces.push_back(space);
        }
        seed.spaces = spaces;
        app.store->applyFullSync(seed, organization.id);
        app.logged->clear();
    }

    AppHarness app{{.withSession = true}};
    core::Organization organization;
    std::filesystem::path root;
};

// Does not seed, so the log still holds the lines of the sign-in that SetUp ran.
TEST_F(Regeneration, WritesNothingBeforeAMemberIsStored) {
    EXPECT_TRUE(app.logHas("generateAgentsMd: no member found for org " + organization.id.upper()));
    EXPECT_FALSE(std::filesystem::exists(root / "AGENTS.md"));
}

// The title comes down with the member and is shown from the stored row.
TEST_F(Regeneration, TheStoredMembersTitleReachesTheGuide) {
    core::OrgMember member = app.cloud->member();
    member.title = "Head of Design";
    app.cloud->setMember(member);
    seed({"Alpha"});
    app.state->generateAgentsMd(organization);
    EXPECT_NE(testsupport::readFile(root / "AGENTS.md").find("- **Title:** Head of Design"),
              std::string::npos);
}

// Two accounts of one organisation sign in here one after the other, each
// synced in full, so both member rows stay stored: the guide describes the
// account whose sign-in registered this machine last, not the first stored.
TEST_F(Regeneration, TheGuideDescribesTheAccountSignedIn) {
    const core::OrgMember first = app.cloud->member();
    core::OrgMember second = first;
    second.id = testsupport::uuid(901);
    second.userId = testsupport::uuid(902);
    second.username = "grace";
    second.role = "viewer";
    seed({"Alpha"});
    // The first member is already stored, so the second pass returns to the older row: taking
    // either the first or the last row added would fail one of the passes.
    for (const core::OrgMember& member : {second, first}) {
        SCOPED_TRACE(member.username);
        app.cloud->setMember(member);
        app.state->registerClient(organization.id);
        seed({"Alpha"});
        app.state->generateAgentsMd(organization);
        const std::string guide = testsupport::readFile(root / "AGENTS.md");
        EXPECT_NE(
            guide.find("- **Username:** @" + member.username + "\n- **Role:** " + member.role),
            std::string::npos);
    }
}

TEST_F(Regeneration, AFailingMembersRequestLeavesTheTeamEmptyAndGoesOn) {
    seed({"Alpha", "Beta", "Gamma"});
    app.cloud->script("members", {.status = 500, .body = R"({"error":"boom"})"});
    app.state->generateAgentsMd(organization);
    auto lines = app.logged->lines();
    // Stops the test before the first line and the last three are read from a shorter log.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("generateAgentsMd: failed to fetch team members (non-blocking): ", 0),
              0u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"generateAgentsMd: root AGENTS.md written",
                                        "generateAgentsMd: 0 capability files written",
                                        "generateAgentsMd: 3 space AGENTS.md files written"}));
    EXPECT_TRUE(std::filesystem::exists(root / "AGENTS.md"));
    EXPECT_TRUE(std::filesystem::exists(root / "units/gamma/AGENTS.md"));
}

// Alpha's guide exists and gamma's does not, which shows that the spaces are written in order and
// that the run keeps what it wrote before the error.
TEST_F(Regeneration, TheSecondOfThreeSpacesFailingEndsTheRun) {
    seed({"Alpha", "Beta", "Gamma"});
    // A file where the second space's folder belongs.
    testsupport::writeFile(root / "units/beta", "not a folder");
    app.state->generateAgentsMd(organization);
    EXPECT_TRUE(std::filesystem::exists(root / "units/alpha/AGENTS.md"));
    EXPECT_FALSE(std::filesystem::exists(root / "units/gamma/AGENTS.md"));
    auto lines = app.logged->lines();
    // Calling back() on an empty vector is undefined, so this has to be fatal.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("generateAgentsMd: ERROR ", 0), 0u) << lines.back();
    EXPECT_FALSE(app.logHas("generateAgentsMd: 3 space AGENTS.md files written"));
}

}  // namespace
}  // namespace tessaline::app
