#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>

#include "core/agents/MCPServerProtocol.h"

namespace tessaline::app {

// Whether the arguments (program path included) hold exactly "--mcp".
bool selectsMCPMode(int argc, const char* const* argv);

// Runs the headless MCP server on standard input and output until the input
// ends. Writes nothing to standard output itself; a server failure goes to
// standard error as one line.
void runMCPServerMode();

// Asks the tray application of the workspace to sync now; false when none
// runs or it did not answer.
bool requestSyncOfRunningApp(const std::filesystem::path& workspaceRoot);

// Builds the server and serves until it has finished. A server that cannot
// be built or started is reported on `errors` as the one line
// "MCP server error: <error>"; nothing is thrown.
void serveUntilFinished(const std::function<std::unique_ptr<core::MCPServerProtocol>()>& makeServer,
                        std::ostream& errors);

}  // namespace tessaline::app
