// The tools of MCP mode through the built program, on a workspace laid out
// as the tray application lays it out.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/InstanceChannel.h"
#include "platform/json/Json.h"
#include "testing/support/MCPChildProcess.h"
#include "testing/support/MCPTestWorkspace.h"

namespace tessaline::app {
namespace {

using platform::Json;
using namespace testsupport;

// Gives each test its own workspace and one server process that lives as long as the test. The
// base class is constructed before `mcp_`, so `start()` can already be called in the initializer
// list. The destructor ends the process and requires status 0, which makes a clean exit part of
// every test here without a line in its body.
class MCPToolsTest : public MCPTestWorkspace {
  protected:
    MCPToolsTest() : mcp_(start()) { mcp_.initialize(); }
    ~MCPToolsTest() override { EXPECT_EQ(mcp_.finish(), 0); }

    // Leaving out `arguments` passes a JSON null, which the tests use for a call that gives no
    // arguments at all.
    MCPChildProcess::ToolAnswer call(const std::string& tool, const Json& arguments = nullptr) {
        return mcp_.callTool(tool, arguments);
    }
    // Compares the text and the error flag of one call, naming the tool and its arguments when
    // they differ. In the last check a missing flag is read as true and passes, so only a flag
    // written out as false fails.
    void expectAnswer(const std::string& tool, const Json& arguments, const std::string& text,
                      bool isError) {
        auto answer = call(tool, arguments);
        EXPECT_EQ(answer.text, text) << tool << " " << arguments.dump();
        EXPECT_EQ(answer.isError, isError) << tool << " " << arguments.dump();
        // The flag is either true or left out, never false.
        EXPECT_NE(answer.raw["result"].value("isError", true), false);
    }

    // Every path below HOME, to show that a refused call wrote nothing.
    std::set<std::string> allPaths() const {
        // Only names are collected. A new file or folder shows up in a comparison of two
        // snapshots, but a changed text in an existing file does not.
        std::set<std::string> paths;
        for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
            paths.insert(entry.path().string());
        }
        return paths;
    }

