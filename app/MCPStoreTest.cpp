// MCP mode with and without the local store next to the workspace.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/agents/ConcreteMCPServer.h"
#include "core/store/ColumnConversions.h"
#include "core/store/SQLiteLocalStore.h"
#include "platform/sqlite/Connection.h"
#include "platform/time/Clock.h"
#include "testing/support/MCPChildProcess.h"
#include "testing/support/MCPTestWorkspace.h"
#include "testing/time/ManualClock.h"

namespace tessaline::app {
namespace {

using platform::Json;
using namespace testsupport;

class MCPStoreTest : public MCPTestWorkspace {};

// Expected answer for the item whose attachments are queried below. Only the heading depends on
// the argument, which is repeated exactly as the caller spelled it. The second entry pins how
// absent values are shown: size and MIME read "unknown", while the "Last accessed" line is left
// out altogether.
std::string attachmentListing(const std::string& argument) {
    return "Attachments for " + argument +
           ":\n\n"
           "- **plan.pdf** (AAAAAAAA-1111-4222-8333-444444444444)\n"
           "  Status: downloaded\n"
           "  Size: 2048 bytes\n"
           "  MIME: application/pdf\n"
           "  Last accessed: 2025-04-02T08:15:30Z\n"
           "\n"
           "- **notes.txt** (BBBBBBBB-1111-4222-8333-444444444444)\n"
           "  Status: pending\n"
           "  Size: unknown\n"
           "  MIME: unknown\n"
           "\n";
}

// One server process answers the whole sequence, so the order matters: the calls that need the
// attachments table come first, and the table is dropped only after them.
TEST_F(MCPStoreTest, ListAttachmentsTakesAUuidOrAHumanContentId) {
    MCPChildProcess mcp = start();
    mcp.initialize();
    auto expect = [&](const Json& arguments, const std::string& text, bool isError) {
        auto answer = mcp.callTool("list_attachments", arguments);
        EXPECT_EQ(answer.text, text) << arguments.dump();
        EXPECT_EQ(answer.isError, isError) << arguments.dump();
    };
    // The upper-case spelling must find the same rows as the lower-case one, yet the heading has
    // to show the upper-case text, which is why the expected listing is built from `upper` too.
    std::string upper = platform::Uuid::parse(kLoginId)->upper();
    expect({{"content_id", kLoginId}}, attachmentListing(kLoginId), false);
    expect({{"content_id", upper}}, attachmentListing(upper), false);
    expect({{"content_id", "TSK-PLT-000001"}}, attachmentListing("TSK-PLT-000001"), false);
    // Finding no attachments is an ordinary answer, not an error, and it has the same wording for
    // a UUID and for a human content id.
    expect({{"content_id", kMeetingId}},
           std::string("No attachments found for content_id: ") + kMeetingId, false);
    expect({{"content_id", "TSK-NONE-000001"}},
           "No attachments found for content_id: TSK-NONE-000001", false);
    // A number is not turned into text: 7 gets the same answer as leaving the parameter out, which
    // the call with null arguments shows.
    expect({{"content_id", 7}}, "Missing required parameter: content_id", true);
    expect(nullptr, "Missing required parameter: content_id", true);

    // A store that fails while serving: the error is the tool's answer, the
    // protocol goes on.
    {
        // This is the test's own connection to the database file, opened while the server process
        // is still running. The enclosing block closes it before the next tool call.
        platform::Connection connection(storePath().string(), platform::OpenMode::readWrite,
                                        std::chrono::seconds(5));
        connection.executeScript("DROP TABLE content_attachments");
    }
    // Both spellings of the id are tried again, because each of them has to report the failure
    // rather than pass it off as "No attachments found".
    for (const std::string& id : {std::string(kLoginId), std::string("TSK-PLT-000001")}) {
        auto failed = mcp.callTool("list_attachments", {{"content_id", id}});
        EXPECT_TRUE(failed.text.starts_with("Error listing attachments: ")) << failed.text;
        // The message must name the missing table, so the cause of the failure reaches the caller
        // instead of a bare prefix.
        EXPECT_NE(failed.text.find("content_attachments"), std::string::npos) << failed.text;
        EXPECT_TRUE(failed.isError);
    }
    EXPECT_EQ(mcp.call("ping")["result"], Json::object());
    EXPECT_EQ(mcp.finish(), 0);
}

// Runs one creation, one update and one archiving through the server process, then opens the store
// afterwards to see which marks were left. The process has to finish first, as the inner block
// ensures; `createdPath` is declared outside it because the final comparison needs it.
TEST_F(MCPStoreTest, WrittenFilesAreMarkedDirtyForTheNextSync) {
    std::string createdPath;
    {
        MCPChildProcess mcp = start();
        mcp.initialize();
        auto created = mcp.callTool(
            "create_content",
            {{"space_id", kProjectSpaceId}, {"type_key", "meeting"}, {"title", "Retro"}});
        ASSERT_FALSE(created.isError) << created.text;
        // The server process runs on the system clock, so the expected month folder is computed
        // from that clock as well. The manual clock used in the next test cannot reach into
        // another process.
        std::string month = platform::formatYearMonth(platform::systemClock()->now());
        createdPath =
            (org() / "projects/q2-launch/content/meetings" / month / "MTG-000000-retro.md")
                .string();
        // The content id is generated for each new item, so only the text up to it can be
        // compared.
        EXPECT_TRUE(created.text.starts_with("Created MTG-000000-retro.md at " + createdPath +
                                             "\nContent ID: "))
            << created.text;
        EXPECT_EQ(
            mcp.callTool("update_content", {{"content_id", kLoginId}, {"status", "done"}}).text,
            "Updated TSK-PLT-000001-fix-login.md");
        EXPECT_EQ(mcp.callTool("archive_content", {{"content_id", "MTG-Q2L-000001"}}).text,
                  "Archived MTG-Q2L-000001.md");
        // A refused call records nothing.
        EXPECT_TRUE(mcp.callTool("update_content", {{"content_id", "NOPE"}}).isError);
        EXPECT_EQ(mcp.finish(), 0);
    }
    core::SQLiteLocalStore store(storePath().string());
    std::map<std::string, std::string> dirty;
    for (const core::DirtyFile& file : store.fetchDirtyFiles())
        dirty[file.path] = file.changeType;
    // Comparing the whole map also catches surplus marks: one left by the refused "NOPE" update
    // would appear as a fourth entry. Archiving counts as "modified", just like an update.
    EXPECT_EQ(dirty, (std::map<std::string, std::string>{{createdPath, "created"},
                                                         {loginPath().string(), "modified"},
                                                         {meetingPath().string(), "modified"}}));
}

// In-process on a manual clock: a new journal item's month folder, its dates
// and the store's marks all read the server's one clock, so an item created in
// the last microsecond of a month lies in that month's folder.
TEST_F(MCPStoreTest, ToolDatesAndDirtyMarksReadTheServerClock) {
    auto clock = std::make_shared<platform::ManualClock>(
        *platform::parseISO8601("2025-03-31T23:59:59.999999Z"));
    auto store = std::make_shared<core::SQLiteLocalStore>(storePath().string(), clock);
    // Tool calls go straight to `handleToolCall` and `start` is never called, so no protocol
    // descriptors are needed and -1 is passed for both.
    core::ConcreteMCPServer server(tessaline(), store, -1, -1, clock);

    auto created = server.handleToolCall(
        "create_content",
        Json{{"space_id", kProjectSpaceId}, {"type_key", "meeting"}, {"title", "Retro"}});
    ASSERT_FALSE(created.isError) << created.text;
    fs::path createdPath =
        org() / "projects/q2-launch/content/meetings/2025-03/MTG-000000-retro.md";
    EXPECT_TRUE(
        created.text.starts_with("Created MTG-000000-retro.md at " + createdPath.string() + "\n"))
        << created.text;
    std::string text = readFile(createdPath);
    // Front matter dates hold whole seconds, and the fraction is cut off rather than rounded:
    // 23:59:59.999999 is written as 23:59:59Z. Rounding up would date the item 1 April while its
    // folder says 2025-03.
    EXPECT_NE(text.find("created_date: \"2025-03-31T23:59:59Z\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("updated_date: \"2025-03-31T23:59:59Z\"\n"), std::string::npos) << text;

    // A single microsecond carries the clock from 23:59:59.999999 on 31 March to exactly midnight
    // on 1 April, so the archiving must show the new month in both the file and its mark.
    clock->advance(std::chrono::microseconds{1});
    auto archived =
        server.handleToolCall("archive_content", Json{{"content_id", "MTG-Q2L-000001"}});
    EXPECT_EQ(archived.text, "Archived MTG-Q2L-000001.md");
    EXPECT_NE(readFile(meetingPath()).find("archived_at: \"2025-04-01T00:00:00Z\"\n"),
              std::string::npos);

    // Each mark joins the change type with its detection time. The store keeps milliseconds, again
    // cut and not rounded, so .999999 appears as .999Z.
    std::map<std::string, std::string> marks;
    for (const core::DirtyFile& file : store->fetchDirtyFiles())
        marks[file.path] = file.changeType + " " + core::dateText(file.detectedAt);
    EXPECT_EQ(marks, (std::map<std::string, std::string>{
                         {createdPath.string(), "created 2025-03-31T23:59:59.999Z"},
                         {meetingPath().string(), "modified 2025-04-01T00:00:00.000Z"}}));
}

TEST_F(MCPStoreTest, CreateContentFindsASpaceWithoutItemsThroughTheStore) {
    // The member space has a folder but no item file that names it.
    MCPChildProcess mcp = start();
    mcp.initialize();
    // No item's front matter can lead from this space id to a folder, so the answer depends on the
    // space being known to the store. The note must still land below members/alice.
    auto created = mcp.callTool("create_content", {{"space_id", memberSpace().spaceId.lower()},
                                                   {"type_key", "note"},
                                                   {"title", "First note"}});
    ASSERT_FALSE(created.isError) << created.text;
    std::string month = platform::formatYearMonth(platform::systemClock()->now());
    fs::path expected = org() / "members/alice/content/notes" / month / "NTE-000000-first-note.md";
    EXPECT_TRUE(
        created.text.starts_with("Created NTE-000000-first-note.md at " + expected.string()))
        << created.text;
    EXPECT_TRUE(fs::is_regular_file(expected));
    EXPECT_EQ(mcp.finish(), 0);
}

// Replaces the database with plain text before the server starts. Opening it fails, the server
// runs without a store, and the file must come through byte for byte.
TEST_F(MCPStoreTest, AStoreThatCannotBeOpenedIsLeftAloneAndOnlyAttachmentsAreMissing) {
    const std::string garbage = "this is not a database, but it is someone's file\n";
    fs::remove(storePath());
    writeFile(storePath(), garbage);
    MCPChildProcess mcp = start();
    mcp.initialize();
    auto attachments = mcp.callTool("list_attachments", {{"content_id", kLoginId}});
    EXPECT_EQ(attachments.text, "Local store not available. Run sync first.");
    EXPECT_TRUE(attachments.isError);
    // Updating an item works on its Markdown file and must succeed even though there is no store
    // to take the dirty mark.
    EXPECT_EQ(mcp.callTool("update_content", {{"content_id", kLoginId}, {"priority", "low"}}).text,
              "Updated TSK-PLT-000001-fix-login.md");
    auto upload = mcp.callTool("upload_attachment",
                               {{"content_id", kLoginId}, {"file_path", "/no/such/file"}});
    EXPECT_EQ(upload.text, "File not found: /no/such/file");
    EXPECT_EQ(mcp.finish(), 0);
    // The failed opening is swallowed at startup, so nothing about it may appear on standard
    // error.
    EXPECT_EQ(mcp.standardError(), "");
    EXPECT_EQ(readFile(storePath()), garbage);
}

// Uses a bare temporary home instead of the workspace fixture, so nothing exists beforehand. Empty
// listings are normal answers here, and the server must create its database by itself.
TEST(MCPEmptyHomeTest, StartsWithoutAnyWorkspace) {
    tessaline::testsupport::TempDir home("tessaline-empty-home");
    MCPChildProcess mcp(home.path());
    EXPECT_EQ(mcp.initialize()["result"]["serverInfo"]["name"], "tessaline");
    EXPECT_EQ(mcp.callTool("list_spaces").text, "No spaces found in workspace.");
    EXPECT_EQ(mcp.callTool("list_content").text, "No content items found.");
    // The answer is "No attachments found" and not "Local store not available", which shows that a
    // fresh store was opened rather than missing.
    EXPECT_EQ(mcp.callTool("list_attachments", {{"content_id", "TSK-1"}}).text,
              "No attachments found for content_id: TSK-1");
    EXPECT_EQ(mcp.call("resources/read",
                       {{"uri", "workspace://agents.md"}})["result"]["contents"][0]["text"],
              "AGENTS.md not yet generated.");
    EXPECT_EQ(mcp.finish(), 0);
    EXPECT_EQ(mcp.standardError(), "");
    EXPECT_TRUE(fs::is_regular_file(home.path() / "Tessaline/.state.db"));
}

}  // namespace
}  // namespace tessaline::app
