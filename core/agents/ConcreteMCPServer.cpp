/*
 * Answers MCP requests about a workspace folder: tool calls create, change, find and list content
 * items, and resource reads return the space list, the root agents file or a single item. The
 * constructor wires the request handlers to the member functions, so a request reaches them either
 * through a transport given to serve() or directly through handleMessage(). Tool calls are sent on
 * by name to the content tools or the attachment tools, while resource reads are answered here
 * from the files. The content tools call back into this class to turn a space id into a folder.
 * The local store may be null: content changes are then not recorded as dirty, and spaces are
 * found from the files alone.
 */
#include "core/agents/ConcreteMCPServer.h"

#include <algorithm>

#include "core/agents/AttachmentTools.h"
#include "core/agents/ToolSchema.h"
#include "core/agents/WorkspaceScan.h"
#include "core/workspace/ContainerResolver.h"
#include "core/workspace/ItemFiles.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/fs/Files.h"
#include "platform/fs/SafePath.h"
#include "platform/mcp/StdioTransport.h"
#include "platform/text/Unicode.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::core {
namespace fs = std::filesystem;
using platform::Json;
using platform::mcp::ResourceContents;

namespace {

constexpr const char* kInstructions =
    "Tessaline workspace MCP server. Use tools to create, update, search, and manage\n"
    "content items in your Tessaline workspace. Content files are Markdown with YAML\n"
    "frontmatter following the Tessaline naming convention:\n"
    "{TYPE}-{SCOPE}-{NNNNNN}-{slug}.md";

// Serves both to recognise an item URI and to strip it down to the id, so it keeps its trailing
// slash: without it the id would start with "/".
constexpr std::string_view kContentUriPrefix = "workspace://content/";

platform::mcp::Server makeLibraryServer() {
    return platform::mcp::Server(
        {"tessaline", "1.0.0", "Tessaline MCP Server"}, kInstructions,
        platform::mcp::Capabilities{platform::mcp::Capabilities::Resources{false, false},
                                    platform::mcp::Capabilities::Tools{false}},
        platform::mcp::Configuration{false});
}

// Each search resumes where the last piece was cut, so text that only forms across a cut stays:
// removing "ab" from "aabb" cuts at index 1 and leaves "ab". The piece to remove must not be
// empty, because an empty one is found at the same place again and the loop would not end.
std::string removeAll(std::string text, std::string_view what) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
        text.erase(at, what.size());
    }
    return text;
}

// A JSON string literal; a folder name that is not UTF-8 gets U+FFFD.
std::string jsonString(const std::string& text) {
    // The result already has its quotes and escapes, so callers paste it into JSON text as it is.
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A new item goes where the tray application would put it, so that the file
// is where the next download expects it.
std::string containerForNewItem(const std::string& typeKey, const std::string& status,
                                platform::Instant createdAt) {
    // Only these three fields are filled in; the others keep their defaults, so the container can
    // depend on nothing else about the new item.
    ContentItem item;
    item.typeKey = typeKey;
    item.status = status;
    item.createdAt = createdAt;
    return ContainerResolver::containerFor(item);
}

// Without a store the recorder is null, which leaves it to the user of the recorder to test before
// calling.
ContentTools::DirtyRecorder makeDirtyRecorder(const std::shared_ptr<LocalStoreProtocol>& store) {
    if (!store)
        return nullptr;
    // The store is captured by value, so the recorder shares ownership and keeps it alive for as
    // long as the recorder exists.
    return [store](const std::string& path, const std::string& change) {
        store->markDirty(path, change);
    };
}

}  // namespace

// The content tools are built from the members workspaceRoot_ and localStore_, as the parameters
// have been moved from by then. Members are initialised in the order the class declares them,
// whatever the order here, so both must be declared before contentTools_. The space lookup and the
// request handlers capture this, so the object has to stay at the same address while they can be
// called.
ConcreteMCPServer::ConcreteMCPServer(fs::path workspaceRoot,
                                     std::shared_ptr<LocalStoreProtocol> localStore,
                                     int protocolInput, int protocolOutput,
                                     std::shared_ptr<platform::Clock> clock)
    : server_(makeLibraryServer()),
      localStore_(std::move(localStore)),
      workspaceRoot_(std::move(workspaceRoot)),
      contentTools_(
          workspaceRoot_, [this](const std::string& id) { return findSpaceFolder(id); },
          &containerForNewItem, makeDirtyRecorder(localStore_), std::move(clock)),
      protocolInput_(protocolInput),
      protocolOutput_(protocolOutput) {
    registerHandlers();
}

