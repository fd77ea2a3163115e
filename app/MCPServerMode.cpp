#include "app/MCPServerMode.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string_view>

#include "app/InstanceChannel.h"
#include "core/agents/ConcreteMCPServer.h"
#include "core/store/SQLiteLocalStore.h"
#include "core/workspace/WorkspacePaths.h"
#include "platform/log/Log.h"
#include "platform/time/Clock.h"

namespace tessaline::app {
namespace fs = std::filesystem;

bool selectsMCPMode(int argc, const char* const* argv) {
    for (int i = 0; i < argc; ++i) {
        if (argv[i] != nullptr && std::string_view(argv[i]) == "--mcp")
            return true;
    }
    return false;
}

bool requestSyncOfRunningApp(const fs::path& workspaceRoot) {
    try {
        // Through the URL entry of the running application, as a
        // tessaline://sync link would.
        return forwardToInstance(instancePaths(workspaceRoot), {"url tessaline://sync"},
                                 std::chrono::seconds(3)) == ForwardOutcome::delivered;
    } catch (const std::exception&) {
        return false;
    }
}

void runMCPServerMode() {
    // Standard output carries the protocol and nothing else. The protocol
    // gets a descriptor of its own and descriptor 1 is pointed at standard
    // error, so a stray print from any library can never break a message.
    int protocolOutput = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (protocolOutput >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        ::close(protocolOutput);
        protocolOutput = -1;
    }
    if (protocolOutput < 0)
        protocolOutput = STDOUT_FILENO;
    const core::WorkspacePaths paths = core::WorkspacePaths::ofMember();
    const fs::path& workspaceRoot = paths.root();
    // The store's marks and the files' dates read one clock.
    std::shared_ptr<platform::Clock> clock = platform::systemClock();
    // Opened as it is: a database that cannot be opened is left alone for the
    // tray application to recover, and the server goes on without it.
    std::shared_ptr<core::LocalStoreProtocol> store;
    try {
        store = std::make_shared<core::SQLiteLocalStore>(paths.store().string(), clock);
    } catch (...) {
    }
    serveUntilFinished(
        [&] {
            auto server = std::make_unique<core::ConcreteMCPServer>(
                workspaceRoot, store, STDIN_FILENO, protocolOutput, clock);
            server->setSyncRequest(
                [workspaceRoot] { return requestSyncOfRunningApp(workspaceRoot); });
            return server;
        },
        std::cerr);
}

void serveUntilFinished(const std::function<std::unique_ptr<core::MCPServerProtocol>()>& makeServer,
                        std::ostream& errors) {
    try {
        makeServer()->start();
    } catch (const std::exception& error) {
        errors << "MCP server error: " << platform::escapeControlCharacters(error.what())
               << std::endl;
    } catch (...) {
        // Whatever was thrown, the mode still ends with its one line and status 0.
        errors << "MCP server error: unknown error" << std::endl;
    }
}

}  // namespace tessaline::app
