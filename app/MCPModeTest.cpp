// MCP mode end to end: the built program as a child process on real pipes,
// with HOME pointing at a small workspace laid out as the tray application
// lays it out.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "platform/json/Json.h"
#include "testing/main/TempDir.h"
#include "testing/support/MCPChildProcess.h"
#include "testing/support/MCPTestWorkspace.h"

namespace tessaline::app {
namespace {

using platform::Json;
using namespace testsupport;

// Adds nothing to its base; it gives the tests below a suite name of their own, while start() and
// org() come from the shared workspace fixture.
class MCPModeTest : public MCPTestWorkspace {};

// Every standard output line so far is one JSON object, and nothing else was printed.
void expectOnlyJsonLines(const MCPChildProcess& process) {
    // Looks at what has been read so far, so the callers run finish() first: by then the lines no
    // test asked for have been collected too.
    for (const std::string& line : process.linesRead()) {
        // With exceptions off, a line that is not JSON parses to a discarded value, which is
        // neither object nor array. The check below then fails and prints the line, and the loop
        // goes on to the next one. An array passes as well as an object.
        Json parsed = Json::parse(line, nullptr, false);
        EXPECT_TRUE(parsed.is_object() || parsed.is_array()) << line;
    }
    // Text after the last line feed is not in linesRead(), so a stray print or a message without
    // its line feed would show up only here.
    EXPECT_EQ(process.unterminatedOutput(), "");
}

TEST_F(MCPModeTest, InitializeAnswersWithIdentityAndNegotiatedVersion) {
    MCPChildProcess mcp = start();
    // One process is initialized again and again: a repeated initialize is answered like the
    // first, and each of these four versions comes back as it was asked for.
    for (std::string version : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}) {
        EXPECT_EQ(mcp.initialize(version)["result"]["protocolVersion"], version);
    }
    // A version the server does not know is no error. It answers with the newest of the four
    // above, so asking for 1999-01-01 gives 2025-11-25, and the client decides whether to go on.
    Json reply = mcp.initialize("1999-01-01");
    // The whole result is compared, so a field added to the server's answer fails here as surely
    // as a missing one. The doubled braces matter: {{"listChanged", false}} builds an object with
    // one member, while single braces would build an array of two values.
    EXPECT_EQ(
        reply["result"],
        (Json{{"protocolVersion", "2025-11-25"},
              {"serverInfo",
               {{"name", "tessaline"}, {"version", "1.0.0"}, {"title", "Tessaline MCP Server"}}},
              {"capabilities",
               {{"resources", {{"subscribe", false}, {"listChanged", false}}},
                {"tools", {{"listChanged", false}}}}},
              {"instructions",
               "Tessaline workspace MCP server. Use tools to create, update, search, and "
               "manage\ncontent items in your Tessaline workspace. Content files are Markdown "
               "with YAML\nfrontmatter following the Tessaline naming convention:\n"
               "{TYPE}-{SCOPE}-{NNNNNN}-{slug}.md"}}));
    EXPECT_EQ(mcp.finish(), 0);
    expectOnlyJsonLines(mcp);
}

TEST_F(MCPModeTest, BadLinesAreAnsweredAndServingGoesOn) {
    MCPChildProcess mcp = start();
    // Each bad line below goes to the same process and its answer is read before the next is sent,
    // so a server that gave up after one of them would be caught at the following step.
    mcp.writeLine("this is not JSON");
    // The id is null because nothing could be parsed from the line to take one from.
    EXPECT_EQ(mcp.readJson(), Json::parse(R"({"jsonrpc":"2.0","id":null,
        "error":{"code":-32700,"message":"Parse error"}})"));
    // Valid JSON but no request, as the method is missing. Here the id can be read, so the error
    // must carry the 7 back for the client to match it.
    mcp.writeLine(R"({"jsonrpc":"2.0","id":7})");
    Json invalid = mcp.readJson();
    EXPECT_EQ(invalid["error"]["code"], -32600);
    EXPECT_EQ(invalid["id"], 7);
    // An unknown method is told apart from a known one with bad parameters: the next two calls
    // name real methods, but one gives a number as the tool's name and the other leaves out the
    // uri.
    EXPECT_EQ(mcp.call("no/such/method")["error"]["code"], -32601);
    EXPECT_EQ(mcp.call("tools/call", {{"name", 5}})["error"]["code"], -32602);
    EXPECT_EQ(mcp.call("resources/read", Json::object())["error"]["code"], -32602);
    // A blank line and a notification get no answer; a CRLF line is one message.
    mcp.writeLine("");
    mcp.writeLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})");
    // Written raw so that the line ends in exactly the bytes under test. The string id must also
    // come back as a string.
    mcp.writeRaw("{\"jsonrpc\":\"2.0\",\"id\":\"crlf\",\"method\":\"ping\"}\r\n");
    // This also proves the silence before it: had the blank line or the notification been
    // answered, that answer would be read here in place of the one with id "crlf".
    EXPECT_EQ(mcp.readJson(),
              (Json{{"jsonrpc", "2.0"}, {"id", "crlf"}, {"result", Json::object()}}));
    EXPECT_EQ(mcp.call("ping")["result"], Json::object());
    EXPECT_EQ(mcp.finish(), 0);
    expectOnlyJsonLines(mcp);
    EXPECT_EQ(mcp.standardError(), "");
}

