#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/agents/ContentTools.h"
#include "core/agents/MCPServerProtocol.h"
#include "core/store/LocalStoreProtocol.h"
#include "platform/json/Json.h"
#include "platform/mcp/Methods.h"
#include "platform/mcp/Server.h"
#include "platform/mcp/Transport.h"
#include "platform/time/Clock.h"

namespace tessaline::core {

// The MCP server of MCP mode: eleven tools and three resources over the
// workspace folder. Requests are answered one at a time, in order, so two
// agent requests never touch the workspace at once.
class ConcreteMCPServer : public MCPServerProtocol {
  public:
    // Touches no file: the first request does. Without a store the server
    // still serves everything but list_attachments. start serves the
    // protocol on the two descriptors (standard input and output unless the
    // process moved them). The clock gives the dates the tools write.
    ConcreteMCPServer(std::filesystem::path workspaceRoot,
                      std::shared_ptr<LocalStoreProtocol> localStore,
                      int protocolInput = STDIN_FILENO, int protocolOutput = STDOUT_FILENO,
                      std::shared_ptr<platform::Clock> clock = platform::systemClock());

    void start() override;
    void stop() override;
    // How the "sync" tool reaches the running application: true when it took
    // the request. Unset: no application is reachable.
    void setSyncRequest(std::function<bool()> requestSync) {
        requestSync_ = std::move(requestSync);
    }
    // Serves the given transport until its input ends.
    void serve(std::shared_ptr<platform::mcp::Transport> transport);

    std::vector<platform::mcp::Tool> listTools() const;
    ToolResult handleToolCall(const std::string& name,
                              const std::optional<platform::Json>& arguments) const;
    ToolResult callAttachmentTool(const platform::Json& arguments) const;
    std::vector<platform::mcp::Resource> listResources() const;
    platform::mcp::ResourceContents readResource(const std::string& uri) const;

    // The server's answer to one JSON-RPC message text, as it would be sent.
    std::optional<std::string> handleMessage(std::string_view text);

  private:
    void registerHandlers();
    std::optional<std::filesystem::path> findSpaceFolder(const std::string& spaceId) const;

    platform::mcp::Server server_;
    std::shared_ptr<LocalStoreProtocol> localStore_;
    std::filesystem::path workspaceRoot_;
    ContentTools contentTools_;
    int protocolInput_;
    int protocolOutput_;
    std::function<bool()> requestSync_;
};

}  // namespace tessaline::core