void ConcreteMCPServer::start() {
    // Descriptor 1 is standard error in MCP mode, never the protocol.
    auto logger = platform::Logger().to(platform::standardOutputLogSink(),
                                        {.prefix = "[tessaline.mcp.stdio] "});
    serve(std::make_shared<platform::mcp::StdioTransport>(std::move(logger), protocolInput_,
                                                          protocolOutput_));
}

// Starts the server on the transport, then waits for it to complete, so start() also returns only
// after the session has ended.
void ConcreteMCPServer::serve(std::shared_ptr<platform::mcp::Transport> transport) {
    server_.start(std::move(transport));
    server_.waitUntilCompleted();
}

void ConcreteMCPServer::stop() {
    server_.stop();
}

// Takes one message without a transport. It needs no earlier start() here, as the handlers are
// registered in the constructor.
std::optional<std::string> ConcreteMCPServer::handleMessage(std::string_view text) {
    return server_.handleMessage(text);
}

void ConcreteMCPServer::registerHandlers() {
    platform::mcp::onCallTool(server_, [this](const platform::mcp::CallToolRequest& call) {
        return handleToolCall(call.name, call.arguments);
    });
    platform::mcp::onListTools(server_, [this] { return listTools(); });
    platform::mcp::onListResources(server_, [this] { return listResources(); });
    platform::mcp::onReadResource(server_, [this](const platform::mcp::ReadResourceRequest& read) {
        return readResource(read.uri);
    });
}

// The names must match those tested in handleToolCall(): a tool listed here without a branch there
// is answered with "Unknown tool". The second argument of inputSchema names the fields a call must
// supply, while defaults such as 20 or 50 results are only told to the client here and have to be
// kept in step with the content tools.
std::vector<platform::mcp::Tool> ConcreteMCPServer::listTools() const {
    std::vector<platform::mcp::Tool> tools{
        {"create_content",
         "Create a new content item in the workspace. Returns the file path of the created item.",
         inputSchema({{"space_id", "string", "UUID of the target space"},
                      {"type_key", "string", "Content type key (e.g., task, goal, decision)"},
                      {"title", "string", "Title of the content item"},
                      {"body", "string", "Markdown body content"},
                      {"status", "string", "Initial status"},
                      {"priority", "string", "Priority level"}},
                     {"space_id", "type_key", "title"})},
        {"update_content",
         "Update an existing content item. Modifies the local file and marks it dirty for sync.",
         inputSchema({{"content_id", "string", "Content ID to update"},
                      {"title", "string", "New title"},
                      {"body", "string", "New body content"},
                      {"status", "string", "New status"},
                      {"priority", "string", "New priority"}},
                     {"content_id"})},
        {"search", "Search content items by query string. Searches titles and body text.",
         inputSchema({{"query", "string", "Search query"},
                      {"type_key", "string", "Filter by content type"},
                      {"space_id", "string", "Filter by space"},
                      {"limit", "integer", "Max results (default 20)"}},
                     {"query"})},
        {"list_spaces", "List all accessible spaces in the workspace.", inputSchema({})},
        {"list_content", "List content items with optional filters.",
         inputSchema({{"space_id", "string", "Filter by space"},
                      {"type_key", "string", "Filter by content type"},
                      {"status", "string", "Filter by status"},
                      {"limit", "integer", "Max results (default 50)"}})},
        {"get_content", "Get full details of a specific content item including body text.",
         inputSchema({{"content_id", "string", "Content ID to retrieve"}}, {"content_id"})},
        {"archive_content",
         "Archive a content item. Sets status to archived locally and marks dirty for sync.",
         inputSchema({{"content_id", "string", "Content ID to archive"}}, {"content_id"})},
        {"sync",
         "Trigger a sync cycle with the cloud. Pushes local changes and pulls remote updates.",
         inputSchema({})},
    };
    // The attachment tools describe themselves and are appended after the eight above, but their
    // calls still need a branch each in handleToolCall().
    for (platform::mcp::Tool& tool : AttachmentTools::tools())
        tools.push_back(std::move(tool));
    return tools;
}