TEST_F(MCPModeTest, EndOfInputEndsTheProcessWithZero) {
    {
        MCPChildProcess mcp = start();
        // Input ends before a single request was sent, which is an ordinary end and not a failure:
        // status 0 and no output at all.
        EXPECT_EQ(mcp.finish(), 0);
        EXPECT_TRUE(mcp.linesRead().empty());
        EXPECT_EQ(mcp.unterminatedOutput(), "");
    }
    {
        // The last request needs no line feed to be answered.
        MCPChildProcess mcp = start();
        // writeRaw adds no line feed, so only the end of input that finish() brings can complete
        // this request.
        mcp.writeRaw(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
        EXPECT_EQ(mcp.finish(), 0);
        // An assertion, not an expectation, since the next line indexes the first element.
        ASSERT_EQ(mcp.linesRead().size(), 1u);
        EXPECT_EQ(Json::parse(mcp.linesRead()[0])["id"], 1);
    }
    {
        // Many requests written at once are all answered, in order, before the end.
        MCPChildProcess mcp = start();
        std::string burst;
        // Ids run from 0 to 199, so an answer's id is also its expected place in the output. The
        // burst comes to about 16 KB, and no answer is read while it is written.
        for (int i = 0; i < 200; ++i) {
            burst += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                     R"(,"method":"tools/call","params":{"name":"list_spaces"}})" + "\n";
        }
        mcp.writeRaw(burst);
        EXPECT_EQ(mcp.finish(), 0);
        ASSERT_EQ(mcp.linesRead().size(), 200u);
        // Comparing id with position catches answers that were swapped, which the count alone
        // would let through.
        for (int i = 0; i < 200; ++i)
            EXPECT_EQ(Json::parse(mcp.linesRead()[i])["id"], i);
        expectOnlyJsonLines(mcp);
        EXPECT_EQ(mcp.standardError(), "");
    }
}

TEST_F(MCPModeTest, OnlyTheExactArgumentSelectsMcpMode) {
    // The argument counts in second place too, but it must match whole: other case, a value after
    // it, or one or three dashes in place of two leave the program in tray mode, as does an empty
    // command line.
    const std::vector<std::pair<std::vector<std::string>, bool>> cases{
        {{"--mcp"}, true}, {{"first", "--mcp"}, true}, {{"--MCP"}, false}, {{"--mcp=1"}, false},
        {{"-mcp"}, false}, {{"---mcp"}, false},        {{}, false},
    };
    // Without --mcp the program is the tray application: offscreen here.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // A fresh process for each case. The mode shows in what the process does: it answers a ping,
    // or it prints the tray's first line.
    for (const auto& [arguments, mcpMode] : cases) {
        MCPChildProcess process = start(arguments);
        if (mcpMode) {
            EXPECT_EQ(process.call("ping")["result"], Json::object());
            EXPECT_EQ(process.finish(), 0);
        } else {
            // Without it the program runs the tray until it is stopped.
            auto first = process.readLine();
            ASSERT_TRUE(first.has_value());
            // rfind with start 0 can match only at the very beginning, so a result of 0 means the
            // line starts with this text; the path after it is left open.
            EXPECT_EQ(first->rfind("[TVX] Local store opened at: ", 0), 0u) << *first;
            // Sent only after the first line has arrived, so the program is known to be running.
            // The signal must then lead to an ordinary exit with status 0.
            process.signal(SIGTERM);
            EXPECT_EQ(process.finish(), 0);
        }
    }
    ::unsetenv("QT_QPA_PLATFORM");
}

TEST_F(MCPModeTest, ToolsListHasTheElevenToolsInOrderWithTheirSchemas) {
    MCPChildProcess mcp = start();
    mcp.initialize();
    // The delimiter "json" is needed: descriptions such as "Max results (default 20)" contain a
    // parenthesis followed by a quote, which would end a plain raw string early. Arrays compare
    // element by element, so the order of the tools and of the required names counts. Tools
    // without required arguments have no "required" key, and an empty one would fail.
    Json expected = Json::parse(R"json([
      {"name": "create_content",
       "description": "Create a new content item in the workspace. Returns the file path of the created item.",
       "inputSchema": {"type": "object", "properties": {
         "space_id": {"type": "string", "description": "UUID of the target space"},
         "type_key": {"type": "string", "description": "Content type key (e.g., task, goal, decision)"},
         "title": {"type": "string", "description": "Title of the content item"},
         "body": {"type": "string", "description": "Markdown body content"},
         "status": {"type": "string", "description": "Initial status"},
         "priority": {"type": "string", "description": "Priority level"}},
         "required": ["space_id", "type_key", "title"]}},
      {"name": "update_content",
       "description": "Update an existing content item. Modifies the local file and marks it dirty for sync.",
       "inputSchema": {"type": "object", "properties": {
         "content_id": {"type": "string", "description": "Content ID to update"},
         "title": {"type": "string", "description": "New title"},
         "body": {"type": "string", "description": "New body content"},
         "status": {"type": "string", "description": "New status"},
         "priority": {"type": "string", "description": "New priority"}},
         "required": ["content_id"]}},
      {"name": "search",
       "description": "Search content items by query string. Searches titles and body text.",
       "inputSchema": {"type": "object", "properties": {
         "query": {"type": "string", "description": "Search query"},
         "type_key": {"type": "string", "description": "Filter by content type"},
         "space_id": {"type": "string", "description": "Filter by space"},
         "limit": {"type": "integer", "description": "Max results (default 20)"}},
         "required": ["query"]}},
      {"name": "list_spaces",
       "description": "List all accessible spaces in the workspace.",
       "inputSchema": {"type": "object", "properties": {}}},
      {"name": "list_content",
       "description": "List content items with optional filters.",
       "inputSchema": {"type": "object", "properties": {
         "space_id": {"type": "string", "description": "Filter by space"},
         "type_key": {"type": "string", "description": "Filter by content type"},
         "status": {"type": "string", "description": "Filter by status"},
         "limit": {"type": "integer", "description": "Max results (default 50)"}}}},
      {"name": "get_content",
       "description": "Get full details of a specific content item including body text.",
       "inputSchema": {"type": "object", "properties": {
         "content_id": {"type": "string", "description": "Content ID to retrieve"}},
         "required": ["content_id"]}},
      {"name": "archive_content",
       "description": "Archive a content item. Sets status to archived locally and marks dirty for sync.",
       "inputSchema": {"type": "object", "properties": {
         "content_id": {"type": "string", "description": "Content ID to archive"}},
         "required": ["content_id"]}},
      {"name": "sync",
       "description": "Trigger a sync cycle with the cloud. Pushes local changes and pulls remote updates.",
       "inputSchema": {"type": "object", "properties": {}}},
      {"name": "list_attachments",
       "description": "List attachments for a content item. Returns metadata + download status.",
       "inputSchema": {"type": "object", "properties": {
         "content_id": {"type": "string", "description": "Content ID (e.g., TSK-GRO-000001) or UUID of the content item"}},
         "required": ["content_id"]}},
      {"name": "download_attachment",
       "description": "Download an attachment binary, replacing its .stub file with the actual file. Returns the local file path.",
       "inputSchema": {"type": "object", "properties": {
         "attachment_id": {"type": "string", "description": "UUID of the attachment to download"}},
         "required": ["attachment_id"]}},
      {"name": "upload_attachment",
       "description": "Upload a local file as an attachment to a content item.",
       "inputSchema": {"type": "object", "properties": {
         "content_id": {"type": "string", "description": "Content ID or UUID of the content item"},
         "file_path": {"type": "string", "description": "Absolute path to the local file to upload"}},
         "required": ["content_id", "file_path"]}}
    ])json");
    // The cursor is accepted and has no effect. As the result must equal an object with "tools"
    // alone, the list comes in one piece, without a cursor for a next page.
    Json reply = mcp.call("tools/list", {{"cursor", "ignored"}});
    EXPECT_EQ(reply["result"], (Json{{"tools", expected}}));
    EXPECT_EQ(mcp.finish(), 0);
}

