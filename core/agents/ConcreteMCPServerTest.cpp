/*
 * Calls the server's tools and resources directly, with no transport in between, on temporary
 * workspaces laid out on disk. Each test first builds its folders and files, and a store where it
 * needs one, then makes the server and checks the answer texts. The first two tests cover what
 * must stay unread: whatever lies behind a link, and files over the size bound. The last two run
 * the workspace manager and the local store first and check that create_content writes into the
 * folder they settled on for each space.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "core/agents/ConcreteMCPServer.h"
#include "core/store/SQLiteLocalStore.h"
#include "core/workspace/ConcreteWorkspaceManager.h"
#include "core/workspace/ItemFiles.h"
#include "core/workspace/MarkdownSerializer.h"
#include "testing/main/TempDir.h"
#include "testing/support/Builders.h"

namespace tessaline::core {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

constexpr const char* kInsideSpaceId = "6f9619ff-8b86-4d11-b42d-00c04fc964ff";
constexpr const char* kOutsideSpaceId = "0b7e3c52-5a1d-4c8e-9f6a-3d2e1f0a9b8c";
// Relative to the outside folder. The folder name, the file name and the item's body all hold
// "outside-secret", so a leaked path or text can be recognised by that one word.
const std::string kOutsideItem =
    "projects/outside-secret/content/tasks/open/TSK-9-outside-secret.md";

// A snapshot keyed by path relative to the folder, so comparing two of them shows whether a file
// was added, removed or changed. Empty folders leave no trace in it.
std::map<std::string, std::string> regularFiles(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).string()] = readFile(entry.path());
    }
    return files;
}

// No tool or resource lists, reads or names anything that is reached through a
// link, wherever the link lies in the workspace: what lies outside stays unseen,
// and the answers name no path outside the workspace.
TEST(MCPServerLinks, NothingIsReachedThroughALinkAtAnyLevel) {
    struct Case {
        std::string link;    // below the workspace root
        std::string target;  // below the folder outside
    };
    const std::string space = "org/projects/inside-space/content/tasks/";
    // Each case puts one link at a different place: a whole organisation, a kind folder, a space,
    // its content folder, a type or status folder, a single item, and the guide in both its
    // places. With {"org/units", "projects"}, root/org/units leads to outside/projects, so
    // outside-secret would look like a unit of org.
    const Case cases[] = {
        {"outside-org", ""},
        {"projects", "projects"},
        {"org/units", "projects"},
        {"org/projects/outside-secret", "projects/outside-secret"},
        {"units/linked-content/content", "projects/outside-secret/content"},
        {"org/projects/inside-space/content/goals", "projects/outside-secret/content/tasks"},
        {space + "done", "projects/outside-secret/content/tasks/open"},
        {space + "open/TSK-9-outside-secret.md", kOutsideItem},
        {"org/AGENTS.md", "AGENTS.md"},
        {"AGENTS.md", "AGENTS.md"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        TempDir root;
        TempDir outside("tessaline-outside");
        // The workspace holds one real item in each case, so an answer that finds nothing at all
        // fails too.
        writeFile(root / (space + "open/TSK-1-inside.md"),
                  std::string("---\nid: inside-item\nspace_id: ") + kInsideSpaceId + "\n---\n");
        writeFile(outside / kOutsideItem, std::string("---\nid: outside-item\nspace_id: ") +
                                              kOutsideSpaceId + "\n---\noutside-secret\n");
        writeFile(outside / "AGENTS.md", "# outside-secret\n");
        const std::map<std::string, std::string> outsideBefore = regularFiles(outside.path());
        // A link such as units/linked-content/content needs its parent folders first; where they
        // exist already, this changes nothing.
        fs::create_directories((root / c.link).parent_path());
        // The target is the first argument and the link the second. The outside folder is filled
        // by now, so no link dangles: a dangling one would prove nothing.
        fs::create_symlink(outside.path() / c.target, root / c.link);

        ConcreteMCPServer server(root.path(), nullptr);
        auto tool = [&](const std::string& name, Json arguments) {
            return server.handleToolCall(name, arguments);
        };
        std::vector<std::string> answers;
        // Compares the answer at once and also keeps it for the leak check at the end of the case.
        auto expectAnswer = [&](const std::string& answer, const std::string& expected) {
            answers.push_back(answer);
            EXPECT_EQ(answer, expected);
        };
        // In the units/linked-content/content case the space folder itself is real and only its
        // content folder is a link. The space is therefore listed, while its items must still stay
        // unseen.
        expectAnswer(tool("list_spaces", Json::object()).text,
                     c.link == "units/linked-content/content"
                         ? "Spaces:\n- units/linked-content\n- projects/inside-space"
                         : "Spaces:\n- projects/inside-space");
        answers.push_back(server.readResource("workspace://spaces").text);
        EXPECT_THAT(answers.back(), HasSubstr("\"name\": \"inside-space\"}"));
        // Both items hold space_id in their front matter, so reaching the outside one would give 2
        // results.
        answers.push_back(tool("search", {{"query", "space_id"}}).text);
        EXPECT_THAT(answers.back(), HasSubstr("Found 1 results:\n\n1. TSK-1-inside.md\n"));
        expectAnswer(tool("list_content", Json::object()).text,
                     "Content items (1):\n- TSK-1-inside.md");
        // The three tools get the same arguments; the title matters to update_content alone. An id
        // that exists only outside must be answered like one that exists nowhere.
        for (const char* edit : {"get_content", "update_content", "archive_content"}) {
            expectAnswer(tool(edit, {{"content_id", "outside-item"}, {"title", "x"}}).text,
                         "Content item not found: outside-item");
        }
        expectAnswer(server.readResource("workspace://content/outside-item").text,
                     "Content not found: outside-item");
        // A linked guide gets the same answer as no guide, which is what the cases without
        // AGENTS.md have.
        expectAnswer(server.readResource("workspace://agents.md").text,
                     "AGENTS.md not yet generated.");
        // This space id stands only in the outside item, so following a link while looking for the
        // space could make the new file land outside.
        ToolResult created = tool("create_content", {{"space_id", kOutsideSpaceId},
                                                     {"type_key", "task"},
                                                     {"title", "Escape"},
                                                     {"status", "open"}});
        EXPECT_TRUE(created.isError);
        expectAnswer(created.text, std::string("Space not found: ") + kOutsideSpaceId);

        // Comes after the calls above so that it covers all the answers collected. The space id
        // may be repeated, since the caller sent it; the outside names and path may not.
        for (const std::string& answer : answers) {
            EXPECT_THAT(answer, Not(HasSubstr("outside-secret")));
            EXPECT_THAT(answer, Not(HasSubstr(outside.path().string())));
        }
        // The create, update and archive tools have run by now, so an equal snapshot shows that
        // none of them wrote through the link.
        EXPECT_EQ(regularFiles(outside.path()), outsideBefore);
        // The workspace's own item is still served.
        EXPECT_FALSE(tool("get_content", {{"content_id", "inside-item"}}).isError);
    }
}

// The guide and an item too large to be read (sparse: no disk used) are
// answered for with the bound, never read whole.
TEST(MCPServerResources, FilesTooLargeToReadAreNamedWithTheBound) {
    TempDir root;
    const fs::path item = root / "org/units/team/content/tasks/open/T-1.md";
    writeFile(item, "---\nid: big\n---\n");
    // One byte over the bound, the smallest size that is refused. The front matter stays at the
    // start and zero bytes fill the rest, so the item can still be found by its id.
    ASSERT_EQ(::truncate(item.c_str(), off_t{kMaxItemFileBytes} + 1), 0);
    writeFile(root / "org/AGENTS.md", "# guide\n");
    // This is 40 GiB. The cast comes before the shift because the value does not fit an int.
    ASSERT_EQ(::truncate((root / "org/AGENTS.md").c_str(), off_t{40} << 30), 0);

    ConcreteMCPServer server(root.path(), nullptr);
    EXPECT_EQ(server.readResource("workspace://agents.md").text,
              "AGENTS.md holds more than the 4 MiB a workspace file may hold: it is not read.");
    EXPECT_EQ(server.readResource("workspace://content/big").text,
              "Content item big is in " + item.string() +
                  ", which holds more than the 4 MiB an item file may hold: it is not read.");
}

// A new item goes to the folder the sync gave its space: also for a name
// without a letter or digit, and for the second of two names that give one
// folder, while the first keeps the folder that holds its items.
TEST(MCPServerSpaces, NewItemsGoWhereTheSyncPutTheirSpace) {
    using testsupport::uuid;
    TempDir root;
    auto space = [](const char* id, std::string name) {
        return Space{.spaceType = "unit",
                     .spaceId = uuid(id),
                     .spaceName = std::move(name),
                     .permission = "write"};
    };
    const Space design = space("eeeeeeee-0000-4000-8000-000000000001", "Design");
    // The expected folders below the root. "Design" and "design" both lead to units/design, so the
    // second adds the first eight digits of its id: design-11111111. The rocket leaves nothing to
    // name a folder by, so the space type and the start of the id are used: unit-bbbbbbbb.
    // Design's id sorts after that of "design", so ascending id order does not explain who keeps
    // the plain name.
    const std::pair<Space, std::string> cases[] = {
        {design, "units/design"},
        {space("11111111-0000-4000-8000-000000000002", "design"), "units/design-11111111"},
        {space("bbbbbbbb-0000-4000-8000-000000000003", "🚀"), "units/unit-bbbbbbbb"},
    };
    std::vector<Space> spaces;
    for (const auto& [s, folder] : cases)
        spaces.push_back(s);
    ContentItem held{.id = uuid("0a0a0a0a-0000-4000-8000-000000000004"),
                     .contentId = "TSK-1",
                     .typeKey = "task",
                     .title = "Held"};
    held.spaceType = "unit";
    held.spaceId = design.spaceId;
    // Written before ensureStructure runs, so units/design already holds an item of Design when
    // the spaces get their folders.
    writeFile(WorkspaceFileNaming::fileURL(held, design, root.path()),
              MarkdownSerializer::serialize(held));
    ConcreteWorkspaceManager(root.path()).ensureStructure(spaces);
    auto store = std::make_shared<SQLiteLocalStore>();
    // The spaces are stored without any folder record, unlike in the next test.
    store->replaceSpaces(spaces, uuid("0b0b0b0b-0000-4000-8000-000000000005"));

    ConcreteMCPServer server(root.path(), store);
    for (const auto& [s, folder] : cases) {
        SCOPED_TRACE(s.spaceName);
        ToolResult created =
            server.handleToolCall("create_content", Json{{"space_id", s.spaceId.lower()},
                                                         {"type_key", "task"},
                                                         {"title", "New"},
                                                         {"status", "open"}});
        // Stops the test with the tool's own message, since the path check below means nothing for
        // a failed call.
        ASSERT_FALSE(created.isError) << created.text;
        // The text on both sides pins the folder: without "/content/" after it, units/design would
        // also match units/design-11111111.
        EXPECT_THAT(created.text, HasSubstr(" at " + (root / folder).string() + "/content/"));
    }
}

// The folder the store recorded for a space is its folder, also where the
// disk alone would give it to another: no item lies there yet, and the two
// ids start alike, as those of spaces made together do.
TEST(MCPServerSpaces, NewItemsGoToTheFolderRecordedForTheirSpace) {
    using testsupport::uuid;
    TempDir root;
    auto space = [](const char* id, std::string name, std::string folder) {
        return Space{.spaceType = "unit",
                     .spaceId = uuid(id),
                     .spaceName = std::move(name),
                     .permission = "write",
                     .folder = std::move(folder)};
    };
    // Both ids start with aaaaaaaa, so the name design-aaaaaaaa alone does not tell which of the
    // two spaces it belongs to.
    const std::vector<Space> spaces{
        space("aaaaaaaa-0000-4000-8000-000000000002", "Design", "design-aaaaaaaa"),
        space("aaaaaaaa-0000-4000-8000-000000000001", "design", "design")};
    ConcreteWorkspaceManager(root.path()).ensureStructure(spaces);
    const platform::Uuid org = uuid("0b0b0b0b-0000-4000-8000-000000000005");
    auto store = std::make_shared<SQLiteLocalStore>();
    store->replaceSpaces(spaces, org);
    std::vector<SpaceFolderRecord> records;
    // Both spaces were built with a folder, so the optional can be dereferenced. The record holds
    // the folder's own name, without "units/" before it.
    for (const Space& s : spaces)
        records.push_back({s.spaceType, s.spaceId, s.spaceName, *s.folder});
    store->recordSpaceFolders(records, org);

    ConcreteMCPServer server(root.path(), store);
    for (const Space& s : spaces) {
        SCOPED_TRACE(s.spaceName);
        ToolResult created =
            server.handleToolCall("create_content", Json{{"space_id", s.spaceId.lower()},
                                                         {"type_key", "task"},
                                                         {"title", "New"},
                                                         {"status", "open"}});
        ASSERT_FALSE(created.isError) << created.text;
        // "units" is added here because both spaces are of type unit and the record leaves the
        // kind folder out.
        EXPECT_THAT(created.text,
                    HasSubstr(" at " + (root / "units" / *s.folder).string() + "/content/"));
    }
}

}  // namespace
}  // namespace tessaline::core
