/*
 * Arguments select MCP server mode, exiting with 0, or the tray module's status.
 */
#include "app/MCPServerMode.h"
#include "app/TrayModule.h"

int main(int argc, char** argv) {
    if (tessaline::app::selectsMCPMode(argc, argv)) {
        tessaline::app::runMCPServerMode();
        return 0;
    }
    return tessaline::app::runTrayModule(argc, argv);
}
