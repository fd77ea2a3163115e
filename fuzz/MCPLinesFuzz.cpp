/*
 * Plays each input, split into lines, to an MCP server working on a freshly copied workspace, and
 * checks two things: that replies are well-formed JSON-RPC responses, and that nothing beside the
 * workspace changed. A template tree and a snapshot of the surroundings are made once per process
 * and reused. For each input the template is copied into place, the server is initialized, the
 * lines are sent, and once server and store are gone the surroundings are compared with that
 * snapshot.
 */
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/agents/ConcreteMCPServer.h"
#include "core/model/ContentItem.h"
#include "core/model/Space.h"
#include "core/store/SQLiteLocalStore.h"
#include "core/workspace/MarkdownSerializer.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "fuzz/FuzzEntries.h"
#include "platform/fs/Files.h"
#include "platform/json/Json.h"
#include "platform/time/Clock.h"
#include "platform/time/Instant.h"
#include "platform/uuid/Uuid.h"
#include "testing/time/ManualClock.h"

namespace tessaline::fuzz {
namespace fs = std::filesystem;

namespace {

constexpr const char* kOrgId = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// Dereferences the parse result unchecked, so it is only for well-formed literals such as those in
// this file.
platform::Uuid uuid(const char* text) {
    return *platform::Uuid::parse(text);
}

core::Space unitSpace() {
    return {"unit", uuid("5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b"), "Platform Team", "write"};
}

// Differs from unitSpace in its last field, "read" against "write", so tool calls can meet both
// kinds of space.
core::Space projectSpace() {
    return {"project", uuid("6f7a8b9c-0d1e-4f2a-8b3c-4d5e6f7a8b9c"), "Q2 Launch", "read"};
}

core::ContentItem item(const char* id, const char* contentId, const char* type, const char* title,
                       const core::Space& space) {
    core::ContentItem item;
    item.id = uuid(id);
    item.contentId = contentId;
    item.typeKey = type;
    item.title = title;
    item.status = "open";
    item.body = "Agenda: the login fix and the release.";
    item.spaceType = space.spaceType;
    item.spaceId = space.spaceId;
    item.version = 1;
    item.createdAt = *platform::parseISO8601("2025-03-10T09:00:00Z");
    return item;
}

// Every entry below a folder and its bytes (empty for folders), to tell
// whether anything outside the workspace changed.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::string name = fs::relative(entry.path(), folder).string();
        // is_regular_file follows links, so without the is_symlink test a link to a file would be
        // recorded with its target's bytes instead of as a link.
        entries[name] = entry.is_regular_file() && !entry.is_symlink()
                            ? platform::readWholeFile(entry.path())
                            : std::string(entry.is_symlink() ? "link" : "");
    }
    return entries;
}

// <scratch>/template holds the workspace as the tray lays it out; each input
// runs on a fresh copy at <scratch>/home/Tessaline, beside a sentinel folder
// that must never change.
struct Scratch {
    fs::path root;
    fs::path templateRoot;
    fs::path home;
    fs::path workspace;
    std::map<std::string, std::string> homeBefore;

    Scratch() {
        root = fs::temp_directory_path() / ("tessaline-fuzz-mcp-" + std::to_string(::getpid()));
        // Clears what an earlier process with the same id may have left, since stray files would
        // end up in the template or the snapshot.
        fs::remove_all(root);
        templateRoot = root / "template";
        home = root / "home";
        workspace = home / "Tessaline";
        fs::path org = templateRoot / "acme";
        fs::create_directories(org);
        core::ContentItem login = item("0d3c9a52-7f1e-4b8a-9c2d-5e6f7a8b9c0d", "TSK-PLT-000001",
                                       "task", "Fix login: token timeout", unitSpace());
        core::ContentItem meeting = item("2b3c4d5e-0000-4000-8000-000000000003", "MTG-Q2L-000001",
                                         "meeting", "Launch kickoff", projectSpace());
        for (const auto& [value, space] :
             {std::pair{login, unitSpace()}, std::pair{meeting, projectSpace()}}) {
            fs::path file = core::WorkspaceFileNaming::fileURL(value, space, org);
            fs::create_directories(file.parent_path());
            platform::writeFileAtomically(file, core::MarkdownSerializer::serialize(value));
        }
        platform::writeFileAtomically(org / "AGENTS.md", "# Acme\n");
        fs::create_directories(org / ".quarantine");
        platform::writeFileAtomically(org / ".quarantine/TSK-PLT-000009-bad.md",
                                      "---\nid: quarantined\ntype: task\n---\nlogin\n");
        {
            // The inner block destroys this store before the constructor returns, so the template
            // is never copied while it is still in use here.
            core::SQLiteLocalStore store((templateRoot / ".state.db").string());
            store.replaceSpaces({unitSpace(), projectSpace()}, uuid(kOrgId));
            store.upsertContentItems({login, meeting});
        }
        // The file shares its name with the login item's content id, and the folder lies next to
        // the workspace, so a path such as ../sentinel/TSK-PLT-000001.md that escapes the
        // workspace would hit it and show up in the comparison.
        fs::create_directories(home / "sentinel");
        platform::writeFileAtomically(home / "sentinel" / "TSK-PLT-000001.md", "keep\n");
        // Taken before the first workspace copy exists, so it holds the sentinel folder and its
        // file alone.
        homeBefore = snapshot(home);
    }
};

