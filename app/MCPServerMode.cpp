#include "app/MCPServerMode.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "core/agents/ConcreteMCPServer.h"

namespace tessaline::app {
namespace fs = std::filesystem;

bool selectsMCPMode(int argc, const char* const* argv) {
    for (int i = 0; i < argc; ++i) {
        if (argv[i] != nullptr && std::string_view(argv[i]) == "--mcp")
            return true;
    }
    return false;
}

void runMCPServerMode() {
    const char* home = std::getenv("HOME");
    fs::path workspaceRoot = fs::path(home != nullptr ? home : "") / "Tessaline";
    try {
        core::ConcreteMCPServer server(workspaceRoot);
        server.start();
    } catch (const std::exception& error) {
        std::cerr << "MCP server error: " << error.what() << std::endl;
    }
}

}  // namespace tessaline::app
