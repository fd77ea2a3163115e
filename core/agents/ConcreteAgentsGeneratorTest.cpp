/*
 * Checks the guide texts, the files on disk and the sync error scan of ConcreteAgentsGenerator.
 * Small builders make one organisation with its spaces, types, capabilities and team; the text
 * tests hand these to the content builders and compare the returned strings, partly with golden
 * files. The file tests work in temporary folders, mostly through regenerate(), and hold the
 * returned reports against what is really on disk. The suppression test joins an inotify recorder
 * with a scheduler moved by hand, so the order of suppress, write and release is checked without
 * waiting. Marked Markdown files have to be in place before a root text is built, since the text
 * lists them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <map>
#include <set>

#include "core/agents/ConcreteAgentsGenerator.h"
#include "core/store/LocalStoreProtocol.h"
#include "platform/fs/Files.h"
#include "testing/main/TempDir.h"
#include "testing/support/Builders.h"
#include "testing/support/StoreFixture.h"
#include "testing/time/ManualClock.h"
#include "testing/time/ManualScheduler.h"

namespace tessaline::core {
namespace {

namespace fs = std::filesystem;
using platform::Uuid;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::uuid;
using testsupport::writeFile;
using SyncErrorFile = ConcreteAgentsGenerator::SyncErrorFile;

// ---- inputs ----

const Uuid kAliceUserId = uuid("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
const Uuid kOrgId = uuid("00000000-0000-4000-8000-0000000000aa");
// The two space ids are shared by fullSpaces(), the permission entries and the capabilities' space
// ids. A rule or capability made with one of them therefore meets the space that carries it, and
// with the other one misses it.
const Uuid kPlatformTeamId = uuid("11111111-2222-4333-8444-555555555555");
const Uuid kQ2LaunchId = uuid("66666666-7777-4888-9999-aaaaaaaaaaaa");

// An empty text is reported with the file's name, so a blank golden file shows up as such and not
// merely as a difference further down. The check does not stop the test.
std::string goldenText(const std::string& name) {
    std::string text = readFile(fs::path(TESSALINE_AGENTS_TESTDATA) / name);
    EXPECT_FALSE(text.empty()) << name;
    return text;
}

// The AI name is absent unless a caller gives one. The test with inserted line breaks does, so
// that this text is altered and compared as well.
Organization org(std::optional<std::string> aiName = std::nullopt) {
    return {.id = kOrgId, .name = "Acme Labs", .slug = "acme-labs", .aiName = std::move(aiName)};
}

// Her user id is the one that fullTeam() gives its second row in lower case, which makes that row
// her own in the team table.
OrgMember alice() {
    OrgMember member{.id = uuid(501), .userId = kAliceUserId, .orgId = kOrgId, .role = "admin"};
    member.username = "alice";
    member.displayName = "Alice Liddell";  // never shown: the text names the user name
    member.title = "Head of Product";
    member.scopeCode = "ALC";
    return member;
}

// Type and name together decide the folder in the expected paths: "unit" with "Platform Team"
// gives units/platform-team, "project" with "Q2 Launch" gives projects/q2-launch. The id serves
// for matching, and names the folder when the name has no letter or digit.
Space makeSpace(std::string type, const Uuid& id, std::string name, std::string permission) {
    return {.spaceType = std::move(type),
            .spaceId = id,
            .spaceName = std::move(name),
            .permission = std::move(permission)};
}

// The order matters to callers: one test raises spaces[1], the read-only project, to "write" and
// expects just the texts that depend on it to be written again.
std::vector<Space> fullSpaces() {
    return {makeSpace("unit", kPlatformTeamId, "Platform Team", "write"),
            makeSpace("project", kQ2LaunchId, "Q2 Launch", "read")};
}

ContentTypeDefinition type(std::string key, std::string code, std::string displayName) {
    return {.typeKey = std::move(key),
            .typeCode = std::move(code),
            .displayName = std::move(displayName)};
}

// "task" has to stay first: the test with inserted line breaks takes types[0] as the altered
// counterpart of its plain "task" rule.
std::vector<ContentTypeDefinition> fullTypes() {
    return {type("task", "TSK", "Task"), type("goal", "GOL", "Goal"),
            type("decision", "DEC", "Decision"), type("okr", "OKR", "Objective")};
}

// No space id is set, which makes the capability organisation-wide. Without a description or
// definition its file holds the display name.
CapabilityDefinition capability(std::string capType, std::string slug, std::string displayName) {
    return {.capType = std::move(capType),
            .slug = std::move(slug),
            .displayName = std::move(displayName)};
}

// The sort orders differ from the input order on purpose. Standup has 5, start has none and review
// has 1, and the golden root text lists review, standup, start: by number, with the absent one
// last. The capability files follow the input order instead.
std::vector<CapabilityDefinition> fullCapabilities() {
    auto standup = capability("workflow", "standup", "Standup");
    standup.description = "Daily standup";
    standup.sortOrder = 5;
    auto start = capability("workflow", "start", "Start");
    auto review = capability("workflow", "review", "Review");
    review.description = "Weekly review";
    review.sortOrder = 1;
    // Being inactive does not keep a capability from getting its file: retired.md is among the
    // expected writes.
    auto retired = capability("workflow", "retired", "Retired");
    retired.isActive = false;
    retired.sortOrder = 0;
    auto core = capability("agent", "core", "Core Agent");
    core.description = "Coordinates the other agents";
    auto onboarder = capability("agent", "onboarder", "Onboarder");
    onboarder.isActive = true;
    auto search = capability("tool", "web-search", "Web Search");
    search.description = "Searches the web";
    search.definition = "# Web Search\n";
    return {standup, start, review, retired, core, onboarder, search};
}

// The interaction count stands before the step, so a call that names a step has to pass a count
// too, as in ("in_progress", 2, 5, 0, "connect-tools").
OnboardingInfo onboarding(std::string status, std::int64_t completed, std::int64_t total,
                          std::int64_t interactions = 0,
                          std::optional<std::string> step = std::nullopt) {
    return {.status = std::move(status),
            .currentStep = std::move(step),
            .role = "member",
            .stepsCompleted = completed,
            .stepsTotal = total,
            .postOnboardingInteractions = interactions};
}

TeamMemberSpace access(std::string type, std::string name, std::string permission) {
    return {.spaceType = std::move(type),
            .spaceName = std::move(name),
            .permission = std::move(permission)};
}

// The user id is a text and not a Uuid, so that tests can also pass an empty or malformed one. The
// row's own id is random; if it found its way into a guide, no golden file could match twice.
TeamMember teamMember(std::string userId, std::string username, std::string role,
                      std::vector<TeamMemberSpace> spaces = {},
                      std::optional<std::string> displayName = std::nullopt) {
    TeamMember member{
        .id = Uuid::random(), .userId = std::move(userId), .username = std::move(username)};
    member.displayName = std::move(displayName);
    member.role = std::move(role);
    member.isActive = true;
    member.spaces = std::move(spaces);
    return member;
}

// The ids are in upper case for bob and carol and in lower case for alice, so the own row is found
// only if the letter case is ignored.
std::vector<TeamMember> fullTeam() {
    return {
        teamMember(uuid(700).upper(), "bob", "admin", {access("unit", "Platform Team", "write")},
                   "Bob Admin"),
        teamMember(kAliceUserId.lower(), "alice", "member",
                   {access("unit", "Platform Team", "write"),
                    access("project", "Q2 Launch", "read"), access("project", "Hidden", "none")}),
        teamMember(uuid(701).upper(), "carol", "member",
                   {access("project", "Q2 Launch", "owner"), access("member", "Alice", "read"),
                    access("unit", "Ops", "admin")},
                   "Carol C")};
}

// The two refused files the full root text lists, as the sync engine marks them.
void writeFullSyncErrors(const fs::path& root) {
    // This file is written first but comes second in path order, "projects/" sorting before
    // "units/". The order of creation thus differs from the order in which the scan returns the
    // two.
    writeFile(root / "units/platform-team/content/tasks/open/TSK-ALC-000001-fix-login.md",
              "---\nid: 1\ntype: banana\n_sync_error: \"Invalid type: banana\"\n"
              "_rejected_at: \"2026-01-01T00:00:00Z\"\n---\n\nBody\n");
    // On disk the inner quotes are escaped with a backslash, so the value reads: Type "okay" is
    // not allowed. It takes the scan through its unescaping, which the first file does not.
    writeFile(root / "projects/q2-launch/content/goals/open/GOL-ALC-000002.md",
              "---\nid: 2\n_sync_error: \"Type \\\"okay\\\" is not allowed\"\n---\n");
}

// Splits at "\n" alone and keeps what follows the last break, even if empty: "a\nb\n" gives "a",
// "b" and "". Other break characters stay inside their line. Tests that index the result count
// from 0.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        result.push_back(text.substr(start, end - start));
    }
    result.push_back(text.substr(start));
    return result;
}

// ---- texts ----

TEST(AgentsTexts, RootTextMatchesGolden) {
    TempDir dir;
    // The marked files must exist before the text is built: the generator reads them from the
    // folder, they are not among the arguments.
    writeFullSyncErrors(dir.path());
    ConcreteAgentsGenerator generator(dir.path());
    std::vector<Space> spaces = fullSpaces();
    // A space with no usable folder (its type cannot be a folder name) is left
    // out of the spaces table and the capability list: there is nowhere to
    // send agents.
    spaces.push_back(makeSpace("pro/ject", uuid(42), "Rockets", "write"));
    EXPECT_EQ(generator.buildRootAgentsContent(
                  org(), alice(), spaces, fullTypes(), fullCapabilities(),
                  onboarding("in_progress", 2, 5, 0, "connect-tools"), fullTeam()),
              goldenText("root-full.md"));

    // The smallest member and organisation: no user id, no title, no types, capabilities,
    // onboarding or team. The golden text shows what remains of the guide when the lists are
    // empty.
    OrgMember bob{.id = uuid(502), .role = "member", .username = "bob", .scopeCode = "BOB"};
    // A folder of its own, because the two marked files in the first one would add their list to
    // the bare text.
    TempDir bare;
    ConcreteAgentsGenerator bareGenerator(bare.path());
    Organization bareOrg{.id = kOrgId, .name = "Bare Org", .slug = "bare", .aiName = "Nova"};
    EXPECT_EQ(
        bareGenerator.buildRootAgentsContent(
            bareOrg, bob, {makeSpace("member", uuid(9), "Bob", "owner")}, {}, {}, std::nullopt, {}),
        goldenText("root-bare.md"));
}

TEST(AgentsTexts, SpaceTextMatchesGolden) {
    Space project = makeSpace("project", kQ2LaunchId, "Q2 Launch", "read");
    std::vector<ContentTypeDefinition> types{
        type("task", "TSK", "Task"), type("okr", "OKR", "Objective"),
        type("meeting", "MTG", "Meeting"), type("document", "DOC", "Document")};
    // By the rule that the first entry for the same space and type key counts, with "write" when
    // there is none: task needs "owner", meeting "write" because its entry belongs to another
    // space, document "admin" because that entry precedes "read", and okr "write" for want of an
    // entry.
    std::vector<ContentTypePermission> permissions{
        {.spaceType = "project", .spaceId = kQ2LaunchId, .typeKey = "task", .minWrite = "owner"},
        {.spaceType = "project",
         .spaceId = kPlatformTeamId,
         .typeKey = "meeting",
         .minWrite = "owner"},
        {.spaceType = "project",
         .spaceId = kQ2LaunchId,
         .typeKey = "document",
         .minWrite = "admin"},
        {.spaceType = "project",
         .spaceId = kQ2LaunchId,
         .typeKey = "document",
         .minWrite = "read"}};
    EXPECT_EQ(ConcreteAgentsGenerator::buildSpaceAgentsContent(project, types, permissions),
              goldenText("space-project.md"));
    // With neither types nor permissions the text has to stand without a single type line. The
    // builder is static, so no generator or folder is needed.
    EXPECT_EQ(ConcreteAgentsGenerator::buildSpaceAgentsContent(
                  makeSpace("unit", kPlatformTeamId, "Platform Team", "owner"), {}, {}),
              goldenText("space-empty.md"));
}

TEST(AgentsTexts, OnboardingBanner) {
    const std::string caution =
        "> [!CAUTION] Onboarding Required\n"
        "> This member has not completed onboarding. Run `/start` to begin.\n";
    const std::string note =
        "> [!NOTE] Recently Onboarded\n"
        "> This member completed onboarding recently. Provide extra context "
        "in your responses.\n";
    const std::string resume =
        "> To resume: read _system/registry/agents/onboarder.md and continue from step ";
    // The resume line names the step after the completed ones. With the largest signed value done,
    // that step is 9223372036854775808, which no longer fits in the same type; adding 1 in signed
    // arithmetic would overflow.
    const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::optional<OnboardingInfo> onboarding;
        std::string banner;
    };
    // A completed member gets the note while the interactions are below 3: a count of 2 shows
    // "2/3", a count of 3 shows nothing. "skipped" shows nothing either. Other statuses lead to
    // the caution, "Completed" with a capital among them, since the status is compared exactly.
    // With 2 of 5 steps done the member resumes at step 3, and an absent step is called unknown.
    const Case cases[] = {
        {std::nullopt, ""},
        {onboarding("skipped", 0, 5), ""},
        {onboarding("completed", 5, 5, 3), ""},
        {onboarding("completed", 5, 5, 2),
         note + "> Interaction 2/3 of training-wheels period.\n\n"},
        {onboarding("completed", 5, 5, 0),
         note + "> Interaction 0/3 of training-wheels period.\n\n"},
        {onboarding("in_progress", 2, 5),
         caution + "> Current step: unknown (2/5 complete)\n" + resume + "3.\n\n"},
        {onboarding("Completed", 0, 7, 0, "welcome"),
         caution + "> Current step: welcome (0/7 complete)\n" + resume + "1.\n\n"},
        {onboarding("not_started", largest, largest),
         caution + "> Current step: unknown (9223372036854775807/9223372036854775807 complete)\n" +
             resume + "9223372036854775808.\n\n"},
    };
    TempDir dir;
    ConcreteAgentsGenerator generator(dir.path());
    for (const auto& c : cases) {
        std::string text =
            generator.buildRootAgentsContent(org(), alice(), {}, {}, {}, c.onboarding, {});
        // The banner is whatever stands before the title line, so an empty banner means the text
        // begins with the title. If the title were missing, find would return npos and substr the
        // whole text, and the comparison would fail.
        EXPECT_EQ(text.substr(0, text.find("# Acme Labs — Tessaline Workspace\n")), c.banner)
            << (c.onboarding ? c.onboarding->status : "none");
    }
}

TEST(AgentsTexts, OwnRowIsMarkedForTheSameUserIdInAnyCase) {
    struct Case {
        std::optional<Uuid> memberUserId;
        std::string teamUserId;
        bool marked;
    };
    // The two ids are compared as ids, not as texts, so upper, lower and mixed case all mark the
    // row. Another id, a malformed one, an empty one and a member without a user id leave it
    // unmarked, and none of them is an error.
    const Case cases[] = {
        {kAliceUserId, kAliceUserId.upper(), true},
        {kAliceUserId, kAliceUserId.lower(), true},
        {kAliceUserId, "0A1B2C3D-4e5f-4A6B-8c7d-9E0F1A2B3C4D", true},
        {kAliceUserId, uuid(7).upper(), false},
        {kAliceUserId, "not-a-uuid", false},
        {kAliceUserId, "", false},
        {std::nullopt, kAliceUserId.upper(), false},
    };
    TempDir dir;
    ConcreteAgentsGenerator generator(dir.path());
    for (const auto& c : cases) {
        OrgMember member = alice();
        // The team row keeps the user name "alice" in all cases, the same as the member's. A match
        // by name instead of by id would thus mark the rows that must stay unmarked.
        member.userId = c.memberUserId;
        std::string text = generator.buildRootAgentsContent(
            org(), member, {}, {}, {}, std::nullopt, {teamMember(c.teamUserId, "alice", "member")});
        std::string row =
            c.marked ? "| alice (you) | member | — | — |" : "| alice | member | — | — |";
        // The row is looked for as a complete line. A search for a part of it could be met by
        // other text, and would say less about where the mark stands.
        EXPECT_THAT(lines(text), ::testing::Contains(row)) << c.teamUserId;
    }
}

TEST(AgentsTexts, PermissionSentenceAndMinimumWrite) {
    // Three permissions have a sentence of their own and are compared exactly. Others are shown as
    // given: "Read" with a capital, "admin", which has no sentence here although it serves as a
    // minimum below, and the empty one, which leaves a trailing space.
    const std::pair<std::string, std::string> sentences[] = {
        {"owner", "You can create, edit, archive, and manage members."},
        {"write", "You can create and edit content."},
        {"read", "You can view content but cannot create or edit."},
        {"Read", "Permission: Read"},
        {"admin", "Permission: admin"},
        {"", "Permission: "},
    };
    for (const auto& [permission, sentence] : sentences) {
        auto text = lines(ConcreteAgentsGenerator::buildSpaceAgentsContent(
            makeSpace("unit", kPlatformTeamId, "Ops", permission), {}, {}));
        // Positions count from 0, so these are the fifth and seventh lines. A line added to the
        // guide above them shifts these indexes and the 10 used further down.
        EXPECT_EQ(text[4], "## Your Permission: " + permission);
        EXPECT_EQ(text[6], sentence) << permission;
    }

    auto rule = [](const Uuid& space, std::string key, std::string minWrite) {
        return ContentTypePermission{.spaceType = "unit",
                                     .spaceId = space,
                                     .typeKey = std::move(key),
                                     .minWrite = std::move(minWrite)};
    };
    struct Case {
        const char* what;
        std::vector<ContentTypePermission> permissions;
        std::string minimum;
    };
    // An entry counts when both its space id and its type key match, and the first such entry
    // wins. In "matching entry" the rule of the other space is passed over and "owner" found; in
    // "first of two" the later "read" does not replace "admin". Without a match the minimum is
    // "write".
    const Case cases[] = {
        {"no entry", {}, "write"},
        {"entry of another space", {rule(kQ2LaunchId, "task", "owner")}, "write"},
        {"entry of another type", {rule(kPlatformTeamId, "goal", "owner")}, "write"},
        {"matching entry",
         {rule(kQ2LaunchId, "task", "read"), rule(kPlatformTeamId, "task", "owner")},
         "owner"},
        {"first of two",
         {rule(kPlatformTeamId, "task", "admin"), rule(kPlatformTeamId, "task", "read")},
         "admin"},
        {"type key compared exactly", {rule(kPlatformTeamId, "Task", "owner")}, "write"},
    };
    for (const auto& c : cases) {
        auto text = lines(ConcreteAgentsGenerator::buildSpaceAgentsContent(
            makeSpace("unit", kPlatformTeamId, "Ops", "write"), {type("task", "TSK", "Task")},
            c.permissions));
        EXPECT_EQ(text[10], "- **Task** (task): min write permission = " + c.minimum) << c.what;
    }
}

// The shape of a guide: per line, its heading level, or its number of table
// cells (unescaped bars), or else its first byte.
std::vector<std::string> outline(const std::string& text) {
    std::vector<std::string> shape;
    for (const std::string& line : lines(text)) {
        if (line.starts_with("#")) {
            // The index of the first character that is not "#" is the number of them: "## Two"
            // gives 2.
            shape.push_back("heading " + std::to_string(line.find_first_not_of('#')));
        } else if (line.starts_with("|")) {
            // A row has one more bar than it has cells, so "| a | b |" with three bars is a row of
            // 2. A bar behind a backslash is content: "| a \| b |" is a row of 1.
            int bars = 0;
            for (std::size_t i = 0; i < line.size(); ++i)
                bars += line[i] == '|' && (i == 0 || line[i - 1] != '\\');
            shape.push_back("row of " + std::to_string(bars - 1));
        } else {
            // One byte is enough to tell list items, quotes, empty lines and plain text apart, and
            // leaves the wording out. Texts that differ in their inserted values can so have the
            // same outline.
            shape.push_back(line.substr(0, 1));
        }
    }
    return shape;
}

TEST(AgentsTexts, InsertedTextsCannotAddHeadingsRowsOrLines) {
    // Every line break the guides could meet, bars that would end cells and
    // texts that would make headings, rows, list items or quotes of their own.
    auto hostile = [](std::string text) {
        // The expected form of this text has one space where each break stood, "\r\n" counting as
        // one. "Acme Labs" becomes "# Acme Labs |x| # Injected | a | b | ## Two - item > quote ###
        // Three | c | #", all on one line.
        return "# " + text + " |x|\n# Injected\r\n| a | b |\r## Two\v- item\f> quote\u0085" +
               "### Three\u2028| c |\u2029#";
    };
    auto hostileOrg = [&](Organization value) {
        value.name = hostile(value.name);
        if (value.aiName)
            value.aiName = hostile(*value.aiName);
        return value;
    };
    OrgMember member = alice();
    // alice() sets a title, so the optional may be dereferenced to take the address of its text.
    // The pointers lead into this local member and alter it in place.
    for (std::string* text : {&member.username, &member.role, &member.scopeCode, &*member.title})
        *text = hostile(*text);
    // An unknown space type names the space's folder too. A permission that
    // has no sentence of its own is shown as it is.
    std::vector<Space> ordinarySpaces = fullSpaces();
    ordinarySpaces.push_back(makeSpace("squad", uuid(43), "Tiger Team", "write"));
    // Without this the two runs would differ for a reason of their own: "write" gives a line
    // starting with "You", while its altered form is unknown and gives one starting with
    // "Permission:". A permission unknown in both runs keeps the first bytes equal.
    for (Space& space : ordinarySpaces)
        space.permission = "custom";
    // A copy, because the unaltered list is needed later for the outline that the altered one has
    // to match.
    std::vector<Space> spaces = ordinarySpaces;
    for (Space& space : spaces) {
        space.spaceName = hostile(space.spaceName);
        space.permission = hostile(space.permission);
    }
    // Unit and project keep their types, so that they take the same path in both runs. The altered
    // type has line breaks and bars but no slash, and the space must still get its row; a slash
    // would leave it out, as with "pro/ject" in the golden test.
    spaces.back().spaceType = hostile("squad");
    std::vector<ContentTypeDefinition> types = fullTypes();
    const std::vector<ContentTypeDefinition> ordinaryTypes = types;
    for (ContentTypeDefinition& type : types) {
        type.typeKey = hostile(type.typeKey);
        type.typeCode = hostile(type.typeCode);
        type.displayName = hostile(type.displayName);
    }
    std::vector<CapabilityDefinition> capabilities = fullCapabilities();
    for (CapabilityDefinition& capability : capabilities) {
        capability.displayName = hostile(capability.displayName);
        if (capability.slug != "core")
            capability.slug = hostile(capability.slug);
        if (capability.description)
            capability.description = hostile(*capability.description);
    }
    std::vector<TeamMember> team = fullTeam();
    for (TeamMember& mate : team) {
        mate.username = hostile(mate.username);
        if (mate.displayName)
            mate.displayName = hostile(*mate.displayName);
        if (mate.role != "admin")
            mate.role = hostile(mate.role);
        for (TeamMemberSpace& space : mate.spaces) {
            space.spaceName = hostile(space.spaceName);
            space.spaceType = hostile(space.spaceType);
        }
    }
    // The step stands inside the quoted banner, where a break would end the quote and start a line
    // of its own. Status and counts equal those of the ordinary run, so both show the same banner
    // lines.
    OnboardingInfo steps = onboarding("in_progress", 2, 5, 0, hostile("connect-tools"));

    TempDir ordinaryDir;
    writeFullSyncErrors(ordinaryDir.path());
    const std::string ordinary =
        ConcreteAgentsGenerator(ordinaryDir.path())
            .buildRootAgentsContent(
                org("Nova"), alice(), ordinarySpaces, ordinaryTypes, fullCapabilities(),
                onboarding("in_progress", 2, 5, 0, "connect-tools"), fullTeam());
    TempDir hostileDir;
    // A refused file whose name and error hold line breaks and a heading.
    writeFile(hostileDir.path() / "units/x/content/tasks/open/T-1\n# Named |.md",
              "---\n_sync_error: \"bad\\n# Error\\r\\n| a | b |\\u2028- x\"\n---\n");
    // The second marked file keeps the list as long as in the ordinary folder, which also holds
    // two. In a double-quoted YAML value "\v" is the escape for a vertical tab, another break that
    // must not reach the guide.
    writeFile(hostileDir.path() / "units/x/content/tasks/open/T-2.md",
              "---\n_sync_error: \"#\\v## Two\"\n---\n");
    const std::string root = ConcreteAgentsGenerator(hostileDir.path())
                                 .buildRootAgentsContent(hostileOrg(org("Nova")), member, spaces,
                                                         types, capabilities, steps, team);
    // The wording differs everywhere, the shape must not: a break let through would add an entry,
    // and an unescaped bar in a table would raise the number of cells.
    EXPECT_EQ(outline(root), outline(ordinary)) << root;
    // In a heading the breaks are replaced but the bars stay as they are, since they mean nothing
    // there. In the table row checked next the bars are escaped.
    EXPECT_THAT(root, HasSubstr("\n# # Acme Labs |x| # Injected | a | b | ## Two - item > quote "
                                "### Three | c | # — Tessaline Workspace\n"));
    EXPECT_THAT(root, HasSubstr("| # Platform Team \\|x\\| # Injected \\| a \\| b \\| ## Two"));
    // The file name itself holds a line break, shown as a space. The listed path is therefore
    // meant for reading and is not in this case the exact name on disk.
    EXPECT_THAT(root, HasSubstr("- `units/x/content/tasks/open/T-1 # Named |.md`: bad # Error"));

    for (std::size_t i = 0; i < spaces.size(); ++i) {
        // The rule carries the altered type key, because keys are compared exactly. With the plain
        // "task" it would not match the altered type, and the altered minimum would not reach the
        // text.
        std::vector<ContentTypePermission> permissions{{.spaceType = "unit",
                                                        .spaceId = spaces[i].spaceId,
                                                        .typeKey = types[0].typeKey,
                                                        .minWrite = hostile("owner")}};
        std::vector<ContentTypePermission> ordinaryPermissions{{.spaceType = "unit",
                                                                .spaceId = spaces[i].spaceId,
                                                                .typeKey = "task",
                                                                .minWrite = "owner"}};
        // Type keys outside the placement table, so both trees draw the same branches.
        std::vector<ContentTypeDefinition> unplaced = ordinaryTypes;
        for (ContentTypeDefinition& type : unplaced)
            type.typeKey += "-custom";
        const std::string space =
            ConcreteAgentsGenerator::buildSpaceAgentsContent(spaces[i], types, permissions);
        EXPECT_EQ(outline(space), outline(ConcreteAgentsGenerator::buildSpaceAgentsContent(
                                      ordinarySpaces[i], unplaced, ordinaryPermissions)))
            << space;
    }
}

// What the shell reads from the store gives the same root text.
TEST(AgentsTexts, RootTextFromStoredSnapshot) {
    testsupport::StoreFixture fixture;
    SyncStateResponse snapshot{
        .mode = "full", .latestSeq = 7, .hasMore = false, .needsFullSync = false};
    snapshot.org = org();
    snapshot.member = alice();
    snapshot.spaces = fullSpaces();
    snapshot.registry =
        RegistryData{.contentTypes = fullTypes(), .capabilities = fullCapabilities()};
    snapshot.onboarding = onboarding("in_progress", 2, 5, 0, "connect-tools");
    // The snapshot has to be applied before the fetches below, which read their values back from
    // the store. The team is not part of it and goes to the generator directly.
    fixture.store.applyFullSync(snapshot, kOrgId);

    LocalStoreProtocol& store = fixture.store;
    std::optional<OrgMember> member = store.fetchCurrentMember(kOrgId, alice().userId);
    // Stops the test here, since the member is dereferenced below. Its id is also the key of the
    // onboarding state, so it has to be fetched before that.
    ASSERT_TRUE(member);
    std::vector<Space> spaces = store.fetchSpaces(kOrgId);
    std::vector<ContentTypeDefinition> types = store.fetchContentTypes();
    std::vector<CapabilityDefinition> capabilities = store.fetchCapabilities();
    std::optional<OnboardingInfo> onboarding = store.fetchOnboardingState(member->id);
    TempDir dir;
    writeFullSyncErrors(dir.path());
    ConcreteAgentsGenerator generator(dir.path());
    generator.generateRootAgents(org(), *member, spaces, types, capabilities, onboarding,
                                 fullTeam());
    // The store keeps an absent sort order as 0; everything else reads back
    // as it was given, the member's title and own row included.
    std::string expected = goldenText("root-full.md");
    // Insists that the golden text holds the passage. The assertion leaves only this lambda, so
    // after a failure the expected text stays unchanged and the comparison at the end still runs.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::size_t at = expected.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        expected.replace(at, from.size(), to);
    };
    // Start has no sort order and comes back from the store as 0, ahead of review with 1 and
    // standup with 5. Directly from fullCapabilities() it is absent and stands last.
    replace("| /review | Weekly review |\n| /standup | Daily standup |\n| /start | Start |\n",
            "| /start | Start |\n| /review | Weekly review |\n| /standup | Daily standup |\n");
    EXPECT_EQ(readFile(dir / "AGENTS.md"), expected);
}

// ---- files ----

struct FileStamp {
    // The two fields catch both ways of writing a file: replacing it by a rename gives it another
    // inode, writing into it changes its modification time.
    ino_t inode;
    timespec modified;
    // Written out by hand because timespec is a C struct without an equality operator, so the
    // comparison cannot be defaulted.
    bool operator==(const FileStamp& other) const {
        return inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

FileStamp stamp(const fs::path& path) {
    // lstat looks at a link itself and not at its target. The struct starts zeroed, so after a
    // reported failure the stamp is zero and not random.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return {info.st_ino, info.st_mtim};
}

// Runs the shell's three calls in its order and gathers what they wrote.
std::vector<std::string> regenerate(ConcreteAgentsGenerator& generator,
                                    const std::vector<CapabilityDefinition>& capabilities,
                                    const std::vector<Space>& spaces) {
    std::vector<std::string> written;
    // A refusal fails the test, so this helper suits only input with usable names. The paths are
    // gathered in the order of the calls: root guide, capability files, then the space guides in
    // input order.
    auto add = [&](const AgentsWriteReport& report) {
        EXPECT_TRUE(report.refused.empty());
        written.insert(written.end(), report.written.begin(), report.written.end());
    };
    add(generator.generateRootAgents(org(), alice(), spaces, fullTypes(), capabilities,
                                     std::nullopt, {}));
    add(generator.writeCapabilityFiles(capabilities, spaces));
    for (const auto& space : spaces) {
        add(generator.generateSpaceAgents(space, fullTypes(), {}));
    }
    return written;
}

TEST(AgentsFiles, WritesEachTextOnceAndAgainOnlyWhenItChanges) {
    TempDir dir;
    const fs::path& root = dir.path();
    ConcreteAgentsGenerator generator(root);
    auto spaces = fullSpaces();
    auto capabilities = fullCapabilities();
    auto review = capability("workflow", "review", "Review");
    // The same type and slug as the organisation-wide review, but in a space. Both files must be
    // written, so the two may not share one remembered text.
    review.spaceId = kPlatformTeamId.upper();
    capabilities.push_back(review);

    // Eleven files: the root guide, seven organisation-wide capabilities in input order, the one
    // of the unit, and two space guides. The capability of the space comes after the others
    // because of its place, not because it is last in the list.
    EXPECT_THAT(
        regenerate(generator, capabilities, spaces),
        ElementsAre((root / "AGENTS.md").string(),
                    (root / "_capabilities/workflows/standup.md").string(),
                    (root / "_capabilities/workflows/start.md").string(),
                    (root / "_capabilities/workflows/review.md").string(),
                    (root / "_capabilities/workflows/retired.md").string(),
                    (root / "_capabilities/agents/core.md").string(),
                    (root / "_capabilities/agents/onboarder.md").string(),
                    (root / "_capabilities/tools/web-search.md").string(),
                    (root / "units/platform-team/capabilities/workflows/review.md").string(),
                    (root / "units/platform-team/AGENTS.md").string(),
                    (root / "projects/q2-launch/AGENTS.md").string()));
    // Folders are stamped along with the files. Creating, renaming or removing an entry changes
    // its folder's modification time, so even a temporary file that is gone again would show.
    std::map<fs::path, FileStamp> before;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        before[entry.path()] = stamp(entry.path());
    }

    EXPECT_THAT(regenerate(generator, capabilities, spaces), ::testing::IsEmpty());
    std::map<fs::path, FileStamp> after;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        after[entry.path()] = stamp(entry.path());
    }
    EXPECT_EQ(before, after);

    // A changed text is written again, and only that one.
    spaces[1].permission = "write";
    EXPECT_THAT(regenerate(generator, capabilities, spaces),
                ElementsAre((root / "AGENTS.md").string(),
                            (root / "projects/q2-launch/AGENTS.md").string()));
    EXPECT_THAT(readFile(root / "projects/q2-launch/AGENTS.md"),
                HasSubstr("You can create and edit content."));
}

TEST(AgentsFiles, DeletedFileComesBackOnlyFromNewGeneratorOrChangedText) {
    TempDir dir;
    ConcreteAgentsGenerator generator(dir.path());
    regenerate(generator, fullCapabilities(), fullSpaces());
    fs::remove(dir / "AGENTS.md");
    fs::remove_all(dir / "_capabilities");

    // The remembered texts decide, not the disk: they are unchanged, so the missing files are
    // neither noticed nor written.
    EXPECT_THAT(regenerate(generator, fullCapabilities(), fullSpaces()), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(dir / "AGENTS.md"));
    // Unchanged capabilities still get their folders, not their files.
    EXPECT_TRUE(fs::is_directory(dir / "_capabilities/workflows"));
    EXPECT_TRUE(fs::is_directory(dir / "_capabilities/tools"));
    EXPECT_FALSE(fs::exists(dir / "_capabilities/workflows/standup.md"));

    // A new generator on the same folder starts without remembered texts and so writes everything,
    // the deleted files included.
    ConcreteAgentsGenerator fresh(dir.path());
    regenerate(fresh, fullCapabilities(), fullSpaces());
    EXPECT_TRUE(fs::exists(dir / "AGENTS.md"));
    EXPECT_TRUE(fs::exists(dir / "_capabilities/workflows/standup.md"));
}

TEST(AgentsFiles, CapabilityFilesTextAndPlace) {
    TempDir dir;
    ConcreteAgentsGenerator generator(dir.path());
    auto spaces = fullSpaces();
    // The file's text is the definition if there is one, else the description, else the display
    // name. The three agents each cover one step of this, and the last one is inactive and still
    // written.
    auto defined = capability("agent", "defined", "Defined");
    defined.definition = "definition text";
    defined.description = "description text";
    auto described = capability("agent", "described", "Described");
    described.description = "description text";
    auto named = capability("agent", "named", "Only A Name");
    named.isActive = false;
    auto inUnit = capability("command", "deploy", "Deploy in unit");
    inUnit.spaceId = kPlatformTeamId.lower();  // the space's id in the other letter case
    auto inProject = capability("command", "deploy", "Deploy in project");
    inProject.spaceId = kQ2LaunchId.upper();
    // An id that no listed space has and a text that is no id are treated alike: the capability is
    // passed over, which is not a refusal. Of the seven given, five are written and none is
    // refused.
    auto elsewhere = capability("command", "elsewhere", "Elsewhere");
    elsewhere.spaceId = uuid(404).upper();
    auto notAnId = capability("command", "broken", "Broken");
    notAnId.spaceId = "not-a-space";

    AgentsWriteReport report = generator.writeCapabilityFiles(
        {inUnit, defined, described, named, inProject, elsewhere, notAnId}, spaces);
    EXPECT_TRUE(report.refused.empty());
    EXPECT_EQ(report.written.size(), 5u);
    EXPECT_EQ(readFile(dir / "_capabilities/agents/defined.md"), "definition text");
    EXPECT_EQ(readFile(dir / "_capabilities/agents/described.md"), "description text");
    EXPECT_EQ(readFile(dir / "_capabilities/agents/named.md"), "Only A Name");
    EXPECT_EQ(readFile(dir / "units/platform-team/capabilities/commands/deploy.md"),
              "Deploy in unit");
    EXPECT_EQ(readFile(dir / "projects/q2-launch/capabilities/commands/deploy.md"),
              "Deploy in project");
    // The two passed over must not end up among the organisation-wide ones for want of a space.
    // Since no organisation-wide command was given, not even their folder appears.
    EXPECT_FALSE(fs::exists(dir / "_capabilities/commands"));
}

TEST(AgentsFiles, FailedWriteIsThrownAndRetriedLater) {
    TempDir dir;
    // The root folder is a precondition, not something the generator makes. The write fails, and
    // the folder must still be missing afterwards.
    ConcreteAgentsGenerator missingRoot(dir / "missing");
    EXPECT_THROW(missingRoot.generateRootAgents(org(), alice(), {}, {}, {}, std::nullopt, {}),
                 fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir / "missing"));

    ConcreteAgentsGenerator generator(dir.path());
    auto first = capability("workflow", "first", "First");
    auto blocked = capability("workflow", "blocked", "Blocked");
    auto last = capability("workflow", "last", "Last");
    writeFile(dir / "_capabilities/workflows/blocked.md/in-the-way", "x");  // a folder at the file
    // The exception ends the run at the second capability: the first file stays on disk, the third
    // is not reached. The report of this call is lost with it, so what was written has to be
    // checked on disk.
    EXPECT_THROW(generator.writeCapabilityFiles({first, blocked, last}, {}), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(dir / "_capabilities/workflows/first.md"));
    EXPECT_FALSE(fs::exists(dir / "_capabilities/workflows/last.md"));

    // The failed text was not remembered as written: the next run writes it.
    fs::remove_all(dir / "_capabilities/workflows/blocked.md");
    // "first" is missing from this report although the earlier call threw: its text was remembered
    // as soon as it was written, and remains so.
    AgentsWriteReport report = generator.writeCapabilityFiles({first, blocked, last}, {});
    EXPECT_THAT(report.written, ElementsAre((dir / "_capabilities/workflows/blocked.md").string(),
                                            (dir / "_capabilities/workflows/last.md").string()));
}

// Everything below and beside the root, path to content (links as their target text).
std::map<std::string, std::string> snapshotTree(const fs::path& folder) {
    std::map<std::string, std::string> tree;
    // The recursive iterator does not descend into linked folders by default, so a link appears as
    // one entry and its target's content is not counted as part of the tree.
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        // Links have to be tested first, because is_regular_file follows them: a link to a file
        // would otherwise be recorded by the content of its target.
        if (it->is_symlink()) {
            tree[path.string()] = "-> " + fs::read_symlink(path).string();
        } else if (it->is_regular_file()) {
            tree[path.string()] = readFile(path);
        } else {
            tree[path.string()] = "/";
        }
    }
    return tree;
}

TEST(AgentsFiles, HostileNamesNeverLeaveTheRoot) {
    TempDir dir;
    // The root lies one level below the temporary folder, so that a name such as "../x" that got
    // through would leave something beside it, where the end of the test looks.
    const fs::path root = dir / "org";
    const fs::path sentinel = dir / "sentinel";
    writeFile(sentinel / "keep.md", "keep");
    fs::create_directories(root / "units/linked");
    fs::create_directory_symlink(sentinel, root / "units/linked/capabilities");
    const auto outsideBefore = snapshotTree(sentinel);

    // The last name needs its length given: built from the literal alone, the string would end at
    // the zero byte and be the ordinary name "a".
    const std::string hostile[] = {"..", "../x", "a/b", "", ".", std::string("a\0b", 3)};
    std::vector<CapabilityDefinition> capabilities;
    std::vector<Space> spaces;
    std::set<std::string> refusedCapabilities;
    std::set<std::string> refusedSpaces;
    int n = 0;
    // Each name is tried in three places: as capability type, as slug and as space type. A refused
    // capability is reported as type and slug with a slash between, so the empty name gives
    // "/slug" and "workflow/".
    for (const auto& name : hostile) {
        capabilities.push_back(capability(name, "slug", "bad type"));
        capabilities.push_back(capability("workflow", name, "bad slug"));
        refusedCapabilities.insert(name + "/slug");
        refusedCapabilities.insert("workflow/" + name);
        spaces.push_back(
            makeSpace(name, uuid(100 + n), "Hostile type " + std::to_string(n), "write"));
        refusedSpaces.insert("Hostile type " + std::to_string(n));
        ++n;
    }
    // A name without a letter or digit is no hostile name: the space's folder
    // is named after its id, inside the root.
    for (const char* name : {"🚀🎉", "../..", "---"})
        spaces.push_back(makeSpace("project", uuid(100 + n++), name, "write"));
    // A space of its own with a capability: its folder cannot be formed either.
    auto ofHostileSpace = capability("workflow", "of-hostile-space", "x");
    // The first space has the type "..". Its capability is refused and not passed over, because
    // the space is in the list and merely has no usable folder.
    ofHostileSpace.spaceId = spaces.front().spaceId.upper();
    capabilities.push_back(ofHostileSpace);
    refusedCapabilities.insert("workflow/of-hostile-space");
    // A good space whose capabilities folder is a link to outside the root.
    spaces.push_back(makeSpace("unit", uuid(300), "Linked", "write"));
    // The unit's own folder is usable, so its guide is written; only the capabilities folder
    // inside it leads out of the root, and only the capability is refused.
    auto throughLink = capability("workflow", "through-link", "x");
    throughLink.spaceId = uuid(300).upper();
    capabilities.push_back(throughLink);
    refusedCapabilities.insert("workflow/through-link");
    spaces.push_back(makeSpace("unit", uuid(301), "Good Unit", "write"));
    capabilities.push_back(capability("workflow", "good", "good"));

    ConcreteAgentsGenerator generator(root);
    AgentsWriteReport rootReport =
        generator.generateRootAgents(org(), alice(), spaces, {}, capabilities, std::nullopt, {});
    EXPECT_THAT(rootReport.written, ElementsAre((root / "AGENTS.md").string()));
    std::string rootText = readFile(root / "AGENTS.md");
    EXPECT_THAT(rootText, HasSubstr("| Good Unit | unit | write | units/good-unit/ |"));
    // The capability list of the root guide is drawn up from the names of the spaces. It mentions
    // this folder although the file meant for it is refused.
    EXPECT_THAT(rootText, HasSubstr("- **Linked**: units/linked/capabilities/"));
    for (const auto& name : refusedSpaces) {
        EXPECT_THAT(rootText, Not(HasSubstr("| " + name + " |")));
        EXPECT_THAT(rootText, Not(HasSubstr("- **" + name + "**")));
    }

    AgentsWriteReport capabilityReport = generator.writeCapabilityFiles(capabilities, spaces);
    EXPECT_THAT(capabilityReport.written,
                ElementsAre((root / "_capabilities/workflows/good.md").string()));
    // Gathered as a set, so the order of the refusals is left open. One refused capability does
    // not stop the others: the good one at the end of the list is written.
    std::set<std::string> refused;
    for (const auto& refusal : capabilityReport.refused) {
        EXPECT_EQ(refusal.kind, "capability");
        EXPECT_FALSE(refusal.reason.empty());
        refused.insert(refusal.name);
    }
    EXPECT_EQ(refused, refusedCapabilities);

    refused.clear();
    for (const auto& space : spaces) {
        AgentsWriteReport report;
        ASSERT_NO_THROW(report = generator.generateSpaceAgents(space, {}, {})) << space.spaceName;
        for (const auto& refusal : report.refused) {
            EXPECT_EQ(refusal.kind, "space");
            refused.insert(refusal.name);
        }
        // A guide is either written or refused. The two sides are equal just when one of the lists
        // is empty and the other is not.
        EXPECT_EQ(report.written.empty(), !report.refused.empty()) << space.spaceName;
    }
    EXPECT_EQ(refused, refusedSpaces);
    EXPECT_TRUE(fs::exists(root / "units/good-unit/AGENTS.md"));
    EXPECT_TRUE(fs::exists(root / "units/linked/AGENTS.md"));

    // Compared by content and not only by name, which also shows a file outside the root that was
    // overwritten. The listing below covers new entries beside the root.
    EXPECT_EQ(snapshotTree(sentinel), outsideBefore);
    std::set<std::string> besideRoot;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        besideRoot.insert(entry.path().filename().string());
    }
    EXPECT_EQ(besideRoot, (std::set<std::string>{"org", "sentinel"}));
}

// ---- sync errors ----

TEST(AgentsSyncErrors, ScanFindsMarkedFilesOnly) {
    TempDir dir;
    const fs::path& root = dir.path();
    const std::string marker = "---\n_sync_error: \"refused\"\n---\n";
    // Spaces and a tab before the key and spaces around the value are dropped; the quotes are not
    // part of the result.
    writeFile(root / "a/indented.md",
              "---\nid: 1\n  \t_sync_error:   \"quoted value\"  \n---\nbody\n");
    writeFile(root / "a/escaped.md",
              "---\n_sync_error: \"Type \\\"x\\\" in C:\\\\dir \\u00e9 # not a comment\"\n---\n");
    writeFile(root / "a/plain.md", "---\n_sync_error: Invalid type: banana\n---\n");
    writeFile(root / "a/crlf.md", "---\r\n_sync_error: \"crlf\"\r\n---\r\n");
    writeFile(root / "a/two.md", "---\n_sync_error: \"first\"\n_sync_error: \"second\"\n---\n");
    // The marker begins at byte 2,111: 4 for the opening line, 6 for "body: ", 2,100 for the
    // filler and 1 for the break. That is beyond the 2,048 bytes looked at, so the file is not
    // reported.
    writeFile(root / "a/late.md", "---\nbody: " + std::string(2100, 'x') + "\n" + marker);
    // A three-byte character straddles the 2,048-byte cut.
    std::string straddling = "---\n_sync_error: \"across the cut\"\n---\n";
    // Filled up to 2,047 bytes, so one byte of the euro sign falls inside the scanned part and two
    // outside. The cut character must not make the whole file count as invalid.
    straddling += std::string(2047 - straddling.size(), 'x') + "€ and more";
    writeFile(root / "b/straddling.md", straddling);
    // The byte 0xff does not occur in UTF-8. The file is left out although its marker is readable;
    // the filler behind it keeps the byte away from the cut, where an incomplete character is
    // forgiven.
    std::string invalid = marker + "\xff";
    writeFile(root / "b/invalid.md", invalid + std::string(3000, 'x'));
    writeFile(root / "b/not-markdown.txt", marker);
    writeFile(root / "b/AGENTS.md", marker);
    writeFile(root / "AGENTS.md", marker);
    writeFile(root / ".quarantine/q.md", marker);
    writeFile(root / "b/.hidden.md", marker);
    TempDir outside;
    writeFile(outside / "o.md", marker);
    fs::create_directory_symlink(outside.path(), root / "linked");
    fs::create_symlink(outside / "o.md", root / "b/link.md");
    // Opening a FIFO for reading normally waits for a writer, and there is none here. The scan has
    // to look at the kind of entry before it opens it, or this test would hang.
    ASSERT_EQ(::mkfifo((root / "b/fifo.md").c_str(), 0600), 0);

    ConcreteAgentsGenerator generator(root);
    EXPECT_THAT(
        generator.scanSyncErrors(),
        ElementsAre(SyncErrorFile{"a/crlf.md", "crlf"},
                    SyncErrorFile{"a/escaped.md", "Type \"x\" in C:\\dir é # not a comment"},
                    SyncErrorFile{"a/indented.md", "quoted value"},
                    SyncErrorFile{"a/plain.md", "Invalid type: banana"},
                    SyncErrorFile{"a/two.md", "first"},
                    SyncErrorFile{"b/straddling.md", "across the cut"}));

    // A missing folder gives an empty list and no exception, unlike generateRootAgents, which
    // throws for it.
    ConcreteAgentsGenerator noFolder(dir / "missing");
    EXPECT_TRUE(noFolder.scanSyncErrors().empty());
}

// ---- the watcher sees none of the generator's writes ----

// Records the inotify events of a folder tree, following folders as they are
// created. Events are read when drain() is called: inotify queues them when
// the file system changes, so a drain sees exactly what happened before it.
class InotifyRecorder {
  public:
    explicit InotifyRecorder(const fs::path& root)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        // The folders already there are watched on construction, so a recorder has to exist before
        // the writes it is to observe.
        watchTree(root);
    }
    ~InotifyRecorder() { ::close(fd_); }

    struct Event {
        std::string path;
        std::uint32_t mask;
    };

    // The file events (not folders, not hidden temporary files) since the last drain.
    std::vector<Event> drain() {
        std::vector<Event> events;
        // The buffer is aligned because its bytes are read in place as inotify_event records. A
        // read returns whole records, as many as fit.
        alignas(inotify_event) char buffer[64 * 1024];
        while (true) {
            ssize_t got = ::read(fd_, buffer, sizeof buffer);
            // The descriptor does not block, so an empty queue makes read return -1 and ends the
            // drain.
            if (got <= 0) {
                return events;
            }
            for (char* at = buffer; at < buffer + got;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                // The length covers the name with its padding, so this lands on the next record.
                // It has to be done before the checks below, which may skip the rest of the loop.
                at += sizeof(inotify_event) + event->len;
                // A record without a name concerns the watched folder itself.
                if (event->len == 0 || event->name[0] == '.') {
                    continue;
                }
                fs::path path = folders_[event->wd] / event->name;
                if (event->mask & IN_ISDIR) {
                    if (event->mask & IN_CREATE) {
                        // A new folder is watched from the drain that reads its creation. The walk
                        // also takes in subfolders that were made in the meantime.
                        watchTree(path);
                    }
                    continue;
                }
                events.push_back({path.string(), event->mask});
            }
        }
    }

  private:
    void watchTree(const fs::path& folder) {
        // For a folder that is already watched inotify returns the same descriptor, so a second
        // walk merely stores the path again. IN_ONLYDIR makes the call fail for anything that is
        // not a folder.
        int wd = ::inotify_add_watch(fd_, folder.c_str(),
                                     IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO |
                                         IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_ONLYDIR);
        EXPECT_GE(wd, 0) << folder;
        folders_[wd] = folder;
        for (const auto& entry : fs::directory_iterator(folder)) {
            // Linked folders are left out, so the walk stays in the tree and cannot run in
            // circles.
            if (entry.is_directory() && !entry.is_symlink()) {
                watchTree(entry.path());
            }
        }
    }

    int fd_;
    // Watch descriptor to folder path. An event carries only the descriptor and the entry's own
    // name, so the full path is put together from both.
    std::map<int, fs::path> folders_;
};

TEST(AgentsSuppression, EveryWriteIsSuppressedUntilTwoSecondsAfterIt) {
    TempDir dir;
    const fs::path& root = dir.path();
    auto clock =
        std::make_shared<platform::ManualClock>(testsupport::instant("2026-01-01T00:00:00Z"));
    auto scheduler = std::make_shared<platform::ManualScheduler>(clock);
    // Started before the generator exists, so that its first write is already observed.
    InotifyRecorder recorder(root);

    // The closures below hold these by reference, so they are declared before the generators that
    // call them and outlive them.
    std::set<std::string> suppressed;
    std::vector<std::string> suppressCalls;
    std::vector<std::string> releases;
    std::vector<std::string> unsuppressedEvents;
    // Events queued before a call happened before it: judge them by the
    // suppressions in force until then.
    auto judge = [&] {
        for (const auto& event : recorder.drain()) {
            if (!suppressed.contains(event.path)) {
                unsuppressedEvents.push_back(event.path);
            }
        }
    };
    AgentsPathSuppression suppression{
        .suppressPath =
            [&](const std::string& path) {
                // Judged before the path is added: an event already queued belongs to the time
                // when it was not yet suppressed, and adding the path first would hide a write
                // made too early.
                judge();
                suppressed.insert(path);
                suppressCalls.push_back(path);
            },
        .unsuppressPath =
            [&](const std::string& path) {
                // Judged before the path is removed, so events from the time of the suppression
                // are not counted against it.
                judge();
                suppressed.erase(path);
                releases.push_back(path);
            },
        .scheduler = scheduler,
    };
    ConcreteAgentsGenerator generator(root, suppression);
    auto capabilities = fullCapabilities();
    auto inSpace = capability("workflow", "review", "Review");
    inSpace.spaceId = kQ2LaunchId.upper();
    capabilities.push_back(inSpace);

    std::vector<std::string> written = regenerate(generator, capabilities, fullSpaces());
    // The events of the last write have no later call that would judge them, so they are judged
    // here, while all paths are still suppressed.
    judge();
    // The root guide, eight capability files and two space guides. The suppress calls must name
    // the same paths in the same order, one for each file.
    EXPECT_EQ(written.size(), 11u);
    EXPECT_EQ(suppressCalls, written);
    // front() is evaluated only when the expectation fails, and then the list has an entry.
    EXPECT_TRUE(unsuppressedEvents.empty()) << unsuppressedEvents.front();

    // The clock stood still during the writes, so all releases fall due together: none after 1,999
    // ms, all at 2,000, the default delay.
    scheduler->advance(std::chrono::milliseconds(1999));
    EXPECT_TRUE(releases.empty());
    scheduler->advance(std::chrono::milliseconds(1));
    // Compared as sets, because the order among releases due at the same moment is of no concern.
    EXPECT_EQ(std::set<std::string>(releases.begin(), releases.end()),
              std::set<std::string>(written.begin(), written.end()));
    EXPECT_TRUE(suppressed.empty());

    // An unchanged run touches nothing and announces nothing.
    suppressCalls.clear();
    EXPECT_TRUE(regenerate(generator, capabilities, fullSpaces()).empty());
    EXPECT_TRUE(recorder.drain().empty());
    EXPECT_TRUE(suppressCalls.empty());
    // With nothing written there is nothing to release, so no task may be left waiting in the
    // scheduler.
    EXPECT_EQ(scheduler->pendingCount(), 0u);

    // A write that fails is released all the same.
    ConcreteAgentsGenerator failing(dir / "missing", suppression);
    EXPECT_THROW(failing.generateRootAgents(org(), alice(), {}, {}, {}, std::nullopt, {}),
                 fs::filesystem_error);
    // The path was suppressed before the write failed, so it needs its release as well; otherwise
    // the member's later edits to that path would stay unnoticed.
    EXPECT_EQ(suppressCalls, std::vector<std::string>{(dir / "missing/AGENTS.md").string()});
    releases.clear();
    scheduler->advance(std::chrono::seconds(2));
    EXPECT_EQ(releases, suppressCalls);
}

}  // namespace
}  // namespace tessaline::core