    MCPChildProcess mcp_;
};

// Returns the lines below the heading as a set, so the tests do not depend on the order in which
// the server walks the folders. Repeated lines collapse into one; a test that cares about the
// count has to check the heading.
std::set<std::string> listedLines(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    std::getline(stream, line);  // the heading
    while (std::getline(stream, line))
        lines.insert(line);
    return lines;
}

TEST_F(MCPToolsTest, ListSpacesLooksInsideTheOrganisationFolder) {
    expectAnswer("list_spaces", nullptr,
                 "Spaces:\n- units/platform-team\n- projects/q2-launch\n- members/alice", false);
    // The folder disappears while the server is running, and the next answer must already reflect
    // that. A list of spaces remembered from the first call would fail here.
    fs::remove_all(org());
    expectAnswer("list_spaces", nullptr, "No spaces found in workspace.", false);
}

// Covers each filter alone, both together, and the limit, on a workspace of three items: two tasks
// and one meeting.
TEST_F(MCPToolsTest, ListContentFiltersByTypeAndStatusUpToTheLimit) {
    auto all = call("list_content");
    EXPECT_FALSE(all.isError);
    EXPECT_TRUE(all.text.starts_with("Content items (3):\n")) << all.text;
    EXPECT_EQ(listedLines(all.text),
              (std::set<std::string>{"- TSK-PLT-000001-fix-login.md", "- TSK-PLT-000002.md",
                                     "- MTG-Q2L-000001.md"}));
    auto tasks = call("list_content", {{"type_key", "task"}});
    EXPECT_EQ(listedLines(tasks.text),
              (std::set<std::string>{"- TSK-PLT-000001-fix-login.md", "- TSK-PLT-000002.md"}));
    expectAnswer("list_content", {{"status", "done"}}, "Content items (1):\n- TSK-PLT-000002.md",
                 false);
    // Both filters must hold at once. The workspace does have a meeting, but none that is open, so
    // the result is empty and still not an error.
    expectAnswer("list_content", {{"type_key", "meeting"}, {"status", "open"}},
                 "No content items found.", false);
    // A limit of 0 still lists one item; it means neither "none" nor "no limit".
    EXPECT_TRUE(call("list_content", {{"limit", 0}}).text.starts_with("Content items (1):"));
    EXPECT_TRUE(call("list_content", {{"limit", 2}}).text.starts_with("Content items (2):"));
    // A limit that is not an integer is not given.
    EXPECT_TRUE(call("list_content", {{"limit", "1"}}).text.starts_with("Content items (3):"));
}

TEST_F(MCPToolsTest, SearchMatchesWithoutCaseAndShowsPreviews) {
    // Builds the preview the way the answer shows it: the start of the file, with line breaks
    // turned into spaces, cut to 120 characters and followed by "...". Replacing character for
    // character keeps the length, so the cut falls at the same place as in the file. The preview
    // always begins at the top of the file, not at the match.
    std::string preview = kLoginText.substr(0, 200);
    std::replace(preview.begin(), preview.end(), '\n', ' ');
    expectAnswer(
        "search", {{"query", "EXPIRES after"}},
        "Found 1 results:\n\n1. TSK-PLT-000001-fix-login.md\n   " + preview.substr(0, 120) + "...",
        false);
    // The quarantined file and AGENTS.md also mention these words; they are never seen.
    auto release = call("search", {{"query", "release"}});
    // Two items match, but which comes first is left open, so only the numbering's start and the
    // presence of both names are checked.
    EXPECT_TRUE(release.text.starts_with("Found 2 results:\n\n1. ")) << release.text;
    EXPECT_NE(release.text.find("TSK-PLT-000002.md"), std::string::npos);
    EXPECT_NE(release.text.find("MTG-Q2L-000001.md"), std::string::npos);
    // A limit stops the walk once it is reached, a limit of 0 after the first
    // file tested; a limit that is not an integer is not given. Every item
    // has a version, in its front matter.
    for (const Json& limit : {Json(1), Json(0), Json(-5)}) {
        EXPECT_TRUE(call("search", {{"query", "VERSION"}, {"limit", limit}})
                        .text.starts_with("Found 1 results:"))
            << limit;
    }
    // Json(1.0) has a whole value but is a floating-point number, so it counts as no limit, just
    // like the string "1" and null. All three items are then found.
    for (const Json& limit : {Json("1"), Json(1.0), Json(nullptr)}) {
        EXPECT_TRUE(call("search", {{"query", "VERSION"}, {"limit", limit}})
                        .text.starts_with("Found 3 results:"))
            << limit;
    }
    // The same query found two items above; the type filter leaves one. Its preview starts with
    // "---", the opening line of the front matter.
    auto meetings = call("search", {{"query", "release"}, {"type_key", "meeting"}});
    EXPECT_TRUE(meetings.text.starts_with("Found 1 results:\n\n1. MTG-Q2L-000001.md\n   ---"))
        << meetings.text;
    expectAnswer("search", {{"query", "guidance"}}, "No results found for: guidance", false);
    // A valid limit does not make up for the missing query. This is an error, whereas a query
    // without matches is a normal answer.
    expectAnswer("search", {{"limit", 3}}, "Missing required argument: query", true);
}

// The answer is the complete file, front matter included. Human content ids are compared exactly:
// the lower-case "tsk-plt-000002" is not found although the upper-case item exists.
TEST_F(MCPToolsTest, GetContentFindsItemsByUuidOrContentId) {
    expectAnswer("get_content", {{"content_id", kLoginId}}, kLoginText, false);
    expectAnswer("get_content", {{"content_id", "TSK-PLT-000002"}}, kShipText, false);
    expectAnswer("get_content", {{"content_id", "tsk-plt-000002"}},
                 "Content item not found: tsk-plt-000002", true);
    expectAnswer("get_content", {{"content_id", 42}}, "Missing required argument: content_id",
                 true);
    expectAnswer("get_content", nullptr, "Missing required argument: content_id", true);
}

TEST_F(MCPToolsTest, UpdateContentSetsFieldsAndBody) {
    // The title holds a colon and quotation marks, both of which have a meaning in YAML, so it
    // shows whether a value is quoted and escaped when it is written back.
    expectAnswer("update_content",
                 {{"content_id", "TSK-PLT-000001"},
                  {"title", "New: \"quoted\" title"},
                  {"status", "in-progress"},
                  {"priority", "low"},
                  {"body", "Rewritten body."}},
                 "Updated TSK-PLT-000001-fix-login.md", false);
    std::string text = readFile(loginPath());
    // Changed values are written in double quotes, while untouched lines keep their own form, such
    // as the single quotes around `created_date`. The title pattern passes through C++ and then
    // regex escaping; the line it matches is title: "New: \"quoted\" title". A new title leaves
    // `slug` and the file name alone, and `version` stays at 3.
    std::regex expected(
        "---\n"
        "id: 0d3c9a52-7f1e-4b8a-9c2d-5e6f7a8b9c0d\n"
        "content_id: TSK-PLT-000001\n"
        "type: task\n"
        "title: \"New: \\\\\"quoted\\\\\" title\"\n"
        "slug: fix-login\n"
        "status: \"in-progress\"\n"
        "priority: \"low\"\n"
        "created_date: '2025-03-01T10:20:30.123Z'\n"
        "version: 3\n"
        "space_type: unit\n"
        "space_id: 5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b\n"
        "updated_date: \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"\n"
        "---\n\n\nRewritten body.\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;

    expectAnswer("update_content", {{"title", "x"}}, "Missing required argument: content_id", true);
    expectAnswer("update_content", {{"content_id", "NOPE-1"}, {"title", "x"}},
                 "Content item not found: NOPE-1", true);
}

TEST_F(MCPToolsTest, ArchiveContentSetsStatusAndArchiveTime) {
    expectAnswer("archive_content", {{"content_id", kMeetingId}}, "Archived MTG-Q2L-000001.md",
                 false);
    std::string text = readFile(meetingPath());
    // The lines `status`, `archived_at` and `updated_date` must follow the other fields in this
    // order, and the body must be unchanged. The date pattern asks for 20 characters, the length
    // of a time in whole seconds such as 2025-03-10T09:00:00Z.
    std::regex expected(
        "---\n"
        "id: 2b3c4d5e-0000-4000-8000-000000000003\n"
        "content_id: MTG-Q2L-000001\n"
        "type: meeting\n"
        "title: Launch kickoff\n"
        "created_date: '2025-03-10T09:00:00.000Z'\n"
        "version: 1\n"
        "space_type: project\n"
        "space_id: 6f7a8b9c-0d1e-4f2a-8b3c-4d5e6f7a8b9c\n"
        "status: \"archived\"\n"
        "archived_at: \"[0-9T:Z-]{20}\"\n"
        "updated_date: \"[0-9T:Z-]{20}\"\n"
        "---\n\nAgenda: the login fix and the release.\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    expectAnswer("archive_content", nullptr, "Missing required argument: content_id", true);
    expectAnswer("archive_content", {{"content_id", "NOPE-2"}}, "Content item not found: NOPE-2",
                 true);
}

TEST_F(MCPToolsTest, CreateContentWritesIntoTheSpaceFolderAndNeverReplaces) {
    // No status is given, so the item becomes a draft, and for a task the status is also the
    // folder: the file goes to content/tasks/draft. The title turns into the lower-case,
    // hyphenated end of the file name.
    auto created = call("create_content", {{"space_id", kUnitSpaceId},
                                           {"type_key", "task"},
                                           {"title", "Plan Q3 review"},
                                           {"priority", "high"},
                                           {"body", "Steps:\n- one"}});
    ASSERT_FALSE(created.isError) << created.text;
    fs::path path = unit() / "content/tasks/draft/TSK-000000-plan-q3-review.md";
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        created.text, match,
        std::regex("Created TSK-000000-plan-q3-review.md at " + path.string() +
                   "\nContent ID: ([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})")))
        << created.text;
    // The id is generated by the server, so it is taken from the answer and then required in the
    // file. This ties the reported id to the stored one.
    const std::string id = match[1];
    std::string text = readFile(path);
    // A new file lists its fields in alphabetical order with every value quoted. The body is
    // written as given: the pattern must match to the very end, so no line break may follow "-
    // one".
    EXPECT_TRUE(
        std::regex_match(text, std::regex("---\n"
                                          "created_by: \"00000000-0000-0000-0000-000000000000\"\n"
                                          "created_date: \"[0-9T:Z-]{20}\"\n"
                                          "id: \"" +
                                          id +
                                          "\"\n"
                                          "priority: \"high\"\n"
                                          "status: \"draft\"\n"
                                          "title: \"Plan Q3 review\"\n"
                                          "type: \"task\"\n"
                                          "updated_date: \"[0-9T:Z-]{20}\"\n"
                                          "---\n\nSteps:\n- one")))
        << text;
    // The new item is found by its id like any other.
    EXPECT_EQ(call("get_content", {{"content_id", id}}).text, text);

    // The same type and title give the same name: the first file stays.
    auto again = call("create_content", {{"space_id", kUnitSpaceId},
                                         {"type_key", "task"},
                                         {"title", "Plan Q3 review"},
                                         {"body", "other"}});
    EXPECT_TRUE(again.isError);
    EXPECT_EQ(again.text, "Failed to create file: TSK-000000-plan-q3-review.md already exists in " +
                              path.parent_path().string());
    // The second call carried the body "other", so equal text proves that the refusal left the
    // first file alone.
    EXPECT_EQ(readFile(path), text);
}

TEST_F(MCPToolsTest, CreateContentRefusesBadArgumentsBeforeTouchingFiles) {
    // Taken before the first refused call and compared after the last one, so a folder created
    // ahead of a failing check would be noticed as well.
    const std::set<std::string> before = allPaths();
    const std::string kNameRule = " (use ASCII letters, digits, \"-\" and \"_\")";
    // Each value breaks the naming rule in its own way: a path upwards, a separator, nothing at
    // all, a letter outside ASCII, a dot and a space.
    for (std::string typeKey : {"../evil", "a/b", "", "t\u00e2che", ".hidden", "task s"}) {
        expectAnswer("create_content",
                     {{"space_id", kUnitSpaceId}, {"type_key", typeKey}, {"title", "T"}},
                     "Invalid type_key: " + typeKey + kNameRule, true);
    }
    // The status becomes part of the path, as the draft folder of a new task shows. Accepting
    // "../../../outside" would therefore place the file outside the folder meant for it.
    expectAnswer("create_content",
                 {{"space_id", kUnitSpaceId},
                  {"type_key", "task"},
                  {"title", "T"},
                  {"status", "../../../outside"}},
                 "Invalid status: ../../../outside (it names a folder: it cannot be \".\" or "
                 "\"..\" nor hold \"/\" or NUL)",
                 true);
    // A well-formed UUID that belongs to no space, a text that is no UUID and an empty string all
    // get the same answer, so a malformed id is not reported separately.
    for (std::string spaceId : {"a3c9f1e2-1111-4222-8333-444455556666", "not-a-uuid", ""}) {
        expectAnswer("create_content",
                     {{"space_id", spaceId}, {"type_key", "task"}, {"title", "T"}},
                     "Space not found: " + spaceId, true);
    }
    // One message covers absent arguments and those of the wrong type, and it names all three
    // required ones whichever is at fault. The number 12 is treated as a missing space id.
    for (const Json& arguments :
         {Json(nullptr), Json{{"space_id", kUnitSpaceId}, {"type_key", "task"}},
          Json{{"space_id", 12}, {"type_key", "task"}, {"title", "T"}}}) {
        expectAnswer("create_content", arguments,
                     "Missing required arguments: space_id, type_key, title", true);
    }
    EXPECT_EQ(allPaths(), before);
}

TEST_F(MCPToolsTest, SyncReachesTheRunningAppOrSaysPlainlyThatNoneRuns) {
    expectAnswer("sync", nullptr,
                 "Sync not triggered: the Tessaline app is not running; start it with `tessaline`.",
                 true);

    // The running application of this workspace, as the program finds it.
    const InstancePaths paths = instancePaths(tessaline());
    // The test process now plays the application: it holds the workspace's lock and listens on its
    // socket, which the server process finds from the same workspace folder. The earlier call had
    // to come first, while neither was in place.
    auto lock = InstanceLock::tryAcquire(paths.lock);
    ASSERT_NE(lock, nullptr);
    std::vector<std::string> received;
    std::mutex mutex;
    // The handler may run on a thread other than the test's, hence the mutex around `received`.
    // Both are declared before `app` and so outlive it, which keeps the handler's references valid
    // until the listener is gone.
    InstanceServer app(paths.socket, [&](const std::string& line) {
        std::lock_guard guard(mutex);
        received.push_back(line);
        return std::string("ok");
    });
    expectAnswer("sync", nullptr, "Sync triggered: the running Tessaline app will sync now.",
                 false);
    std::lock_guard guard(mutex);
    // Exactly one line may arrive, and it must be the one `requestSyncOfRunningApp` sends. A
    // repeated request would fail here too.
    EXPECT_EQ(received, std::vector<std::string>{"url tessaline://sync"});
}

TEST_F(MCPToolsTest, FixedAnswersAndUnknownTools) {
    // Nothing is downloaded in MCP mode, and the answer is an error that says so.
    expectAnswer("download_attachment", {{"attachment_id", "x"}},
                 "Attachment download is not available in MCP mode: nothing was downloaded for "
                 "attachment x.",
                 true);
    expectAnswer("download_attachment", nullptr, "Missing required parameter: attachment_id", true);
    // Tool names are case-sensitive: "sync" exists, but "Sync" is unknown.
    expectAnswer("Sync", nullptr, "Unknown tool: Sync", true);
    expectAnswer("", nullptr, "Unknown tool: ", true);
}

// The checks run in order: both arguments must be present as strings, then the path must exist,
// and only then comes the answer that uploading is not available.
TEST_F(MCPToolsTest, UploadAttachmentChecksItsArgumentsAndSaysNothingIsQueued) {
    writeFile(home_.path() / "report.pdf", "%PDF");
    expectAnswer("upload_attachment", {{"file_path", "/tmp"}},
                 "Missing required parameters: content_id, file_path", true);
    expectAnswer("upload_attachment", {{"content_id", "TSK-PLT-000001"}, {"file_path", 3}},
                 "Missing required parameters: content_id, file_path", true);
    expectAnswer("upload_attachment",
                 {{"content_id", "TSK-PLT-000001"}, {"file_path", "/no/such/file.pdf"}},
                 "File not found: /no/such/file.pdf", true);
    // The second path is a folder. It passes the existence check just as the file does and gets
    // the same refusal, so the check asks only whether something is there.
    for (const fs::path& existing : {home_.path() / "report.pdf", home_.path()}) {
        expectAnswer("upload_attachment",
                     {{"content_id", "TSK-PLT-000001"}, {"file_path", existing.string()}},
                     "Attachment upload is not available in MCP mode: nothing was uploaded or "
                     "queued for content TSK-PLT-000001.",
                     true);
    }
}

}  // namespace
}  // namespace tessaline::app