TEST_F(MCPModeTest, ResourcesAreListedAndReadFromTheOrganisationFolder) {
    MCPChildProcess mcp = start();
    mcp.initialize();
    EXPECT_EQ(mcp.call("resources/list")["result"], Json::parse(R"({"resources": [
        {"uri": "workspace://spaces", "name": "spaces",
         "description": "List of all accessible spaces", "mimeType": "application/json"},
        {"uri": "workspace://agents.md", "name": "agents.md",
         "description": "Root AGENTS.md file", "mimeType": "text/markdown"}]})"));

    // Reads one resource and returns its single contents entry, after checking that the entry
    // repeats the uri asked for. Failed lookups go through it as well, because they too are
    // answered with a result and not with a JSON-RPC error.
    auto read = [&](const std::string& uri) {
        Json contents = mcp.call("resources/read", {{"uri", uri}})["result"]["contents"];
        EXPECT_EQ(contents.size(), 1u) << uri;
        EXPECT_EQ(contents[0]["uri"], uri);
        return contents[0];
    };
    EXPECT_EQ(read("workspace://agents.md"), (Json{{"uri", "workspace://agents.md"},
                                                   {"mimeType", "text/markdown"},
                                                   {"text", "# Acme\n\nRoot guidance.\n"}}));
    Json spaces = read("workspace://spaces");
    EXPECT_EQ(spaces["mimeType"], "application/json");
    // The text is JSON inside a string, so it is compared character by character: key order, the
    // space after each comma and the order units, projects, members are all part of the
    // expectation.
    EXPECT_EQ(
        spaces["text"],
        R"([{"type": "units", "name": "platform-team"}, )"
        R"({"type": "projects", "name": "q2-launch"}, {"type": "members", "name": "alice"}])");

    // Ids written bare and quoted are both found, by UUID and by content id.
    for (const auto& [id, text] :
         std::vector<std::pair<std::string, std::string>>{{kLoginId, kLoginText},
                                                          {"TSK-PLT-000001", kLoginText},
                                                          {kShipId, kShipText},
                                                          {"TSK-PLT-000002", kShipText},
                                                          {kMeetingId, kMeetingText}}) {
        Json content = read("workspace://content/" + id);
        EXPECT_EQ(content["text"], text) << id;
        EXPECT_EQ(content["mimeType"], "text/markdown") << id;
    }
    // An unknown id yields its message as the text, and no mimeType; comparing the whole entry is
    // what checks that the field is absent.
    EXPECT_EQ(read("workspace://content/NOPE-1"),
              (Json{{"uri", "workspace://content/NOPE-1"}, {"text", "Content not found: NOPE-1"}}));
    EXPECT_EQ(read("workspace://other"), (Json{{"uri", "workspace://other"},
                                               {"text", "Unknown resource: workspace://other"}}));

    // The same process has already served this file's text above, so the new answer shows that the
    // file is looked up again at each read and not kept from the first.
    fs::remove(org() / "AGENTS.md");
    EXPECT_EQ(read("workspace://agents.md"),
              (Json{{"uri", "workspace://agents.md"}, {"text", "AGENTS.md not yet generated."}}));
    // Comes last because the reads above need the folder. With it gone the list of spaces is an
    // empty array, still a normal answer, and the process still ends with 0.
    fs::remove_all(org());
    EXPECT_EQ(read("workspace://spaces")["text"], "[]");
    EXPECT_EQ(mcp.finish(), 0);
}

}  // namespace
}  // namespace tessaline::app
