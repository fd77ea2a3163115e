#include "app/MCPServerMode.h"
#include "app/ui/TrayApplication.h"

int main(int argc, char** argv) {
    if (tessaline::app::selectsMCPMode(argc, argv)) {
        tessaline::app::runMCPServerMode();
        return 0;
    }
    return tessaline::app::ui::runTrayApplication(argc, argv);
}
