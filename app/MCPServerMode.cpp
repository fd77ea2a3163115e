#include "app/MCPServerMode.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string_view>

#include "core/agents/ConcreteMCPServer.h"
#include "core/store/SQLiteLocalStore.h"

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
    // Opened as it is: a database that cannot be opened is left alone for the
    // tray application to recover, and the server goes on without it.
    std::shared_ptr<core::LocalStoreProtocol> store;
    try {
        store = std::make_shared<core::SQLiteLocalStore>((workspaceRoot / ".state.db").string());
    } catch (const std::exception&) {
    }
    try {
        core::ConcreteMCPServer server(workspaceRoot, store);
        server.start();
    } catch (const std::exception& error) {
        std::cerr << "MCP server error: " << error.what() << std::endl;
    }
}

}  // namespace tessaline::app