ToolResult ConcreteMCPServer::handleToolCall(const std::string& name,
                                             const std::optional<Json>& arguments) const {
    // A call that carries no arguments is treated as one with an empty object, so the tools below
    // need no case for absent arguments.
    const Json args = arguments.value_or(Json::object());
    if (name == "create_content")
        return contentTools_.handleCreateContent(args);
    if (name == "update_content")
        return contentTools_.handleUpdateContent(args);
    if (name == "search")
        return contentTools_.handleSearch(args);
    if (name == "list_spaces")
        return contentTools_.handleListSpaces();
    if (name == "list_content")
        return contentTools_.handleListContent(args);
    if (name == "get_content")
        return contentTools_.handleGetContent(args);
    if (name == "archive_content")
        return contentTools_.handleArchiveContent(args);
    if (name == "sync") {
        // The callback is tested first because it may be unset. An unset callback and one that
        // returns false give the same failure text, and a success means only that the request was
        // taken, not that a sync has finished.
        if (requestSync_ && requestSync_())
            return ToolResult::success("Sync triggered: the running Tessaline app will sync now.");
        return ToolResult::failure(
            "Sync not triggered: the Tessaline app is not running; start it with `tessaline`.");
    }
    if (name == "list_attachments")
        return callAttachmentTool(args);
    if (name == "download_attachment")
        return AttachmentTools::handleDownloadAttachment(args);
    if (name == "upload_attachment")
        return AttachmentTools::handleUploadAttachment(args);
    return ToolResult::failure("Unknown tool: " + name);
}

// This tool needs the store and the workspace root, unlike download and upload, which get only the
// arguments. The null test must stay ahead of the dereference.
ToolResult ConcreteMCPServer::callAttachmentTool(const Json& arguments) const {
    if (!localStore_)
        return ToolResult::failure("Local store not available. Run sync first.");
    return AttachmentTools::handleAttachmentTool(arguments, *localStore_, workspaceRoot_);
}

// Only the two fixed resources are listed. Items are readable too, under the content prefix, but a
// client has to know the id, for instance from a search.
std::vector<platform::mcp::Resource> ConcreteMCPServer::listResources() const {
    return {
        {"workspace://spaces", "spaces", "List of all accessible spaces", "application/json"},
        {"workspace://agents.md", "agents.md", "Root AGENTS.md file", "text/markdown"},
    };
}

// Problems are reported as ordinary contents with a message and no MIME type instead of an
// exception, so a client can tell them from real contents by the missing type.
ResourceContents ConcreteMCPServer::readResource(const std::string& uri) const {
    if (uri == "workspace://agents.md") {
        if (std::optional<fs::path> agents = findRootAgentsFile(workspaceRoot_)) {
            try {
                std::optional<std::string> text = readItemFile(*agents);
                // The text is sent inside a JSON message, which has to be UTF-8. Contents that are
                // not, a read without a result and a file system error all go on to the general
                // answer below; only a file over the size bound gets its own message.
                if (text && platform::isValidUtf8(*text))
                    return {uri, "text/markdown", std::move(*text)};
            } catch (const platform::FileTooLargeError&) {
                return {uri, std::nullopt,
                        "AGENTS.md holds more than the " + itemFileBoundText() +
                            " a workspace file may hold: it is not read."};
            } catch (const fs::filesystem_error&) {
            }
        }
        return {uri, std::nullopt, "AGENTS.md not yet generated."};
    }
    if (uri == "workspace://spaces") {
        // The array is put together by hand, with the separator written before every entry but the
        // first. A folder of kind "x" named "Docs" gives [{"type": "x", "name": "Docs"}], and a
        // workspace without space folders gives [].
        std::string text = "[";
        bool first = true;
        for (const SpaceFolder& space : listSpaceFolders(workspaceRoot_)) {
            if (!first)
                text += ", ";
            first = false;
            text += "{\"type\": " + jsonString(space.kind) +
                    ", \"name\": " + jsonString(space.name) + "}";
        }
        text += "]";
        return {uri, "application/json", text};
    }
    if (uri.starts_with(kContentUriPrefix)) {
        std::string id = removeAll(uri, kContentUriPrefix);
        ItemLookup lookup = findItemById(workspaceRoot_, id);
        // A found item wins over an oversized file. The oversized case is told apart from "not
        // found" so that the client learns the file exists but was not read.
        if (lookup.item)
            return {uri, "text/markdown", std::move(lookup.item->text)};
        if (lookup.oversizedPath)
            return {uri, std::nullopt, oversizedItemText(id, *lookup.oversizedPath)};
        return {uri, std::nullopt, "Content not found: " + id};
    }
    return {uri, std::nullopt, "Unknown resource: " + uri};
}

