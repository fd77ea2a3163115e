#pragma once

namespace tessaline::core {

// The MCP server of MCP mode, as the process entry sees it.
class MCPServerProtocol {
  public:
    virtual ~MCPServerProtocol() = default;
    // Serves the agent on standard input and output; returns when the input
    // has ended. Throws when the server cannot start.
    virtual void start() = 0;
    // Ends serving: start returns once the request in hand is answered.
    virtual void stop() = 0;
};

}  // namespace tessaline::core