// Comparing the two contains results with != demands exactly one of result and error: a reply with
// both, or with neither, fails.
bool isResponse(const platform::Json& json) {
    return json.is_object() && json.value("jsonrpc", "") == "2.0" && json.contains("id") &&
           json.contains("result") != json.contains("error");
}

// No reply is accepted for any line, since JSON-RPC notifications get none; a reply that does come
// must be one response or a batch of them.
void answer(core::ConcreteMCPServer& server, std::string_view line) {
    std::optional<std::string> reply = server.handleMessage(line);
    if (!reply)
        return;
    try {
        platform::Json json = platform::parseJson(*reply);
        // all_of is true for an empty range, so without the empty test the reply [] would pass as
        // a batch.
        bool batch =
            json.is_array() && !json.empty() && std::all_of(json.begin(), json.end(), &isResponse);
        expect(batch || isResponse(json), "a reply is not a JSON-RPC response");
    } catch (const platform::DecodingError&) {
        fail("the server answered with text that is not JSON");
    }
}

}  // namespace

int mcpLinesEntry(const std::uint8_t* data, std::size_t size) {
    static Scratch scratch;
    // The fuzzer's time-out alarm may interrupt the copy, which does not
    // resume by itself.
    for (int attempt = 0;; ++attempt) {
        // Each attempt starts by deleting the workspace, so a half-finished copy is never built
        // upon. Attempts 0 to 10 give eleven tries; an error other than an interruption is
        // rethrown at once.
        try {
            fs::remove_all(scratch.workspace);
            fs::copy(scratch.templateRoot, scratch.workspace, fs::copy_options::recursive);
            break;
        } catch (const fs::filesystem_error& error) {
            if (error.code() != std::errc::interrupted || attempt == 10)
                throw;
        }
    }
    {
        // A clock fixed at one start time keeps the real time of day out of the run, so a replayed
        // input sees the same dates.
        auto clock = std::make_shared<platform::ManualClock>(
            *platform::parseISO8601("2025-04-01T12:00:00Z"));
        auto store = std::make_shared<core::SQLiteLocalStore>(
            (scratch.workspace / ".state.db").string(), clock);
        core::ConcreteMCPServer server(scratch.workspace, store, -1, -1, clock);
        // The handshake goes first so that the input's lines reach an initialized session; both
        // messages pass through the same reply check.
        answer(server,
               R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
               R"("2025-06-18","capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}})");
        answer(server, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
        std::string_view input(reinterpret_cast<const char*>(data), size);
        while (!input.empty()) {
            std::size_t end = input.find('\n');
            // With no newline left, end is npos and substr takes the whole rest. The input
            // "a\n\nb" sends "a", an empty line and "b", while "a\n" sends only "a".
            answer(server, input.substr(0, end));
            input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        }
    }
    // The workspace may change as the tools please; nothing beside it may.
    fs::path copy = scratch.root / "workspace-after";
    fs::remove_all(copy);
    // Moves the workspace out of home, because the earlier snapshot was taken without it and its
    // presence alone would count as a change.
    fs::rename(scratch.workspace, copy);
    // The result is kept in a variable so that the workspace is back in place before expect can
    // abort.
    bool unchanged = snapshot(scratch.home) == scratch.homeBefore;
    fs::rename(copy, scratch.workspace);
    expect(unchanged, "an MCP request changed a file outside the workspace");
    return 0;
}

}  // namespace tessaline::fuzz
