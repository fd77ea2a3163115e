#include <cstdio>

#include "app/MCPServerMode.h"
#include "app/Version.h"

int main(int argc, char** argv) {
    if (tessaline::app::selectsMCPMode(argc, argv)) {
        tessaline::app::runMCPServerMode();
        return 0;
    }
    // The tray application is not built yet; until then the program says
    // which version it is.
    std::printf("%s %s\n", tessaline::app::kProgramName, tessaline::app::kProgramVersion);
    return 0;
}
