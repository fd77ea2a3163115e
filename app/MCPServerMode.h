#pragma once

namespace tessaline::app {

// Whether the arguments (program path included) hold exactly "--mcp".
bool selectsMCPMode(int argc, const char* const* argv);

// Runs the headless MCP server on standard input and output until the input
// ends. Writes nothing to standard output itself; a server failure goes to
// standard error as one line.
void runMCPServerMode();

}  // namespace tessaline::app