// Tries the store first and then the files, and returns the first folder that fits, or nothing.
// Ids are compared as parsed UUIDs, not as text, and an id that does not parse is turned down
// before the store or the disk is touched.
std::optional<fs::path> ConcreteMCPServer::findSpaceFolder(const std::string& spaceId) const {
    std::optional<platform::Uuid> wanted = platform::Uuid::parse(spaceId);
    if (!wanted)
        return std::nullopt;
    // The store knows every synced space, also one that has no item yet: its
    // folder is the one recorded for it, else named by the workspace's rules,
    // among its organisation's spaces, inside an organisation folder.
    if (localStore_) {
        // An exception that reaches the outer handler ends the whole store search, including
        // organisations not yet tried, and the file walk below takes over. The walk also runs when
        // the store knows the space but no level holds its folder.
        try {
            for (const OrganizationSpaces& organization : localStore_->fetchAllSpaces()) {
                const std::vector<Space>& spaces = organization.spaces;
                if (std::none_of(spaces.begin(), spaces.end(),
                                 [&](const Space& space) { return space.spaceId == *wanted; }))
                    continue;
                for (const fs::path& level : workspaceLevels(workspaceRoot_)) {
                    // Naming works on a fresh copy for each level, so names given for one level do
                    // not carry over to the next. The whole list is passed, not just the wanted
                    // space, because a folder name is chosen among its siblings.
                    std::vector<Space> named = spaces;
                    WorkspaceFileNaming::nameSpaceFolders(named, level, organization.folders);
                    // A kind folder or space folder that is a link is no
                    // folder of this workspace; the next level may hold it.
                    try {
                        // The test above has shown that the wanted id is in this organisation's
                        // list, so the result is dereferenced without a check against the end.
                        // That holds only while naming keeps every space in the list.
                        auto space = std::find_if(named.begin(), named.end(), [&](const Space& s) {
                            return s.spaceId == *wanted;
                        });
                        fs::path folder = platform::safeJoin(
                            level, WorkspaceFileNaming::spaceFolderSegments(*space));
                        std::error_code error;
                        // The status is taken without following a link, so a link to a directory
                        // does not count as a directory. A missing folder does not throw here
                        // either; the search simply moves on to the next level.
                        if (fs::symlink_status(folder, error).type() == fs::file_type::directory)
                            return folder;
                    } catch (const platform::UnsafePathError&) {
                    }
                }
            }
        } catch (const std::exception&) {
            // An unreadable store or an unusable space name: look at the files.
        }
    }
    // Otherwise a space folder whose items name the space is that space's
    // folder. The walk starts at the space folder, so that a "content" folder
    // that is a link is not read either.
    for (const SpaceFolder& space : listSpaceFolders(workspaceRoot_)) {
        std::optional<fs::path> found;
        // The closing slash keeps siblings with a similar name out: "content-old/a.md" starts with
        // "content" but not with "content/".
        const std::string contentFolder = (space.path / "content").string() + "/";
        scanMarkdownFiles(space.path, ScanScope::itemFiles, [&](ItemFile& file) {
            if (!file.path.starts_with(contentFolder))
                return true;
            // One item is enough to identify the folder. A missing or malformed space_id never
            // matches, since the wanted id is known to hold a value, and the scan then goes on to
            // the next file.
            std::optional<std::string> value = frontMatterValue(file.text, "space_id");
            if (value && platform::Uuid::parse(*value) == wanted)
                found = space.path;
            // Returning false stops the scan, so no more files of this space are read once one has
            // matched.
            return !found;
        });
        if (found)
            return found;
    }
    return std::nullopt;
}

}  // namespace tessaline::core
